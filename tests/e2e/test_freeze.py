"""The freeze supervision end to end: a real agent behind nginx over HTTPS, the freeze test plug-in scripting
the answers and recording every call it gets, the agent's real SQLite file and a real snmptrapd.

The monitor's pauses are shortened to 100 ms (CORV_TEST_FREEZE_PAUSE_MS, a setting only builds configured with
-DCORV_TEST_SETTINGS=ON honour), except in the runs that keep the real 3-s pauses. The classes whose timing needs
the short pauses (marked needs_short_pauses) are skipped, with the reason, in other builds, and CTest runs them
apart (e2e_freeze_hung, shown as Skipped there); the rest run with the real pauses there.
"""
import os
import statistics
import subprocess
import sys
import time
import unittest

import corv_e2e

USER = "db2inst1"
PASSWORD = "Db2-pass#1"
HOST_SN = "corv-e2e-0001"
ENGINE_ID = "corve2e0001"  # the host serial number less "-"
SNMP_AUTH = "Snmp-auth#4"
SNMP_PRIV = "Snmp-priv#5"
THAW_FAILED = 1073948961  # any nonzero code
DB_AUTH_FAILED = 1073948957  # 0x4003291D: the database user or password is wrong
SERIAL_SUFFIX = ".2.91.10.3.1.1.9"
PARAM_SUFFIX = ".2.91.10.3.1.1.10"
CODE_SUFFIX = ".2.91.10.3.1.1.7"


# Classes whose cases need the monitor's short pauses.
needs_short_pauses = corv_e2e.needs_test_settings("the monitor's short pauses (CORV_TEST_FREEZE_PAUSE_MS)")


def vb_ending(trap, suffix):
    for oid, value in trap["vbs"]:
        if oid.endswith(suffix):
            return value
    return ""


class FreezeSite:
    """An agent with the freeze test plug-in serving db2, oracle, hana, sybase, device and app, and the echo
    plug-in."""

    def __init__(self, pause_ms=100):
        entries = [("tp_echo", "1.0", "echo", 1)] + corv_e2e.freeze_entries()
        self.site = corv_e2e.AgentSite(entries=entries)
        corv_e2e.install_freeze_plugins(os.path.join(self.site.root, "bin", "plugins"))
        self.plugin = corv_e2e.FreezeScript(os.path.join(self.site.tmp, "tp_freeze"))
        self.site.agent_env.update(self.plugin.env())
        if pause_ms is not None:
            self.site.agent_env["CORV_TEST_FREEZE_PAUSE_MS"] = str(pause_ms)
        self.root = self.site.root

    def start(self):
        self.site.start()
        return self

    def stop(self):
        self.site.stop()

    def client(self, path, body, user=USER, password=PASSWORD):
        """A client's request with the database credentials as heads."""
        return self.site.request("/agent" + path, body=body.encode(), method="PUT",
                                 headers=["DBUserName: " + user, "DBPassword: " + password])

    def rows(self):
        return corv_e2e.db_rows(self.root, "select InstanceName, DBName, BeginStatus, LoopTime, User, MP, JsonData, "
                                           "AppType, BeginTime from FreezeObjTable order by rowid")

    def internal_calls(self):
        return [c for c in self.plugin.calls() if c["internal"] == 1]

    def decrypt(self, cipher):
        """The plaintext of an encrypted string, read by another program of the installation."""
        out = subprocess.run([os.path.join(corv_e2e.BUILD, "tests", "crypt_probe"), self.root, "dec", cipher],
                             env=self.site.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return out.stdout.decode().strip() if out.returncode == 0 else None

    def assert_no_secret_logged(self, test, secrets):
        text = self.site.log_text()
        for secret in secrets:
            test.assertNotIn(secret, text)


class FreezeRoad(unittest.TestCase):

    def setUp(self):
        self.fs = FreezeSite()

    def tearDown(self):
        self.fs.stop()

    def test_watched_from_freeze_to_thaw_with_alarms(self):
        """Freeze -> stored row with encrypted credentials -> time-out -> query (the plug-in sees the
        credentials) -> thaw fails -> trap and alarm row -> second failure keeps the serial -> thaw succeeds ->
        row gone. With the real 3-s pauses where the build ignores the short ones: about 40 s."""
        fs = self.fs
        trapd = corv_e2e.Trapd(os.path.join(fs.site.tmp, "trapd"),
                               users=[{"engineId": ENGINE_ID, "name": "corvuser", "auth": "SHA",
                                       "authPassword": SNMP_AUTH, "priv": "AES", "privPassword": SNMP_PRIV}])
        self.addCleanup(trapd.stop)
        corv_e2e.write_host_sn(fs.root, HOST_SN)
        corv_e2e.store_secrets(fs.site, {"watches": [], "auth": SNMP_AUTH, "priv": SNMP_PRIV, "nginxKey": "Ngx-key#1"})
        corv_e2e.register_receiver(fs.root, trapd.port)
        fs.plugin.answers({
            "/db2/databases/freezestate": [{"state": 0}],
            "/db2/databases/action/unfreeze": [{"errorCode": THAW_FAILED}, {"errorCode": THAW_FAILED},
                                               {"errorCode": 0}],
        })
        fs.start()

        r = fs.client("/db2/databases/action/freeze", '{"instName":"inst1","dbName":"db1","loop_time":1}')
        self.assertEqual(200, r.status, r.body)
        answered = time.time()

        # The row: the identity, the time-out, the body, the credentials encrypted.
        rows = fs.rows()
        self.assertEqual(1, len(rows))
        inst, db, status, loop, user, mp, body, app_type, begin = rows[0]
        self.assertEqual(("inst1", "db1", 0, 1, 0), (inst, db, status, loop, app_type))
        self.assertEqual('{"dbName":"db1","instName":"inst1","loop_time":1}\n', body)
        self.assertNotIn(PASSWORD, mp)
        self.assertNotIn(USER, user)
        self.assertEqual((USER, PASSWORD), (fs.decrypt(user), fs.decrypt(mp)))
        self.assertLessEqual(abs(begin - answered), 60)

        self.assertTrue(corv_e2e.wait_until(lambda: not fs.rows(), 120, 0.2), fs.site.log_text()[-4000:])
        calls = fs.internal_calls()
        self.assertEqual(["GET", "PUT"] * 3, [c["method"] for c in calls])
        for c in calls:
            self.assertEqual((USER, PASSWORD), (c["user"], c["password"]), "the stored credentials reach it")
            self.assertEqual({"instName": "inst1", "dbName": "db1", "loop_time": 1}, c["body"])
        for c in calls[0::2]:
            self.assertEqual("/db2/databases/freezestate", c["path"])
            self.assertEqual({"instName": "inst1", "dbName": "db1"}, c["query"])
        for c in calls[1::2]:
            self.assertEqual("/db2/databases/action/unfreeze", c["path"])
            self.assertEqual({}, c["query"])
        # Each failed thaw doubled the time-out: the queries come once the age reaches 1, 2 and 4 s.
        for query, loop in zip(calls[0::2], (1, 2, 4)):
            self.assertGreaterEqual(query["at"], answered + loop - 1.0)

        # Two alarms, recorded once; both notifications carry that record's serial number.
        alarms = corv_e2e.db_rows(fs.root, "select AlarmSerialNo, AlarmID, AlarmParam, AlarmCategoryType "
                                           "from AlarmTable")
        self.assertEqual(1, len(alarms))
        serial, alarm_id, param, category = alarms[0]
        self.assertEqual(("0x3230019", "0,db1", 1), (alarm_id, param, category))
        traps = trapd.traps()
        self.assertEqual(2, len(traps), traps)
        for t in traps:
            self.assertEqual((3, "corvuser"), (t["version"], t["securityName"]))
            self.assertEqual("INTEGER: %d" % serial, vb_ending(t, SERIAL_SUFFIX))
            self.assertEqual('STRING: "0,db1"', vb_ending(t, PARAM_SUFFIX))
            self.assertEqual("INTEGER: 52625433", vb_ending(t, CODE_SUFFIX))

        # Gone for good: no further call.
        seen = len(fs.plugin.calls())
        time.sleep(1.5)
        self.assertEqual(seen, len(fs.plugin.calls()))
        fs.assert_no_secret_logged(self, [PASSWORD, SNMP_AUTH, SNMP_PRIV])

    def test_client_thaw_ends_the_watch_at_once(self):
        fs = self.fs
        fs.start()
        body = '{"instName":"inst1","dbName":"db1","loop_time":3600}'
        self.assertEqual(200, fs.client("/db2/databases/action/freeze", body).status)
        self.assertEqual(1, len(fs.rows()))
        self.assertEqual(200, fs.client("/db2/databases/action/unfreeze", body).status)
        self.assertEqual([], fs.rows(), "the row goes before the reply is written")
        time.sleep(1)
        self.assertEqual([], fs.internal_calls())
        self.assertEqual(["/db2/databases/action/freeze", "/db2/databases/action/unfreeze"],
                         [c["path"] for c in fs.plugin.calls()])

    def test_file_systems_are_watched_per_disk(self):
        fs = self.fs
        fs.start()
        body = '{"diskNames":["d1","C:\\\\"],"loop_time":1}'
        self.assertEqual(200, fs.client("/device/filesystems/action/freeze", body).status)
        rows = fs.rows()
        self.assertEqual([("d1:", "FiledbName", 60, 4, '{"diskNames":["d1"]}\n'),
                          ("C:\\:", "FiledbName", 60, 4, '{"diskNames":["C:\\\\"]}\n')],
                         [(r[0], r[1], r[3], r[7], r[6]) for r in rows])
        # The plug-in got the body as the client sent it, both disks.
        self.assertEqual({"diskNames": ["d1", "C:\\"], "loop_time": 1}, fs.plugin.calls()[0]["body"])
        # A thaw of one disk ends that disk's watch only.
        self.assertEqual(200, fs.client("/device/filesystems/action/unfreeze", '{"diskNames":["C:\\\\"]}').status)
        self.assertEqual(["d1:"], [r[0] for r in fs.rows()])
        self.assertEqual(200, fs.client("/device/filesystems/action/unfreeze", '{"diskNames":["d1"]}').status)
        self.assertEqual([], fs.rows())

    def test_freeze_reply_with_wrong_database_credentials_ends_the_watch(self):
        fs = self.fs
        fs.plugin.answers({"/oracle/databases/action/freeze": [{"errorCode": DB_AUTH_FAILED}, {"errorCode": 0}]})
        fs.start()
        body = '{"instName":"orcl","dbName":"sales","loop_time":0}'
        r = fs.client("/oracle/databases/action/freeze", body, password="wrong")
        self.assertNotEqual(200, r.status)
        self.assertEqual(str(DB_AUTH_FAILED), r.json()["errorCode"])
        self.assertEqual([], fs.rows())
        time.sleep(1)
        self.assertEqual([], fs.internal_calls())
        # Any other answer keeps it: asked at once (time-out 0), and thawed meanwhile.
        fs.plugin.answers({"/oracle/databases/freezestate": [{"state": 1}]})
        self.assertEqual(200, fs.client("/oracle/databases/action/freeze", body).status)
        self.assertTrue(corv_e2e.wait_until(lambda: not fs.rows(), 60, 0.2), fs.site.log_text()[-4000:])
        self.assertEqual(["/oracle/databases/freezestate"], [c["path"] for c in fs.internal_calls()])


class HangingSite:
    """A freeze site whose plug-in holds the calls answered with "holdWhile": "hang" while the marker file exists."""

    def setUp(self):
        self.fs = FreezeSite()
        self.marker = os.path.join(self.fs.plugin.folder, "hang")

    def tearDown(self):
        # The held calls return, so the agent ends as it always does.
        if os.path.exists(self.marker):
            os.unlink(self.marker)
        self.fs.stop()


@needs_short_pauses
class HungPlugin(HangingSite, unittest.TestCase):
    """A freeze plug-in whose freeze-state calls stop returning, with 40 watches due: the monitor leaves 3 calls
    in it (a plug-in that has never answered gets three out: two hung instances are told from a hung plug-in
    by the third), not one per watch, and every other service is answered at once throughout."""

    def test_a_hung_plugin_holds_its_share_of_workers(self):
        fs = self.fs
        with open(self.marker, "w"):
            pass
        fs.plugin.answers({"/db2/databases/freezestate": [{"holdWhile": "hang", "state": 1}],
                           "/oracle/databases/freezestate": [{"state": 1}]})
        fs.start()
        for i in range(40):
            r = fs.client("/db2/databases/action/freeze", '{"instName":"inst1","dbName":"db%d","loop_time":0}' % i)
            self.assertEqual(200, r.status, r.body)
        self.assertTrue(corv_e2e.wait_until(lambda: fs.internal_calls(), 30, 0.1), fs.site.log_text()[-4000:])
        # A watch of another plug-in is served meanwhile.
        r = fs.client("/oracle/databases/action/freeze", '{"instName":"orcl","dbName":"sales","loop_time":0}')
        self.assertEqual(200, r.status, r.body)

        # 10 s of requests to another service (the monitor visits a watch every 100 ms: 2.5 passes over the 40
        # due watches), each answered at once.
        latencies = []
        end = time.monotonic() + 10
        while time.monotonic() < end:
            r = fs.site.request("/agent/echo/ping", body=b"{}", timeout=60)
            self.assertEqual(200, r.status, "%s after %.1f s" % (r.body, r.elapsed))
            latencies.append(r.elapsed)
        held = [c for c in fs.internal_calls() if c["path"] == "/db2/databases/freezestate"]
        print("\nhung plug-in: %d call(s) held; echo: %d requests, median %.3f s, max %.3f s"
              % (len(held), len(latencies), statistics.median(latencies), max(latencies)), file=sys.stderr)
        self.assertEqual(3, len(held), "3 calls left in the hung plug-in, whatever the watches due")
        self.assertLess(max(latencies), 5.0, "well below the 20 to 32 s of a busy reply with every worker held")
        self.assertNotIn("All task workers are busy.", fs.site.log_text())
        self.assertTrue(corv_e2e.wait_until(lambda: all(r[0] != "orcl" for r in fs.rows()), 30, 0.2),
                        fs.site.log_text()[-4000:])
        self.assertEqual(40, len(fs.rows()), "the hung plug-in's watches keep their places")

        # The calls return: the waiting watches are asked, and thawed meanwhile.
        os.unlink(self.marker)
        self.assertTrue(corv_e2e.wait_until(lambda: not fs.rows(), 120, 0.2), fs.site.log_text()[-4000:])
        asked = [c["query"]["dbName"] for c in fs.internal_calls() if c["path"] == "/db2/databases/freezestate"]
        self.assertEqual(["db%d" % i for i in range(40)], sorted(set(asked), key=lambda d: int(d[2:])))


@needs_short_pauses
class HungBesideHealthy(HangingSite, unittest.TestCase):
    """One Db2 instance whose freeze-state call hangs, and three services (hana, sybase, app) whose calls all
    hang: the other 10 due Db2 watches and the Oracle watches, whose plug-ins answer, are asked and thawed within
    a few passes, and every other service is answered throughout. Whichever is asked first: the hung services,
    each holding two requests, keep no place that Db2's second request needs."""

    def freeze(self, path, body):
        r = self.fs.client(path, body)
        self.assertEqual(200, r.status, r.body)

    def freeze_hung_services(self):
        for i in range(2):
            self.freeze("/hana/databases/action/freeze", '{"instNum":"00","dbName":"h%d","loop_time":0}' % i)
            self.freeze("/sybase/databases/action/freeze", '{"instName":"syb","dbName":"s%d","loop_time":0}' % i)
        self.freeze("/app/action/freeze", '{"loop_time":0}')

    def check_the_watches_that_answer_are_thawed(self, hung_services_first):
        fs = self.fs
        with open(self.marker, "w"):
            pass
        hang = {"holdWhile": "hang", "state": 1}
        fs.plugin.answers({"/db2/databases/freezestate": [hang, {"state": 0}],
                           "/hana/databases/freezestate": [hang],
                           "/sybase/databases/freezestate": [hang],
                           "/app/freezestate": [hang],
                           "/oracle/databases/freezestate": [{"state": 0}]})
        fs.start()
        # The first Db2 call, the query of this watch, hangs; every later one is answered.
        self.freeze("/db2/databases/action/freeze", '{"instName":"inst1","dbName":"hung","loop_time":0}')
        self.assertTrue(corv_e2e.wait_until(lambda: fs.internal_calls(), 30, 0.1), fs.site.log_text()[-4000:])
        if hung_services_first:
            # Asked before any answering watch is frozen: hana's second request is out when Db2's watches come.
            self.freeze_hung_services()

            def hana_asked_twice():
                return sum(c["path"] == "/hana/databases/freezestate" for c in fs.internal_calls()) == 2

            self.assertTrue(corv_e2e.wait_until(hana_asked_twice, 30, 0.1), fs.site.log_text()[-4000:])
        for i in range(10):
            self.freeze("/db2/databases/action/freeze", '{"instName":"inst1","dbName":"db%d","loop_time":0}' % i)
        for i in range(3):
            self.freeze("/oracle/databases/action/freeze", '{"instName":"orcl","dbName":"o%d","loop_time":0}' % i)
        if not hung_services_first:
            # Once Db2 has answered its second request.
            def db2_answered():
                return any(c["path"] == "/db2/databases/freezestate" and c["query"].get("dbName") != "hung"
                           for c in fs.internal_calls())

            self.assertTrue(corv_e2e.wait_until(db2_answered, 30, 0.1), fs.site.log_text()[-4000:])
            self.freeze_hung_services()

        def answering_left():
            return sorted(r[1] for r in fs.rows() if r[0] in ("inst1", "orcl"))

        # A pass over the 19 watches takes about 2 s.
        self.assertTrue(corv_e2e.wait_until(lambda: answering_left() == ["hung"], 30, 0.2),
                        "%s\n%s" % (answering_left(), fs.site.log_text()[-4000:]))
        r = fs.site.request("/agent/echo/ping", body=b"{}", timeout=60)
        self.assertEqual(200, r.status, r.body)
        self.assertEqual(["AppdbName", "h0", "h1", "s0", "s1"],
                         sorted(r[1] for r in fs.rows() if r[0] not in ("inst1", "orcl")),
                         "the hung services' watches wait in their places")
        self.assertNotIn("All task workers are busy.", fs.site.log_text())

        # The calls return: every watch left is asked again and thawed.
        fs.plugin.answers({"/db2/databases/freezestate": [{"state": 0}], "/hana/databases/freezestate": [{"state": 0}],
                           "/sybase/databases/freezestate": [{"state": 0}], "/app/freezestate": [{"state": 0}]})
        os.unlink(self.marker)
        self.assertTrue(corv_e2e.wait_until(lambda: not fs.rows(), 60, 0.2), fs.site.log_text()[-4000:])

    def test_hung_services_frozen_before_the_answering_watches(self):
        self.check_the_watches_that_answer_are_thawed(hung_services_first=True)

    def test_hung_services_frozen_once_db2_has_answered(self):
        self.check_the_watches_that_answer_are_thawed(hung_services_first=False)


class PauseSetting(unittest.TestCase):
    """Only a build configured with CORV_TEST_SETTINGS honours CORV_TEST_FREEZE_PAUSE_MS."""

    def setUp(self):
        self.fs = FreezeSite(pause_ms=None)
        self.fs.site.agent_env["CORV_TEST_FREEZE_PAUSE_MS"] = "100"

    def tearDown(self):
        self.fs.stop()

    def test_honoured_only_when_built_for_it(self):
        self.fs.start()
        self.assertTrue(corv_e2e.wait_until(lambda: "The agent has started" in self.fs.site.log_text(), 30, 0.1))
        self.assertEqual(corv_e2e.test_settings_built(), "Test build: the monitor pauses 100 ms." in self.fs.site.log_text())


class RealPauses(unittest.TestCase):
    """The monitor with its real 3-s pauses: an application left frozen is asked and thawed."""

    def setUp(self):
        self.fs = FreezeSite(pause_ms=None)

    def tearDown(self):
        self.fs.stop()

    def test_application_thawed_by_the_agent(self):
        fs = self.fs
        fs.plugin.answers({"/app/freezestate": [{"state": 0}], "/app/action/unfreezeex": [{"errorCode": 0}]})
        fs.start()
        self.assertEqual(200, fs.client("/app/action/freeze", '{"loop_time":0}').status)
        self.assertEqual([("AppInstName", "AppdbName", 6)], [(r[0], r[1], r[7]) for r in fs.rows()])
        self.assertTrue(corv_e2e.wait_until(lambda: not fs.rows(), 120, 0.5), fs.site.log_text()[-4000:])
        calls = fs.internal_calls()
        self.assertEqual([("/app/freezestate", "GET", {}), ("/app/action/unfreezeex", "PUT", {})],
                         [(c["path"], c["method"], c["query"]) for c in calls])
        # At least one pause between the query's visit and the pass that took its answer.
        self.assertGreaterEqual(calls[1]["at"] - calls[0]["at"], 2.5)
        self.assertIn("wait 3s.", fs.site.log_text())
        self.assertNotIn("Test build: the monitor pauses", fs.site.log_text())


if __name__ == "__main__":
    corv_e2e.main()
