"""What the README tells an operator, tried on a real agent behind a real nginx: the lock-out keyed on the address
the front end reports, the request size limits and who answers them, the error codes a client sees, a
manifest entry that stops the start-up, an agent that prints nothing on its console but writes its log, and which
copies of the agent's key stay in its memory after requests."""
import json
import os
import re
import signal
import subprocess
import time
import unittest

import corv_e2e

ERR_AUTH_FAILED = "1073948972"   # 0x4003292C
ERR_IP_LOCKED = "1073948966"     # 0x40032926
ERR_INTERNAL = 0x40032921
AGENT_BODY_LIMIT = 204800
NGINX_BODY_LIMIT = 1024 * 1024


def fastcgi(site, remote_addr, key, body=b"{}", path="/agent/echo/direct"):
    """One request straight to the agent's FastCGI port, as any local process can send it, naming the client
    address it likes. Returns (HTTP status, body)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "REQUEST_METHOD": "POST", "REQUEST_URI": path,
           "SCRIPT_NAME": path, "SERVER_NAME": "localhost", "SERVER_PORT": "443", "SERVER_PROTOCOL": "HTTP/1.1",
           "GATEWAY_INTERFACE": "CGI/1.1", "CONTENT_TYPE": "application/json", "CONTENT_LENGTH": str(len(body)),
           "REMOTE_ADDR": remote_addr, "HTTP_X_AUTH_USER": corv_e2e.USER, "HTTP_X_AUTH_KEY": key}
    r = subprocess.run(["cgi-fcgi", "-bind", "-connect", "127.0.0.1:%d" % site.agent_port], env=env, input=body,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    head, _, payload = r.stdout.partition(b"\r\n\r\n")
    status = 0
    for line in head.decode(errors="replace").split("\r\n"):
        if line.lower().startswith("status:"):
            status = int(line.split()[1])
    return status, payload


def error_code(reply):
    return json.loads(reply.body.decode())["errorCode"]


class LockOut(unittest.TestCase):
    def setUp(self):
        self.site = corv_e2e.AgentSite().start()

    def tearDown(self):
        self.site.stop()

    def test_three_bad_requests_through_nginx_lock_out_every_client_behind_it(self):
        for _ in range(3):
            r = self.site.request("/agent/echo/x", body=b"{}", key="wrong")
            self.assertEqual((401, ERR_AUTH_FAILED), (r.status, error_code(r)))
        # nginx on loopback reports 127.0.0.1 for every client: the right key is refused now, for everyone.
        r = self.site.request("/agent/echo/x", body=b"{}")
        self.assertEqual((401, ERR_IP_LOCKED), (r.status, error_code(r)))

    def test_the_lock_out_lives_in_the_agents_memory_and_ends_with_a_restart(self):
        for _ in range(3):
            self.site.request("/agent/echo/x", body=b"{}", key="wrong")
        r = self.site.request("/agent/echo/x", body=b"{}")
        self.assertEqual((401, ERR_IP_LOCKED), (r.status, error_code(r)))
        self.site.restart_agent()
        self.assertEqual(200, self.site.request("/agent/echo/x", body=b"{}").status)

    def test_a_local_fastcgi_client_names_any_address(self):
        # Guesses that name a new address each time are never locked out.
        for i in range(6):
            self.assertEqual(401, fastcgi(self.site, "198.51.100.%d" % (i + 1), "wrong")[0])
        status, body = fastcgi(self.site, "198.51.100.99", self.site.password)
        self.assertEqual(200, status, body)
        # Three guesses that name nginx's address lock out every client behind nginx.
        self.assertEqual(200, self.site.request("/agent/echo/x", body=b"{}").status)
        for _ in range(3):
            self.assertEqual(401, fastcgi(self.site, "127.0.0.1", "wrong")[0])
        r = self.site.request("/agent/echo/x", body=b"{}")
        self.assertEqual((401, ERR_IP_LOCKED), (r.status, error_code(r)))


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = corv_e2e.AgentSite().start()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def test_request_size_limits_and_who_answers_them(self):
        def body_of(size):
            head, tail = b'{"pad":"', b'"}'
            return head + b"x" * (size - len(head) - len(tail)) + tail

        # (body size, status, who answers: the agent's JSON error or nginx's own page)
        cases = [(AGENT_BODY_LIMIT, 200, None), (AGENT_BODY_LIMIT + 1, 406, "-1"),
                 (NGINX_BODY_LIMIT, 406, "-1"), (NGINX_BODY_LIMIT + 1, 413, "nginx")]
        for size, status, answer in cases:
            with self.subTest(size=size):
                r = self.site.request("/agent/echo/x", body=body_of(size))
                self.assertEqual(status, r.status, r.body[:200])
                if answer == "nginx":
                    self.assertIn(b"413 Request Entity Too Large", r.body)
                elif answer is not None:
                    self.assertEqual(answer, error_code(r))
        # None of them counts against the lock-out.
        self.assertEqual(200, self.site.request("/agent/echo/x", body=b"{}").status)


def key_copies(pid, key):
    """Every place in the process's memory that holds key, with the 20 bytes before it."""
    found = []
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+)", line)
            if "r" not in m.group(3) or "[vvar]" in line or "[vsyscall]" in line:
                continue
            start, end = int(m.group(1), 16), int(m.group(2), 16)
            if end - start > 1 << 30:  # the sanitizers' shadow memory
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except OSError:
                continue
            at = data.find(key)
            while at >= 0:
                found.append(data[max(0, at - 20):at])
                at = data.find(key, at + 1)
    return found


class KeyInMemory(unittest.TestCase):
    def test_after_requests_only_the_fastcgi_librarys_raw_records_hold_the_key(self):
        # The agent wipes its own copies (the request it read, the header it checked) and the key in the
        # library's parameter table; the library's input buffers keep the raw parameter record, in which the
        # key follows its name and the two length bytes, until the memory is reused.
        site = corv_e2e.AgentSite().start()
        try:
            for _ in range(5):
                self.assertEqual(200, site.request("/agent/echo", b"{}").status)
            try:
                copies = key_copies(site.agent.pid, site.password.encode())
            except PermissionError:
                self.skipTest("the agent's memory cannot be read here")
        finally:
            site.stop()
        # A raw record is the key right after its parameter's name. Once the library's buffer is freed, the memory
        # before the key may be reused (seen under ThreadSanitizer: the first 14 of those 20 bytes zeroed); what is
        # left of the name still stands right before the key. Any other copy (a string the agent kept) has no part of
        # that name before it.
        raw = b"\x0f" + bytes([len(site.password)]) + b"HTTP_X_AUTH_KEY"
        others = [before for before in copies if not before.endswith(raw[-len(b"_KEY"):])]
        self.assertEqual([], others)


class StartUpAndConsole(unittest.TestCase):
    def test_manifest_entry_lacking_an_attribute_stops_the_start_up_and_says_why(self):
        cases = [
            ("no lazyload", '<Plugin name="echo" version="1.0" service="echo"/>',
             "No attribute 'name', 'version', 'service' or 'lazyload' in plugin's config."),
            ("empty version", '<Plugin name="echo" version="" service="echo" lazyload="1"/>',
             "No attribute 'name', 'version', 'service' or 'lazyload' in plugin's config."),
            ("not XML", '<Plugin name="echo"', "Invalid config file 'pluginmgr.xml'"),
        ]
        for name, entry, logged in cases:
            with self.subTest(case=name):
                site = corv_e2e.AgentSite()
                try:
                    with open(os.path.join(site.root, "conf", "pluginmgr.xml"), "w") as f:
                        f.write("<Config><PluginList>%s</PluginList></Config>\n" % entry)
                    r = subprocess.run([corv_e2e.AGENT], env=site.env(), stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=120)
                    self.assertEqual(ERR_INTERNAL & 0xFF, r.returncode)
                    self.assertEqual(b"", r.stdout)
                    err = r.stderr.decode(errors="replace")
                    log = site.log_text()
                    for text in (log, err):
                        self.assertIn(logged, text)
                        self.assertIn("Init task pool failed.", text)
                    self.assertIn("corvagent: start-up failed, exit code %d; the log is " % (ERR_INTERNAL & 0xFF), err)
                finally:
                    site.stop()

    def test_console_agent_prints_nothing_and_writes_its_log(self):
        site = corv_e2e.AgentSite()
        agent = subprocess.Popen([corv_e2e.AGENT], env=site.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(corv_e2e.wait_until(
                lambda: agent.poll() is not None or fastcgi(site, "127.0.0.1", site.password)[0] == 200, 60, 0.1))
            self.assertEqual(401, fastcgi(site, "127.0.0.1", "wrong")[0])
            self.assertEqual(406, fastcgi(site, "127.0.0.1", site.password, body=b"not json")[0])
            time.sleep(1)
            agent.send_signal(signal.SIGTERM)
            out, err = agent.communicate(timeout=60)
            self.assertEqual((b"", b""), (out, err))
            log = site.log_text()
            self.assertIn("Installation root is %s." % site.root, log)
            self.assertIn("Authenticate failed!", log)
            self.assertNotIn("[DEBUG]", log)
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.communicate()
            site.stop()


if __name__ == "__main__":
    corv_e2e.main()
