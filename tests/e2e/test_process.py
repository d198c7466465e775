"""The corvagent process: command line, service life under a notify socket, failed start-up."""
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import corv_e2e

ERR_INTERNAL = 0x40032921


def run_agent(site, args, env_extra=None, timeout=60):
    return subprocess.run([corv_e2e.AGENT] + args, env=site.env(env_extra), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.site = corv_e2e.AgentSite()

    def tearDown(self):
        self.site.stop()

    def test_first_argument_other_than_s(self):
        for arg in ["-S", "s", "-s ", " -s", "-ss", "", "--s", "-x"]:
            with self.subTest(arg=arg):
                r = run_agent(self.site, [arg, "-s"])
                self.assertEqual(255, r.returncode)
                self.assertEqual(b"", r.stdout)
                self.assertEqual("", self.site.log_text())

    def test_s_without_service_manager(self):
        r = run_agent(self.site, ["-s", "ignored", "args"])
        self.assertEqual(255, r.returncode, r.stderr)
        self.assertEqual(b"Run agent windows service failed.\n", r.stdout)
        self.assertIn("StartServiceCtrlDispatcher failed, errorno[", self.site.log_text())

    def test_missing_manifest_fails_start_up(self):
        os.unlink(os.path.join(self.site.root, "conf", "pluginmgr.xml"))
        r = run_agent(self.site, [])
        self.assertEqual(ERR_INTERNAL & 0xFF, r.returncode, r.stderr)
        log = self.site.log_text()
        self.assertIn("Init task pool failed.", log)
        self.assertIn("Get last modify time failed, file pluginmgr.xml.", log)


class ConsoleMode(unittest.TestCase):
    def test_serves_until_sigterm(self):
        site = corv_e2e.AgentSite().start()
        try:
            time.sleep(1.5)  # the main thread's exit-flag polls see nothing
            self.assertIsNone(site.agent.poll())
            site.agent.send_signal(signal.SIGTERM)
            self.assertEqual(-signal.SIGTERM, site.agent.wait(timeout=30))
        finally:
            site.stop()


class ServiceLife(unittest.TestCase):
    def setUp(self):
        self.site = corv_e2e.AgentSite()
        self.sockdir = tempfile.mkdtemp(prefix="corv-notify-")
        self.sockpath = os.path.join(self.sockdir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.sockpath)
        self.sock.settimeout(60)

    def tearDown(self):
        self.sock.close()
        os.unlink(self.sockpath)
        os.rmdir(self.sockdir)
        self.site.stop()

    def receive(self):
        data = self.sock.recv(4096).decode()
        return data.split("\n")

    def test_ready_then_sigterm_stops(self):
        proc = subprocess.Popen([corv_e2e.AGENT, "-s"], env=self.site.env({"NOTIFY_SOCKET": self.sockpath}),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertIn("READY=1", self.receive())
            self.assertIsNone(proc.poll())
            proc.send_signal(signal.SIGTERM)
            self.assertIn("STOPPING=1", self.receive())
            self.assertEqual(0, proc.wait(timeout=30))
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()


if __name__ == "__main__":
    unittest.main(verbosity=2)
