"""corvshift across processes with the real programs: secrets stored under the installation's first key, an
operator master key registered, "pass" and "record" run, and afterwards the agent starts behind nginx and uses
every migrated secret itself: its freeze-state query reaches the freeze test plug-in with the decrypted database
credentials, and the alarm of the failed thaw that follows reaches a real snmptrapd under the migrated SNMP
passwords. The agent's own code, in a process of its own, reads the secrets back as well.

The operator key is registered as an operator does it: corvcli regmk on a console.
"""
import json
import os
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import corv_e2e
import corv_run

SHIFT = corv_e2e.SHIFT
CORVCLI = os.path.join(corv_e2e.STAGE_BIN, "corvcli")
CRYPT_PROBE = os.path.join(corv_e2e.BUILD, "tests", "crypt_probe")
SECRETS_PROBE = corv_e2e.SECRETS_PROBE
OPERATOR_KEY = "operator-key-of-the-e2e-test-0123456789abcdefgh"
HOST_SN = "corv-shift-0001"
ENGINE_ID = "corvshift0001"  # the host serial number less "-"
# The Db2 watch is due at the agent's first visit (older than its time-out, younger than six hours); the Oracle
# one is six hours old and given up without a query; the SAP HANA one lies in the future and is left alone.
NOW = int(time.time())

STORED = {
    "watches": [
        {"path": "/db2/databases/action/freeze", "body": '{"instName":"inst1","dbName":"db1","loop_time":120}',
         "user": "db2inst1", "password": "Db2-pass#1", "beginTime": NOW - 200},
        {"path": "/oracle/databases/action/freeze", "body": '{"instName":"orcl","dbName":"sales"}',
         "user": "system", "password": "Ora|pass 2", "beginTime": 1700000000},
        {"path": "/hana/databases/action/freeze", "body": '{"instNum":"00","dbName":"HDB"}',
         "user": "SYSTEM", "password": "H@na-3", "beginTime": 4294967301},
    ],
    "auth": "Snmp-auth#4",
    "priv": "Snmp-priv#5",
    "nginxKey": "Nginx-key#6",
}
SECRETS = ["Db2-pass#1", "Ora|pass 2", "H@na-3", "Snmp-auth#4", "Snmp-priv#5", "Nginx-key#6"]


def domain(cipher):
    """The domain field of an encrypted string (blob bytes 8 to 11)."""
    return cipher[16:24]


class Rotation(unittest.TestCase):
    def setUp(self):
        entries = [("tp_echo", "1.0", "echo", 1)] + corv_e2e.freeze_entries()
        self.site = corv_e2e.AgentSite(entries=entries)
        corv_e2e.install_freeze_plugins(os.path.join(self.site.root, "bin", "plugins"))
        self.plugin = corv_e2e.FreezeScript(os.path.join(self.site.tmp, "tp_freeze"))
        self.site.agent_env.update(self.plugin.env())
        self.site.agent_env["CORV_TEST_FREEZE_PAUSE_MS"] = "100"
        self.root = self.site.root
        # A cleanup, not tearDown: cleanups added by a test (its snmptrapd, whose folder lies in the
        # site's) run before this one.
        self.addCleanup(self.site.stop)

    def run_tool(self, argv, stdin=b""):
        return subprocess.run(argv, env=self.site.env(), input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def ciphers(self):
        """Every stored cipher text: the freeze rows' credentials, both SNMP passwords, cakey when present."""
        out = subprocess.run(["sqlite3", os.path.join(self.root, "db", "corvagent.db"),
                              "select User || ' ' || MP from FreezeObjTable"],
                             stdout=subprocess.PIPE, check=True).stdout.decode().split()
        cfg = ET.parse(os.path.join(self.root, "conf", "agent_cfg.xml")).getroot()
        out += [cfg.find("SNMP/auth_password").text, cfg.find("SNMP/private_password").text]
        cakey = os.path.join(self.root, "conf", "cakey")
        if os.path.exists(cakey):
            with open(cakey) as f:
                out.append(f.read().strip())
        return out

    def test_secrets_move_under_the_operator_key(self):
        r = self.run_tool([SHIFT, "table"])
        self.assertEqual(0, r.returncode, r.stdout)
        r = self.run_tool([SECRETS_PROBE, self.root, "store"], json.dumps(STORED).encode())
        self.assertEqual(0, r.returncode, r.stderr)
        before = self.ciphers()
        self.assertEqual(8, len(before))
        self.assertEqual({"00000000"}, {domain(c) for c in before})

        code, shown = corv_run.console(
            [CORVCLI, "regmk"],
            [("Enter password of %s:" % corv_e2e.USER, self.site.password + "\r"),
             ("Input the plaintext of the external key (32 to 112 characters):", OPERATOR_KEY + "\r"),
             ("Input a key validity period whose range is [30, 3650] (days):", "365\r")],
            env=self.site.env())
        self.assertEqual(0, code, shown)
        self.assertIn("Registering the external key is successful.", shown)
        for word in ("pass", "record"):
            r = self.run_tool([SHIFT, word])
            self.assertEqual(0, r.returncode, "%s: %s" % (word, r.stdout))
            self.assertEqual(b"", r.stdout)

        after = self.ciphers()
        self.assertEqual(9, len(after), "cakey written")
        self.assertEqual({"00000002"}, {domain(c) for c in after})
        self.assertFalse(set(before) & set(after))

        # The agent's code, in a process of its own, reads every secret back: the watches with their
        # credentials, the SNMP user.
        r = self.run_tool([SECRETS_PROBE, self.root, "load"])
        self.assertEqual(0, r.returncode, r.stderr)
        loaded = json.loads(r.stdout.decode())
        self.assertEqual(STORED["auth"], loaded["auth"])
        self.assertEqual(STORED["priv"], loaded["priv"])
        self.assertEqual(
            [("inst1", "db1", NOW - 200, ["HTTP_DBUSERNAME=db2inst1", "HTTP_DBPASSWORD=Db2-pass#1"]),
             ("orcl", "sales", 1700000000, ["HTTP_DBUSERNAME=system", "HTTP_DBPASSWORD=Ora|pass 2"]),
             ("00", "HDB", 4294967301, ["HTTP_DBUSERNAME=SYSTEM", "HTTP_DBPASSWORD=H@na-3"])],
            [(w["instance"], w["db"], w["beginTime"], w["params"]) for w in loaded["watches"]])

        # The agent starts on the migrated installation, serves, and uses the secrets itself. Its alarms go
        # to a receiver that knows the SNMP user only by the passwords stored before the migration.
        trapd = corv_e2e.Trapd(os.path.join(self.site.tmp, "trapd"),
                               users=[{"engineId": ENGINE_ID, "name": "corvuser", "auth": "SHA",
                                       "authPassword": STORED["auth"], "priv": "AES",
                                       "privPassword": STORED["priv"]}])
        self.addCleanup(trapd.stop)
        corv_e2e.write_host_sn(self.root, HOST_SN)
        corv_e2e.register_receiver(self.root, trapd.port)
        self.plugin.answers({"/db2/databases/freezestate": [{"state": 0}],
                             "/db2/databases/action/unfreeze": [{"errorCode": 1073948961}]})
        self.site.start()
        self.assertEqual(200, self.site.request("/agent/echo/ping", body=b"{}").status)

        # The due watch is asked with its decrypted credentials, and thawed.
        self.assertTrue(corv_e2e.wait_until(lambda: len(self.plugin.calls()) >= 2, 60, 0.2),
                        self.site.log_text()[-4000:])
        calls = self.plugin.calls()
        self.assertEqual([("/db2/databases/freezestate", "GET", {"instName": "inst1", "dbName": "db1"}),
                          ("/db2/databases/action/unfreeze", "PUT", {})],
                         [(c["path"], c["method"], c["query"]) for c in calls[:2]])
        for c in calls:
            self.assertEqual((1, "db2inst1", "Db2-pass#1"), (c["internal"], c["user"], c["password"]))

        # The failed thaw's alarm reaches the receiver under the migrated SNMP passwords.
        traps = []
        self.assertTrue(corv_e2e.wait_until(lambda: traps.extend(trapd.traps()) or traps, 60, 0.5),
                        self.site.log_text()[-4000:])
        self.assertEqual((3, "corvuser"), (traps[0]["version"], traps[0]["securityName"]))
        self.assertEqual([("0x3230019", "0,db1")],
                         corv_e2e.db_rows(self.root, "select AlarmID, AlarmParam from AlarmTable"))

        # The six-hour-old watch was given up without a query; the one in the future is left alone.
        self.assertEqual([("inst1", "db1"), ("00", "HDB")],
                         corv_e2e.db_rows(self.root, "select InstanceName, DBName from FreezeObjTable order by rowid"))
        self.assertEqual({"/db2/databases/freezestate", "/db2/databases/action/unfreeze"},
                         {c["path"] for c in self.plugin.calls()})

        # The nginx key password in cakey, read by another program of the installation.
        r = self.run_tool([CRYPT_PROBE, self.root, "dec", after[-1]])
        self.assertEqual((0, STORED["nginxKey"]), (r.returncode, r.stdout.decode().strip()))

        # No secret in a log of the installation.
        for name in os.listdir(os.path.join(self.root, "log")):
            with open(os.path.join(self.root, "log", name), errors="replace") as f:
                text = f.read()
            for secret in SECRETS:
                self.assertNotIn(secret, text, name)


if __name__ == "__main__":
    corv_e2e.main()
