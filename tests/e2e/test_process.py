"""The corvagent process: command line, service life under a notify socket, failed start-up."""
import os
import re
import resource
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


class WithNotifySocket(unittest.TestCase):
    """A site and a service manager's notify socket for each test."""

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
        # The same error lines on standard error.
        err = r.stderr.decode(errors="replace")
        self.assertIn("Init task pool failed.", err)
        self.assertIn("Get last modify time failed, file pluginmgr.xml.", err)


class StartUpMessages(unittest.TestCase):
    """A start-up that fails says which file and why, in the log and on standard error."""

    def setUp(self):
        self.site = corv_e2e.AgentSite()

    def tearDown(self):
        self.site.stop()

    def test_configuration_that_cannot_be_loaded(self):
        conf = os.path.join(self.site.root, "conf", "agent_cfg.xml")
        with open(conf, "rb") as f:
            good = f.read()

        def missing():
            os.unlink(conf)

        def folder():
            os.unlink(conf)
            os.mkdir(conf)

        def malformed():
            with open(conf, "wb") as f:
                f.write(good.replace(b"</Config>", b"</Conf>"))

        cases = [("missing", missing, "No such file or directory"),
                 ("a folder", folder, "Is a directory"),
                 ("malformed", malformed, "not well-formed XML (XML_ERROR_MISMATCHED_ELEMENT at line ")]
        log_file = os.path.join(self.site.root, "log", "corvagent.log")
        for label, make, reason in cases:
            with self.subTest(case=label):
                make()
                try:
                    r = run_agent(self.site, [])
                finally:
                    if os.path.isdir(conf):
                        os.rmdir(conf)
                    with open(conf, "wb") as f:
                        f.write(good)
                err = r.stderr.decode(errors="replace")
                said = "Cannot load the configuration file %s: %s" % (conf, reason)
                self.assertEqual(255, r.returncode, err)
                self.assertIn(said, err)
                self.assertIn("corvagent: start-up failed, exit code 255; the log is %s.\n" % log_file, err)
                self.assertIn(said, self.site.log_text())
                self.assertEqual(b"", r.stdout)


    def test_fastcgi_port_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", self.site.agent_port))
            taken.listen(1)
            r = run_agent(self.site, [])
        err = r.stderr.decode(errors="replace")
        said = "Listen on localhost:%d failed: Address already in use." % self.site.agent_port
        self.assertNotEqual(0, r.returncode, err)
        self.assertIn(said, err)
        self.assertIn("corvagent: start-up failed, exit code %d; the log is " % r.returncode, err)
        self.assertIn(said, self.site.log_text())


class ConsoleMode(unittest.TestCase):
    def test_serves_until_sigterm(self):
        site = corv_e2e.AgentSite().start()
        try:
            time.sleep(1.5)  # the main thread's exit-flag polls see nothing
            self.assertIsNone(site.agent.poll())
            site.agent.send_signal(signal.SIGTERM)
            self.assertEqual(-signal.SIGTERM, site.agent.wait(timeout=30))
            # A start-up that succeeded printed nothing.
            with open(os.path.join(site.tmp, "agent.stderr"), errors="replace") as f:
                self.assertEqual("", f.read())
        finally:
            site.stop()


class LogCannotBeWritten(unittest.TestCase):
    """A log file that cannot grow (a file-size limit, as a full disk) loses lines, says so
    once on standard error, and the agent keeps serving; when it can grow again the
    agent says so, and the log notes how many lines were lost."""

    def test_keeps_serving_and_tells(self):
        site = corv_e2e.AgentSite().start()
        try:
            pid = site.agent.pid
            log_file = os.path.join(site.root, "log", "corvagent.log")
            err_file = os.path.join(site.tmp, "agent.stderr")
            served = "Get service echo."
            unlimited = resource.prlimit(pid, resource.RLIMIT_FSIZE)
            resource.prlimit(pid, resource.RLIMIT_FSIZE, (os.path.getsize(log_file), unlimited[1]))
            logged = site.log_text().count(served)
            for i in range(5):
                r = site.request("/agent/echo/full/%d" % i, body=b"{}", timeout=10)
                self.assertEqual(200, r.status, r.body)
            self.assertEqual(logged, site.log_text().count(served))
            with open(err_file, errors="replace") as f:
                err = f.read()
            self.assertEqual(1, err.count("corvagent: cannot write the log file %s: File too large; "
                                          "log lines are lost until it can be written again.\n" % log_file), err)

            resource.prlimit(pid, resource.RLIMIT_FSIZE, unlimited)
            r = site.request("/agent/echo/again", body=b"{}", timeout=10)
            self.assertEqual(200, r.status, r.body)
            with open(err_file, errors="replace") as f:
                err = f.read()
            self.assertEqual(1, err.count("corvagent: cannot write the log file"), err)
            self.assertRegex(err, r"corvagent: the log file %s is written again; [1-9][0-9]* lines were lost\.\n"
                             % re.escape(log_file))
            log = site.log_text()
            self.assertRegex(log, r"[1-9][0-9]* log lines were lost while the log file could not be written\.")
            self.assertEqual(logged + 1, log.count(served))
        finally:
            site.stop()


class StopSignal(WithNotifySocket):
    """SIGTERM ends the agent at every moment of start-up, in console and service mode."""

    # Moments: a delay after the start, or the first log line holding a text (the
    # log just set up, before the intake; the task pool starting its workers, after
    # the intake's library and the key store were set up; start-up done).
    MOMENTS = [("at once", 0, None), ("after 5 ms", 0.005, None), ("after 15 ms", 0.015, None),
               ("after 30 ms", 0.03, None), ("after 60 ms", 0.06, None), ("after 120 ms", 0.12, None),
               ("log set up", None, "Installation root is"), ("workers starting", None, "Init task worker"),
               ("started", None, "The agent has started")]

    def log_lines(self):
        return len(self.site.log_text().splitlines())

    def signal_at(self, args, env_extra, delay, marker):
        """Starts the agent, signals it at the moment, returns its exit code."""
        lines_before = self.log_lines()
        proc = subprocess.Popen([corv_e2e.AGENT] + args, env=self.site.env(env_extra), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        try:
            if marker is None:
                time.sleep(delay)
            else:
                seen = corv_e2e.wait_until(
                    lambda: proc.poll() is not None or
                    any(marker in line for line in self.site.log_text().splitlines()[lines_before:]), 60, 0.001)
                self.assertTrue(seen and proc.poll() is None, "no log line with %r" % marker)
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=20)
            # A sanitizer's report (its own exit code) is shown with the failure.
            self.last_stderr = err.decode(errors="replace")
            return proc.returncode
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_console_mode(self):
        for label, delay, marker in self.MOMENTS:
            with self.subTest(moment=label):
                rc = self.signal_at([], None, delay, marker)
                self.assertEqual(-signal.SIGTERM, rc, self.last_stderr)

    def test_service_mode(self):
        for label, delay, marker in self.MOMENTS:
            with self.subTest(moment=label):
                rc = self.signal_at(["-s"], {"NOTIFY_SOCKET": self.sockpath}, delay, marker)
                # Killed by the signal during start-up; once started, the stop control
                # ends the service with 0.
                self.assertIn(rc, (-signal.SIGTERM, 0), self.last_stderr)
                if marker == "The agent has started":
                    self.assertEqual(0, rc, self.last_stderr)


class ServiceLife(WithNotifySocket):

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
    corv_e2e.main()
