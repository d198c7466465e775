"""The freeze supervision end to end: a real agent behind nginx over HTTPS, the freeze test plug-in scripting
the answers and recording every call it gets, the agent's real SQLite file and a real snmptrapd.

The monitor's pauses are shortened to 100 ms (CORV_TEST_FREEZE_PAUSE_MS, a setting only builds configured with
-DCORV_TEST_SETTINGS=ON honour), except in the runs that keep the real 3-s pauses. The classes whose timing needs
the short pauses (marked needs_short_pauses) are skipped, with the reason, in other builds, and CTest runs them
apart (e2e_freeze_hung, and e2e_freeze_stall for those that let calls hang past a minute; shown as Skipped there);
the rest run with the real pauses there.
"""
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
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

    def client(self, path, body, user=USER, password=PASSWORD, source=None, timeout=120):
        """A client's request with the database credentials as heads, from the loopback address source (the
        client's address as nginx passes it on; 127.0.0.1 unless given)."""
        return self.site.request("/agent" + path, body=body.encode(), method="PUT",
                                 headers=["DBUserName: " + user, "DBPassword: " + password], source=source,
                                 timeout=timeout)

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
        # A cleanup, not tearDown: cleanups added by a test (its snmptrapd, whose folder lies in the
        # site's) run before this one.
        self.addCleanup(self.fs.stop)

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
        # Three in the plug-in's first minute; once those hang on stand-ins, one more a minute (a host so busy that
        # the freezes above took a minute lets the fourth go).
        minutes = int((time.time() - held[0]["at"]) // HUNG_CALL_SEC)
        print("\nhung plug-in: %d call(s) held over %d whole minute(s); echo: %d requests, median %.3f s, max %.3f s"
              % (len(held), minutes, len(latencies), statistics.median(latencies), max(latencies)), file=sys.stderr)
        self.assertTrue(3 <= len(held) <= 3 + minutes,
                        "%d calls left in the hung plug-in over %d whole minute(s): 3 and one more a minute, whatever "
                        "the watches due" % (len(held), minutes))
        # Each served by a free worker at once: the dispatcher logs every pause it makes to wait for one (20 to 32 s
        # of them end in a busy reply), and the host's pace, which stretches the replies, makes none.
        log = fs.site.log_text()
        self.assertNotIn("Task workers are busy,", log)
        self.assertNotIn("All task workers are busy.", log)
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
    each holding a request for every watch of its own (hana and sybase two, app one; a plug-in that has never
    answered gets three at most), keep no place that Db2's second request needs. Each case ends within seconds,
    before any request counts as hung (60 s): the hung calls keep their workers, none has a stand-in yet."""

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


def thread_count(pid):
    return corv_e2e.proc_status_number(pid, "Threads")


# The four services of the storage stall: the freeze path and body of a watch, and the freeze-state path.
STALLED = [("/oracle/databases/action/freeze", '{"instName":"orcl","dbName":"o%d","loop_time":0}',
            "/oracle/databases/freezestate"),
           ("/sybase/databases/action/freeze", '{"instName":"syb","dbName":"s%d","loop_time":0}',
            "/sybase/databases/freezestate"),
           ("/hana/databases/action/freeze", '{"instNum":"00","dbName":"h%d","loop_time":0}',
            "/hana/databases/freezestate"),
           ("/device/filesystems/action/freeze", '{"diskNames":["d%d"]}', "/device/filesystems/freezestate")]
STALLED_WATCHES = 5  # of each: more than its share of the monitor's 15, so that the 15 are all its requests
DB2_WATCHES = 10
# The monitor's half of the 30 workers: the requests it may have live at once.
MONITOR_CEILING = 15
# A pass over the 30 watches listed in the stall takes about 3.2 s at the short pauses (0.1 s a visit: 2.1 s over
# the 20 stalled watches under AddressSanitizer and ThreadSanitizer alike). A request counts as hung after 60 s; the
# Db2 watches' first request goes once the first hung request has a stand-in, and all are asked and thawed a
# pass or two later. Bound: 60 s and 5 passes at 8 s each.
DB2_THAWED_WITHIN = 60 + 5 * 8
# A request counts as hung after this long in its plug-in; the monitor asks for its stand-in at its next pass.
HUNG_CALL_SEC = 60
STAND_IN_SLACK_SEC = 15
BUSY_CODE = "1073948982"
STAND_IN_LINE = re.compile(r"A call of plug-in \S+ hangs: its thread finishes it alone, a stand-in serves the worker")


@needs_short_pauses
class StorageStall(HangingSite, unittest.TestCase):
    """A storage stall under four services (oracle, sybase, hana, device) whose watches answer within a second:
    all their calls hang at once, those already inside the plug-ins included, and fill the monitor's 15 places
    before any Db2 watch is frozen. Once the hung calls have hung for 60 s each costs a thread instead of a
    worker: the Db2 watches, whose plug-in answers at once, are all asked and thawed within the bound, the
    agent's threads rise by the hung calls and come back once they return, no client gets the busy answer, and
    every watch left is thawed after the stall."""

    def test_answering_watches_thawed_during_a_stall(self):
        fs = self.fs
        # Stored before the start: listed alone at start-up, in turns, and due (a file system's time-out is
        # always 60 s).
        begin = int(time.time()) - 120
        watches = [{"path": path, "body": body % i, "user": USER, "password": PASSWORD, "beginTime": begin}
                   for i in range(STALLED_WATCHES) for path, body, _ in STALLED]
        corv_e2e.store_secrets(fs.site, {"watches": watches, "auth": SNMP_AUTH, "priv": SNMP_PRIV,
                                         "nginxKey": "Ngx-key#1"})
        # Answered in 0.7 s without a state: every watch is asked again at every pass, a steady load.
        slow = {"sleepMs": 700, "holdWhile": "hang", "state": 2}
        fs.plugin.answers(dict([(query, [slow]) for _, _, query in STALLED] +
                               [("/db2/databases/freezestate", [{"state": 0}])]))
        fs.start()
        pid = fs.site.agent.pid

        def asked(query):
            return sum(c["path"] == query for c in fs.internal_calls())

        # Each service has been answered some passes' worth before the stall.
        self.assertTrue(corv_e2e.wait_until(lambda: all(asked(q) >= 2 * STALLED_WATCHES for _, _, q in STALLED),
                                            60, 0.1), fs.site.log_text()[-4000:])
        threads_before = thread_count(pid)
        # A watch is asked once a pass: the pass time, for the record.
        asked_at = {}
        for c in fs.internal_calls():
            asked_at.setdefault((c["path"], json.dumps(c["query"], sort_keys=True)), []).append(c["at"])
        pass_time = statistics.median(b - a for ats in asked_at.values() for a, b in zip(ats, ats[1:]))

        # The stall: the calls inside the plug-ins and every later one hold.
        with open(self.marker, "w"):
            pass
        self.assertTrue(corv_e2e.wait_until(lambda: len(fs.plugin.held()) >= MONITOR_CEILING, 30, 0.1),
                        "%d held\n%s" % (len(fs.plugin.held()), fs.site.log_text()[-4000:]))
        self.assertEqual(MONITOR_CEILING, len(fs.plugin.held()), "the monitor's 15 places, none more")

        # Db2 watches frozen during the stall, each asked and thawed within the bound.
        replies = []  # to clients, during the stall
        first_frozen = time.monotonic()
        for i in range(DB2_WATCHES):
            r = fs.client("/db2/databases/action/freeze", '{"instName":"inst1","dbName":"db%d","loop_time":0}' % i)
            replies.append(r)
            self.assertEqual(200, r.status, r.body)

        def db2_left():
            return sorted(r[1] for r in fs.rows() if r[0] == "inst1")

        def db2_thawed():
            # A client request to another service meanwhile, every half second or so.
            replies.append(fs.site.request("/agent/echo/ping", body=b"{}", timeout=60))
            return not db2_left()

        thawed = corv_e2e.wait_until(db2_thawed, DB2_THAWED_WITHIN - (time.monotonic() - first_frozen), 0.5)
        took = time.monotonic() - first_frozen
        print("\nstorage stall: a pass over the %d stalled watches %.1f s; %d calls held; Db2 watches thawed "
              "%.1f s after their freeze (bound %d s)"
              % (len(watches), pass_time, len(fs.plugin.held()), took, DB2_THAWED_WITHIN), file=sys.stderr)
        self.assertTrue(thawed, "Db2 watches left after %.1f s: %s\n%s"
                        % (took, db2_left(), fs.site.log_text()[-4000:]))
        calls = fs.internal_calls()
        for query, what in (("/db2/databases/freezestate", "asked"), ("/db2/databases/action/unfreeze", "thawed")):
            dbs = set(c["body"].get("dbName") for c in calls if c["path"] == query)
            self.assertEqual(set("db%d" % i for i in range(DB2_WATCHES)), dbs, "every Db2 watch " + what)
        self.assertEqual(len(watches), len(fs.rows()), "the stalled services' watches wait in their places")

        # Each hung call costs a thread of its own once it has hung for 60 s, and nothing else does. Calls keep
        # joining the held ones meanwhile: a call whose requests all hang on stand-ins sends one more a minute, so
        # the count of held calls is no end state to wait for. What holds at any time: the agent's threads are
        # those before the stall and one per stand-in given; every call held for the hung-call time and a pass (a
        # busy host's margin) has its stand-in; the monitor's first 15 have theirs.
        def costs():
            held = fs.plugin.held()
            stood = len(STAND_IN_LINE.findall(fs.site.log_text()))
            overdue = sum(1 for h in held if time.time() - h["at"] >= HUNG_CALL_SEC + STAND_IN_SLACK_SEC)
            return (thread_count(pid), stood, [round(time.time() - h["at"]) for h in held], overdue)

        def costs_hold():
            threads, stood, ages, overdue = costs()
            return threads == threads_before + stood and MONITOR_CEILING <= stood and overdue <= stood <= len(ages)

        self.assertTrue(corv_e2e.wait_until(costs_hold, 90, 0.2),
                        "%d threads, %d before the stall; %d stand-ins; calls held for (s) %s; %d of them overdue"
                        % ((costs()[0], threads_before) + costs()[1:]))

        # The stall ends: the held calls return and their threads end; every watch left is asked again and thawed.
        fs.plugin.answers(dict((query, [{"state": 0}]) for _, _, query in STALLED))
        os.unlink(self.marker)
        self.assertTrue(corv_e2e.wait_until(lambda: thread_count(pid) == threads_before, 30, 0.1),
                        "%d threads, %d before the stall" % (thread_count(pid), threads_before))
        self.assertTrue(corv_e2e.wait_until(lambda: not fs.rows(), 60, 0.2), fs.site.log_text()[-4000:])
        thaws = [c for c in fs.internal_calls() if c["path"].endswith("/action/unfreeze")]
        for path, body, _ in STALLED:
            for i in range(STALLED_WATCHES):
                watch = json.loads(body % i)
                watch.pop("loop_time", None)
                self.assertTrue(any(c["path"] == path.replace("/action/freeze", "/action/unfreeze") and
                                    all(c["body"].get(k) == v for k, v in watch.items()) for c in thaws),
                                "%s %s thawed" % (path, watch))

        for r in replies:
            self.assertEqual(200, r.status, "%s after %.1f s" % (r.body, r.elapsed))
            self.assertNotIn(BUSY_CODE.encode(), r.body)
        self.assertNotIn("All task workers are busy.", fs.site.log_text())


@needs_short_pauses
class StopWhileCallsHang(HangingSite, unittest.TestCase):
    """The agent's stop ends within its bound (30 s: the README's stop waits that long) while calls hang on
    threads that a stand-in has replaced: it logs its usual stop line and ends as SIGTERM ends it, with the
    calls still held in the plug-in."""

    STOP_WITHIN = 30

    def test_stop_ends_with_calls_hung(self):
        fs = self.fs
        with open(self.marker, "w"):
            pass
        fs.plugin.answers({"/hana/databases/freezestate": [{"holdWhile": "hang", "state": 0}]})
        fs.start()
        for i in range(3):
            r = fs.client("/hana/databases/action/freeze", '{"instNum":"00","dbName":"h%d","loop_time":0}' % i)
            self.assertEqual(200, r.status, r.body)

        # A hung call gets its stand-in once it has hung for 60 s.
        def stood_in():
            held = len(fs.plugin.held())
            return held > 0 and len(STAND_IN_LINE.findall(fs.site.log_text())) >= held

        self.assertTrue(corv_e2e.wait_until(stood_in, 150, 0.5),
                        "%d held\n%s" % (len(fs.plugin.held()), fs.site.log_text()[-4000:]))
        fs.site.agent.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        try:
            rc = fs.site.agent.wait(timeout=self.STOP_WITHIN)
        except subprocess.TimeoutExpired:
            self.fail("the agent still runs %.1f s after SIGTERM, with %d calls hung\n%s"
                      % (time.monotonic() - sent, len(fs.plugin.held()), fs.site.log_text()[-4000:]))
        # The marker stays until tearDown: the calls were still held when the agent ended.
        self.assertEqual(-signal.SIGTERM, rc)
        self.assertIn("Stop signal received, the agent ends.", fs.site.log_text())


@needs_short_pauses
class HungPluginLoad(HangingSite, unittest.TestCase):
    """A stored Db2 watch whose plug-in hangs in its load (Initialize) as the monitor asks it: the agent answers at
    once meanwhile, the first request of a plug-in not loaded yet included, and once the load ends the watch is
    asked and its plug-in loaded once."""

    def test_a_hung_load_holds_up_no_other_plugin(self):
        fs = self.fs
        begin = int(time.time()) - 120
        corv_e2e.store_secrets(fs.site, {"watches": [{"path": "/db2/databases/action/freeze",
                                                      "body": '{"instName":"inst1","dbName":"db0","loop_time":0}',
                                                      "user": USER, "password": PASSWORD, "beginTime": begin}],
                                         "auth": SNMP_AUTH, "priv": SNMP_PRIV, "nginxKey": "Ngx-key#1"})
        with open(self.marker, "w"):
            pass
        fs.plugin.answers({"load:tp_fz_db2": [{"holdWhile": "hang"}], "/db2/databases/freezestate": [{"state": 1}]})
        fs.start()  # its probe (the echo plug-in's first load) answered

        def db2_load_held():
            return any(h["path"] == "load:tp_fz_db2" for h in fs.plugin.held())

        self.assertTrue(corv_e2e.wait_until(db2_load_held, 30, 0.1), fs.site.log_text()[-4000:])
        # Oracle's plug-in is loaded by this first request, while Db2's load hangs.
        r = fs.client("/oracle/databases/action/freeze", '{"instName":"orcl","dbName":"sales","loop_time":600}')
        self.assertEqual(200, r.status, r.body)
        r2 = fs.site.request("/agent/echo/ping", body=b"{}", timeout=60)
        self.assertEqual(200, r2.status, r2.body)
        print("\nhung load: an Oracle freeze (its plug-in's first load) answered in %.2f s, echo in %.2f s"
              % (r.elapsed, r2.elapsed), file=sys.stderr)
        self.assertLess(r.elapsed, 10, "another plug-in's first load waited for the hung one")
        self.assertTrue(db2_load_held() and os.path.exists(self.marker), "the Db2 load still hangs")

        os.unlink(self.marker)
        self.assertTrue(corv_e2e.wait_until(lambda: all(row[0] != "inst1" for row in fs.rows()), 60, 0.2),
                        fs.site.log_text()[-4000:])
        self.assertEqual(1, sum(1 for c in fs.internal_calls() if c["path"] == "/db2/databases/freezestate"))
        with open(os.path.join(fs.plugin.folder, "loads.jsonl")) as f:
            self.assertEqual(1, sum(1 for line in f if '"tp_fz_db2"' in line), "one load of the Db2 plug-in")


# The hung-call time of the shadow-copy queue's runs (CORV_TEST_HUNG_CALL_SEC; 60 s otherwise), and the most a call
# may wait behind a hung one beyond it: the dispatcher's turn, a busy host, the plug-in's own 20-ms polls.
SHORT_HUNG_SEC = 8
QUEUE_SLACK_SEC = 6

BUSY = 1073948982  # 0x40032936: the busy code, which a refused shadow-copy call carries

LOG_STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) ")
# The shadow-copy worker's lines of each call it starts or refuses, with how long it had been there by the agent's
# own clock: what ("a freeze from client 127.0.0.1", "the freeze monitor's thaw"), service, milliseconds, and why.
STARTS = r"The shadow-copy worker starts (.+?) of service (\w+), (\d+) ms after it came"
REFUSES = r"The shadow-copy worker refuses (.+?) of service (\w+), (\d+) ms after it came: (.*)\.$"


def logged(text, pattern):
    """(seconds since the epoch by the agent's clock, match) of every line of the agent's log that pattern finds."""
    found = []
    rx = re.compile(pattern)
    for line in text.splitlines():
        m = rx.search(line)
        stamp = LOG_STAMP.match(line)
        if m and stamp:
            found.append((time.mktime(time.strptime(stamp.group(1), "%Y-%m-%d %H:%M:%S")) +
                          int(stamp.group(2)) / 1000.0, m))
    return found


class ShadowCopyCalls:
    """The shadow-copy worker's starts and refusals in the agent's log: each as (when it came, when it started or
    was refused, what, service, why), by the agent's clock."""

    def __init__(self, log):
        self.started = [(at - int(m.group(3)) / 1000.0, at, m.group(1), m.group(2), None) for at, m in logged(log, STARTS)]
        self.refused = [(at - int(m.group(3)) / 1000.0, at, m.group(1), m.group(2), m.group(4))
                        for at, m in logged(log, REFUSES)]

    def of(self, what):
        return [c for c in self.started + self.refused if c[2] == what]


class ShortHungSite(HangingSite):
    """A hanging site whose calls count as hung after SHORT_HUNG_SEC."""

    def setUp(self):
        super().setUp()
        self.fs.site.agent_env["CORV_TEST_HUNG_CALL_SEC"] = str(SHORT_HUNG_SEC)


def store_due_device_watch(fs, disk):
    """A stored file-system watch of the disk, frozen two minutes ago: due at the monitor's first visit."""
    corv_e2e.store_secrets(fs.site, {"watches": [{"path": "/device/filesystems/action/freeze",
                                                  "body": '{"diskNames":["%s"]}' % disk, "user": USER,
                                                  "password": PASSWORD, "beginTime": int(time.time()) - 120}],
                                     "auth": SNMP_AUTH, "priv": SNMP_PRIV, "nginxKey": "Ngx-key#1"})


@needs_short_pauses
class ShadowCopyQueue(ShortHungSite, unittest.TestCase):
    """The shadow-copy worker runs its calls one at a time; one it has had in hand for the hung-call time gets a
    stand-in, so no call waits behind a hung one longer than that. A client's app freeze hangs there: the monitor's
    thaw of a device watch, queued behind it, goes once the freeze has hung for that time, not before. Then that
    thaw hangs: a client's app freeze queued behind it goes once the thaw has hung for that time. The times are the
    agent's own: the plug-in's record of when each call began, and the worker's line of when each came."""

    def test_a_call_waits_behind_a_hung_one_at_most_the_hung_call_time(self):
        fs = self.fs
        folder = fs.plugin.folder
        store_due_device_watch(fs, "d0")
        for marker in ("query", "freeze", "thaw"):
            with open(os.path.join(folder, marker), "w"):
                pass
            self.addCleanup(lambda path=os.path.join(folder, marker): os.path.exists(path) and os.unlink(path))
        fs.plugin.answers({"/device/filesystems/freezestate": [{"holdWhile": "query", "state": 0}],
                           "/app/action/freeze": [{"holdWhile": "freeze"}, {}],
                           "/device/filesystems/action/unfreeze": [{"holdWhile": "thaw"}]})
        fs.start()
        replies = []

        def client_app_freeze():
            replies.append(fs.client("/app/action/freeze", '{"loop_time":600}', timeout=600))

        def held(path):
            return [h for h in fs.plugin.held() if h["path"] == path]

        def calls(path):
            return [c for c in fs.plugin.calls() if c["path"] == path]

        def came(what, service, n=0):
            """When the n-th call of what to the service came to the shadow-copy worker (agent's log)."""
            seen = [c for c in ShadowCopyCalls(fs.site.log_text()).started if c[2] == what and c[3] == service]
            return seen[n][0] if len(seen) > n else None

        # The monitor's query of the device watch is held until a client's app freeze hangs on the worker.
        self.assertTrue(corv_e2e.wait_until(lambda: held("/device/filesystems/freezestate"), 60, 0.1),
                        fs.site.log_text()[-4000:])
        hung_freeze = threading.Thread(target=client_app_freeze)
        hung_freeze.start()
        self.addCleanup(hung_freeze.join, 120)
        self.assertTrue(corv_e2e.wait_until(lambda: held("/app/action/freeze"), 300, 0.1), fs.site.log_text()[-4000:])
        os.unlink(os.path.join(folder, "query"))

        # (a) The monitor's thaw waits behind the client's hung freeze, then goes on the stand-in: once the freeze
        # has been in hand the hung-call time (or at once, should the monitor send it only after that).
        self.assertTrue(corv_e2e.wait_until(lambda: calls("/device/filesystems/action/unfreeze"), 300, 0.1),
                        fs.site.log_text()[-4000:])
        freeze_at = calls("/app/action/freeze")[0]["at"]
        thaw_at = calls("/device/filesystems/action/unfreeze")[0]["at"]
        thaw_came = came("the freeze monitor's thaw", "device")
        self.assertIsNotNone(thaw_came, fs.site.log_text()[-4000:])
        print("\nshadow-copy queue: the monitor's thaw came %.1f s and began %.1f s after the client's hung freeze "
              "(hung-call time %d s)" % (thaw_came - freeze_at, thaw_at - freeze_at, SHORT_HUNG_SEC), file=sys.stderr)
        if thaw_came < freeze_at + SHORT_HUNG_SEC - 1:
            self.assertGreaterEqual(thaw_at - freeze_at, SHORT_HUNG_SEC - 1, "the thaw went before the freeze counted "
                                                                             "as hung")
        self.assertLessEqual(thaw_at - max(thaw_came, freeze_at + SHORT_HUNG_SEC), QUEUE_SLACK_SEC)

        # (b) The thaw hangs: a client's app freeze queued behind it waits until the thaw has hung that long.
        self.assertTrue(corv_e2e.wait_until(lambda: held("/device/filesystems/action/unfreeze"), 60, 0.1))
        r = fs.client("/app/action/freeze", '{"loop_time":600}', timeout=600)
        self.assertEqual(200, r.status, r.body)
        second_freeze_at = calls("/app/action/freeze")[1]["at"]
        second_came = came("a freeze from client 127.0.0.1", "app", 1)
        self.assertIsNotNone(second_came, fs.site.log_text()[-4000:])
        print("shadow-copy queue: a client's freeze came %.1f s and began %.1f s after the monitor's hung thaw"
              % (second_came - thaw_at, second_freeze_at - thaw_at), file=sys.stderr)
        if second_came < thaw_at + SHORT_HUNG_SEC - 1:
            self.assertGreaterEqual(second_freeze_at - thaw_at, SHORT_HUNG_SEC - 1)
        self.assertLessEqual(second_freeze_at - max(second_came, thaw_at + SHORT_HUNG_SEC), QUEUE_SLACK_SEC)
        # Each stand-in is logged once it has been started, so its line may come after the answers it let through;
        # it says how long the call had been in hand then: the hung-call time, or a little more on a busy host. The
        # monitor's thaw gets its stand-in from the worker's own look or from the monitor's asking, whichever comes
        # first once it is due: the first such line after the thaw began.
        for what, since in ((r"The shadow-copy worker has had a call of service app \(a client's request\) in hand "
                             r"for", freeze_at),
                            (r"(?:The shadow-copy worker has had a call of service device \(the freeze monitor's "
                             r"request\) in hand for|A call of plug-in \S+ hangs: its thread finishes it alone, a "
                             r"stand-in serves the worker \(in hand for)", thaw_at)):
            def stood_in():
                found = [m for at, m in logged(fs.site.log_text(), what + r" (\d+) s") if at >= since - 1]
                return found[0] if found else None
            self.assertTrue(corv_e2e.wait_until(stood_in, 30, 0.2), "%s\n%s" % (what, fs.site.log_text()[-4000:]))
            self.assertTrue(SHORT_HUNG_SEC <= int(stood_in().group(1)) <= SHORT_HUNG_SEC + QUEUE_SLACK_SEC,
                            stood_in().group(0))

        # Both hung calls return: the client's first freeze is answered.
        for marker in ("freeze", "thaw"):
            os.unlink(os.path.join(folder, marker))
        hung_freeze.join(120)
        self.assertEqual([200], [reply.status for reply in replies])


class Clients:
    """Clients of a freeze site, each sending one call at a time: the next once the last has been answered (and no
    sooner than its pace after the one before), so that none sends faster than the intake answers, also under a
    sanitizer on a busy host. Every reply is kept by client; a refused file-system freeze's disk is looked up in the
    table as soon as its refusal arrives (its watch and row end before the refusal is written)."""

    def __init__(self, fs):
        self.fs = fs
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.replies = {}  # by client: [(its number, reply)]
        self.stored_after_refusal = []  # disks of refused freezes still in the table then
        self.threads = []

    def send(self, source, path, n, body):
        reply = self.fs.client(path, body, source=source, timeout=1800)
        if reply.status != 200 and path == "/device/filesystems/action/freeze":
            disk = json.loads(body)["diskNames"][0] + ":"
            if any(row[0] == disk for row in self.fs.rows()):
                with self.lock:
                    self.stored_after_refusal.append(disk)
        with self.lock:
            self.replies.setdefault(source, []).append((n, reply))
        return reply

    def paced(self, every, source, path, body_of, until=None):
        """Sends until stopped: one call at a time, every `every` seconds at most; until (optional) is asked before
        each further call whether to wait: the call before it then counts as answered (a call that hangs)."""
        def run():
            n = 0
            while not self.stop.is_set():
                sent = time.monotonic()
                if until is None:
                    self.send(source, path, n, body_of(n))
                else:
                    t = threading.Thread(target=self.send, args=(source, path, n, body_of(n)))
                    t.start()
                    with self.lock:
                        self.threads.append(t)
                    corv_e2e.wait_until(lambda: not t.is_alive() or until() or self.stop.is_set(), 3600, 0.1)
                n += 1
                self.stop.wait(max(0.0, every - (time.monotonic() - sent)))
        t = threading.Thread(target=run)
        t.start()
        with self.lock:
            self.threads.append(t)

    def end(self, release):
        """Stops the senders, lets the held calls return (release) and waits for every call to be answered."""
        self.stop.set()
        release()
        while True:
            with self.lock:
                alive = [t for t in self.threads if t.is_alive()]
            if not alive:
                return
            for t in alive:
                t.join(1800)


@needs_short_pauses
class ShadowCopyResender(ShortHungSite, unittest.TestCase):
    """One client (127.0.0.1) sends an application freeze whose plug-in call hangs again and again, for twelve
    hung-call times (as a client re-sending for twelve minutes would with the real minute), its next call once the
    last has been answered or holds in the plug-in, beside two other clients' file-system freezes (127.0.0.2 and .3,
    every 4 s at most each) and Db2 freezes the monitor must thaw (127.0.0.4, every 8 s at most), each of those
    once its last has been answered. The re-sending client holds two hung calls and no more, and its other calls,
    while those hang, are refused at once with the busy code and the reason; the other clients' calls start, or
    are refused, within twice the hung-call time (before: each waited behind every re-sent call, a hung-call time
    each), and once the re-sender is at its bound every one starts; and every Db2 watch is thawed within the
    hung-call time and two passes of the list after its freeze (before: once the re-sent calls held the request
    slots, the monitor sent nothing, for any service). The times are the agent's: its log of when each call came
    and started or was refused, and the plug-in's record of its calls."""

    RESEND_FOR_SEC = 12 * SHORT_HUNG_SEC

    def test_one_client_resending_a_hung_call_holds_its_share_and_the_others_go_on(self):
        fs = self.fs
        with open(self.marker, "w"):
            pass
        fs.plugin.answers({"/app/action/freeze": [{"holdWhile": "hang"}],
                           "/db2/databases/freezestate": [{"state": 0}],
                           "/device/filesystems/freezestate": [{"state": 1}],
                           "/app/freezestate": [{"state": 1}]})
        fs.start()
        clients = Clients(fs)
        most_rows = [0]

        def app_held():
            return len([h for h in fs.plugin.held() if h["path"] == "/app/action/freeze"])

        held_before = [0]

        def resend_after():
            """The re-sender's last call holds in the plug-in (it hangs): the next may go."""
            if app_held() > held_before[0]:
                held_before[0] = app_held()
                return True
            return False

        released = [None]

        def release():
            released[0] = time.time()
            if os.path.exists(self.marker):
                os.unlink(self.marker)

        try:
            clients.paced(1, "127.0.0.1", "/app/action/freeze", lambda n: '{"loop_time":600}', until=resend_after)
            for source in ("127.0.0.2", "127.0.0.3"):
                clients.paced(4, source, "/device/filesystems/action/freeze",
                              lambda n, s=source: '{"diskNames":["%s_%d"]}' % (s.replace(".", "_"), n))
            clients.paced(8, "127.0.0.4", "/db2/databases/action/freeze",
                          lambda n: '{"instName":"inst1","dbName":"db%d","loop_time":0}' % n)
            end = time.monotonic() + self.RESEND_FOR_SEC
            while time.monotonic() < end:
                most_rows[0] = max(most_rows[0], len(fs.rows()))
                time.sleep(1)
        finally:
            # The re-sent calls that hang return once the marker goes.
            clients.end(release)
        log = fs.site.log_text()
        seen = ShadowCopyCalls(log)
        replies = clients.replies

        # The re-sending client: two calls held in the plug-in, every other one refused at once, with its reason.
        # Its last call may still have been on its way through nginx and the intake when the marker went: it reaches
        # a plug-in that answers. The plug-in's own record says which calls it ran, and when.
        held = [h for h in fs.plugin.held() if h["path"] == "/app/action/freeze"]
        self.assertEqual(2, len(held), log[-4000:])
        ran = [c for c in fs.plugin.calls() if c["path"] == "/app/action/freeze"]
        self.assertEqual(2, len([c for c in ran if c["at"] < released[0]]), "only the two hung ones ran while they hung")
        own = [r for _, r in replies["127.0.0.1"]]
        refused = [r for r in own if r.status != 200]
        self.assertEqual(len(own) - len(ran), len(refused), "every call the plug-in did not run was refused")
        for r in refused:
            self.assertEqual(406, r.status, r.body)
            body = r.json()
            self.assertEqual(str(BUSY), body["errorCode"], r.body)
            self.assertTrue(body["errorMessage"].startswith("Shadow-copy call refused: "), r.body)
        self.assertEqual(len(refused), len(seen.of("a freeze from client 127.0.0.1")) - len(ran))
        for came, at, what, _, why in seen.of("a freeze from client 127.0.0.1"):
            self.assertLessEqual(at - came, 2 * SHORT_HUNG_SEC + QUEUE_SLACK_SEC, why)
        self.assertRegex(log, r"refuses a freeze from client 127\.0\.0\.1 of service app, \d+ ms after it came: 2 "
                              r"shadow-copy freezes of this client hang in their plug-in \(2 at most\)")

        # The other clients: started or refused within twice the hung-call time of their coming, and every one that
        # came once the re-sender was at its bound (its second hung call given its stand-in) started.
        at_bound = [at for at, _ in logged(log, r"has had a call of service app \(a client's request\) in hand for")]
        self.assertEqual(2, len(at_bound), log[-4000:])
        others = [c for s in ("127.0.0.2", "127.0.0.3") for c in seen.of("a freeze from client " + s)]
        self.assertEqual(sum(len(replies[s]) for s in ("127.0.0.2", "127.0.0.3")), len(others))
        for came, at, what, _, why in others:
            self.assertLessEqual(at - came, 2 * SHORT_HUNG_SEC + QUEUE_SLACK_SEC, "%s: %s" % (what, why))
            if came >= at_bound[1] + QUEUE_SLACK_SEC:
                self.assertIsNone(why, "%s came %.1f s after the re-sender's second hung call" %
                                  (what, came - at_bound[1]))
        self.assertEqual([], clients.stored_after_refusal, "a refused freeze left its row")
        print("\nshadow-copy re-sender: %d calls, %d refused; other clients: %d calls, slowest %.1f s in the queue"
              % (len(own), len(refused), len(others), max(at - came for came, at, _, _, _ in others)), file=sys.stderr)

        # The Db2 watches: each thawed by the monitor within the hung-call time and two passes of the list after its
        # freeze ran, by the plug-in's record of both calls (the last ones' thaws may still be on their way).
        passes = 2 * 0.1 * (most_rows[0] + 1)
        frozen = ["db%d" % n for n, r in replies["127.0.0.4"] if r.status == 200]

        def calls_by_db(path, internal):
            by_db = {}
            for c in fs.plugin.calls():
                if c["path"] == path and c["internal"] == internal:
                    by_db.setdefault(c["body"]["dbName"], c["at"])
            return by_db

        corv_e2e.wait_until(lambda: set(frozen) <= set(calls_by_db("/db2/databases/action/unfreeze", 1)),
                            SHORT_HUNG_SEC + passes + QUEUE_SLACK_SEC + 60, 0.2)
        freezes = calls_by_db("/db2/databases/action/freeze", 0)
        thaws = calls_by_db("/db2/databases/action/unfreeze", 1)
        log = fs.site.log_text()
        for n, r in sorted(replies["127.0.0.4"], key=lambda x: x[0]):
            self.assertEqual(200, r.status, r.body)
            db = "db%d" % n
            self.assertIn(db, thaws, "%s never thawed\n%s" % (db, log[-4000:]))
            waited = thaws[db] - freezes[db]
            self.assertLessEqual(waited, SHORT_HUNG_SEC + passes + QUEUE_SLACK_SEC,
                                 "%s thawed %.1f s after its freeze" % (db, waited))


@needs_short_pauses
class ShadowCopyResenderFromManyAddresses(ShortHungSite, unittest.TestCase):
    """One party re-sends an application freeze whose plug-in call hangs, from 59 loopback addresses at once (any
    local process may use any 127.0.0.0/8 address through nginx: each address counts as a client), each address its
    next call once its last has been answered, beside a client's file-system freezes (127.0.0.2, every 2 s at most).
    A file-system watch is due meanwhile: once the re-sent freezes wait in the shadow-copy worker's queue, the
    monitor's thaw of it goes behind the call in hand alone, within the hung-call time of its coming, and no freeze
    starts while it waits (before: it waited behind each of them, a hung-call time each, up to the eight the
    clients may have hung; 7 minutes in a trial with the real minute). The other client's freezes that are refused
    for what the re-sender holds leave neither watch nor row (before: each stayed, and the monitor later thawed a
    file system nobody had frozen). The times are the agent's: its log of when each call came and started."""

    ADDRESSES = ["127.0.0.%d" % i for i in range(10, 69)]

    def test_the_monitor_s_thaw_goes_before_the_freezes_of_a_party_with_many_addresses(self):
        fs = self.fs
        folder = fs.plugin.folder
        query = os.path.join(folder, "query")
        for marker in (self.marker, query):
            with open(marker, "w"):
                pass
        self.addCleanup(lambda: os.path.exists(query) and os.unlink(query))
        store_due_device_watch(fs, "d0")
        fs.plugin.answers({"/app/action/freeze": [{"holdWhile": "hang"}],
                           "/device/filesystems/freezestate": [{"holdWhile": "query", "state": 0}]})
        fs.start()
        clients = Clients(fs)

        def release():
            if os.path.exists(self.marker):
                os.unlink(self.marker)

        def queued_behind_a_hung_freeze():
            """A client's freeze hung, with three calls or more queued behind it (the worker's stand-in line)."""
            return any(int(m.group(1)) >= 3 for _, m in logged(
                fs.site.log_text(), r"has had a call of service app \(a client's request\) in hand for \d+ s: its "
                                    r"thread finishes it alone, and a stand-in serves the calls queued behind it "
                                    r"\((\d+);"))

        try:
            # The watch of d0 is due: its query is held until the re-sent freezes wait in the queue.
            self.assertTrue(corv_e2e.wait_until(
                lambda: any(h["path"] == "/device/filesystems/freezestate" for h in fs.plugin.held()), 60, 0.1),
                fs.site.log_text()[-4000:])
            for source in self.ADDRESSES:
                clients.paced(0.5, source, "/app/action/freeze", lambda n: '{"loop_time":600}')
            clients.paced(2, "127.0.0.2", "/device/filesystems/action/freeze", lambda n: '{"diskNames":["f%d"]}' % n)
            self.assertTrue(corv_e2e.wait_until(queued_behind_a_hung_freeze, 900, 0.5), fs.site.log_text()[-4000:])
            os.unlink(query)
            self.assertTrue(corv_e2e.wait_until(lambda: all(row[0] != "d0:" for row in fs.rows()), 600, 0.2),
                            fs.site.log_text()[-4000:])
            # Until the other client has had a freeze refused for what the re-sender holds.
            self.assertTrue(corv_e2e.wait_until(
                lambda: any(r.status != 200 for _, r in clients.replies.get("127.0.0.2", [])), 600, 0.5),
                fs.site.log_text()[-4000:])
        finally:
            clients.end(release)
        log = fs.site.log_text()
        seen = ShadowCopyCalls(log)

        # Every thaw of the monitor's (d0's, and those of the other client's watches that came due meanwhile).
        thaws = [c for c in seen.started if c[2] == "the freeze monitor's thaw"]
        self.assertTrue(any(c["path"] == "/device/filesystems/action/unfreeze" and c["body"]["diskNames"] == ["d0"]
                            for c in fs.plugin.calls()), log[-4000:])
        self.assertTrue(thaws, log[-4000:])
        hung = len([h for h in fs.plugin.held() if h["path"] == "/app/action/freeze"])
        print("\nmany addresses: the monitor's thaws waited at most %.1f s in the queue; %d re-sent freezes hung, "
              "%d calls refused" % (max(started - came for came, started, _, _, _ in thaws), hung, len(seen.refused)),
              file=sys.stderr)
        for came, started, _, service, _ in thaws:
            self.assertLessEqual(started - came, SHORT_HUNG_SEC + QUEUE_SLACK_SEC, "%s\n%s" % (service, log[-4000:]))
            freezes_meanwhile = [c for c in seen.started if c[2].startswith("a freeze from") and came < c[1] < started]
            self.assertEqual([], freezes_meanwhile, "freezes started while the monitor's thaw waited")
        self.assertEqual([], clients.stored_after_refusal, "a refused freeze left its row")
        refused_disks = {"f%d:" % n for n, r in clients.replies["127.0.0.2"] if r.status != 200}
        self.assertTrue(refused_disks)
        self.assertEqual(set(), refused_disks & {row[0] for row in fs.rows()})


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
