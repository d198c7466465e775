"""Hostile local peers on the agent's FastCGI port while nginx's requests go on being served.

Any local process can reach the FastCGI port. These peers talk to it directly: the
32 bytes whose parameter lengths used to make the FastCGI library abort the process,
connections that send nothing or stop in the middle, one that asks to be kept after
its answer, and 200 connections opened at once and held. Every request through nginx
is answered while they are held, and the agent is still running at the end.

Floods without credentials: failed requests that each name a new client address, or
an oversized one, leave the agent's memory where it was; thousands of connections
dropped to make room leave the log's earlier lines in place and are summed up in a
few lines that say how many were left out. The lock of a client that has logged in
(127.0.0.1 behind nginx) is still logged after a flood of other locks.
"""
import os
import re
import resource
import socket
import struct
import time
import unittest

import corv_e2e
from test_http import end_site

# BEGIN_REQUEST, then a PARAMS record whose one pair declares name and value lengths
# of 0x40000000.
OVERFLOWING = (b"\x01\x01\x00\x01\x00\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
               b"\x01\x04\x00\x01\x00\x08\x00\x00\xc0\x00\x00\x00\xc0\x00\x00\x00")


def record(rtype, content, request_id=1):
    return struct.pack(">BBHHBB", 1, rtype, request_id, len(content), 0, 0) + content


def pair_length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def name_value(name, value):
    return pair_length(len(name)) + pair_length(len(value)) + name + value


def request_bytes(keep=False):
    """A whole request of our own for the echo service, without credentials."""
    begin = record(1, struct.pack(">HB5x", 1, 1 if keep else 0))
    params = (name_value(b"REQUEST_METHOD", b"PUT") + name_value(b"REQUEST_URI", b"/agent/echo/raw") +
              name_value(b"CONTENT_LENGTH", b"2"))
    return begin + record(4, params) + record(4, b"") + record(5, b"{}") + record(5, b"")


def params_record(params):
    """PARAMS records for the pairs (each at most 65535 bytes of content), then the empty one."""
    block = b"".join(name_value(k, v) for k, v in params)
    out = b""
    while block:
        out += record(4, block[:65535])
        block = block[65535:]
    return out + record(4, b"")


def call_status(port, params, body=b""):
    """One request of our own over a new connection; the reply's Status, 0 without a reply."""
    params = params + [(b"CONTENT_LENGTH", str(len(body)).encode())]
    wire = record(1, struct.pack(">HB5x", 1, 0)) + params_record(params)
    wire += (record(5, body) if body else b"") + record(5, b"")
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(wire)
        reply = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
    m = re.search(rb"Status: (\d+)", reply)
    return int(m.group(1)) if m else 0


def failed_login(port, address, user=b"admin", key=b"wrong-key"):
    return call_status(port, [(b"REQUEST_METHOD", b"PUT"), (b"REQUEST_URI", b"/agent/echo/x"),
                              (b"REMOTE_ADDR", address), (b"HTTP_X_AUTH_USER", user), (b"HTTP_X_AUTH_KEY", key)])


def rss_kb(pid):
    return corv_e2e.proc_status_number(pid, "VmRSS")


def closed_by_agent(sock, timeout):
    """Reads until the agent closes the connection; True when it did within timeout."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def still_open(sock):
    """The agent has neither written to nor closed the connection."""
    sock.setblocking(False)
    try:
        sock.recv(1)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


# The time a peer has to deliver its request in the agent of HostilePeers where the build honours the test-only
# settings (else 10 s): longer than the requests answered meanwhile take on a busy host.
HOLD_MS = 600000


class HostilePeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = corv_e2e.AgentSite(workers=10, agent_env={"CORV_TEST_REQUEST_TIME_LIMIT_MS": str(HOLD_MS)}).start()

    @classmethod
    def tearDownClass(cls):
        end_site(cls.site)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.site.agent_port), timeout=10)
        self.addCleanup(sock.close)
        return sock

    def assert_served(self, count=5, within=120):
        for _ in range(count):
            r = self.site.request("/agent/echo/x", body=b'{"n":1}', timeout=within)
            self.assertEqual(200, r.status, r.body)

    def test_overflowing_parameter_lengths_do_not_end_the_agent(self):
        sock = self.connect()
        sock.sendall(OVERFLOWING)
        self.assertTrue(closed_by_agent(sock, 10))
        self.assertIsNone(self.site.agent.poll())
        self.assert_served()
        self.assertIn("a parameter declares 1073741824 name and 1073741824 value bytes", self.site.log_text())

    def test_requests_are_answered_while_peers_hold_connections(self):
        whole = request_bytes()
        held = []
        for part in (b"", whole[:11], whole[:40], whole[:-8]):
            sock = self.connect()
            if part:
                sock.sendall(part)
            held.append(sock)
        # Answered, then kept open by the peer although it asked to keep the connection.
        kept = self.connect()
        kept.sendall(request_bytes(keep=True))
        for _ in range(200):
            held.append(self.connect())
        # Each request through nginx is answered while the unfinished connections are all still held: the agent
        # ends them only at their time limit, so an intake that waited for them would answer only after it.
        for i in range(10):
            self.assert_served(count=1)
            self.assertEqual([], [n for n, sock in enumerate(held) if not still_open(sock)], "after answer %d" % i)
        # The agent closes the connection it answered.
        self.assertTrue(closed_by_agent(kept, 10))
        for sock in held:
            sock.close()
        self.assert_served()
        self.assertNotIn("from unknown", self.site.log_text())


# The log rotates at this size in the flood tests (5 rotated files are kept), and
# the limit of peers' log lines starts a new interval every second.
ROTATE_BYTES = 32768
LIMIT_MS = 1000
# Lines of a kind the limiter writes per interval, and the connections the agent holds.
BURST = 10
HELD = 256
SUMMARY = re.compile(r"(\d+) similar lines left out in \d+ s \(([^)]*)\)\.")


needs_short_log_limits = corv_e2e.needs_test_settings(
    "the short log-limit interval and early rotation (CORV_TEST_LOG_LIMIT_MS, CORV_TEST_LOG_ROTATE_BYTES)")


class UnauthenticatedFloods:
    """An agent whose log limit and rotation are short; each flood a class of its own, which CTest runs apart."""

    @classmethod
    def setUpClass(cls):
        env = {"CORV_TEST_LOG_LIMIT_MS": str(LIMIT_MS), "CORV_TEST_LOG_ROTATE_BYTES": str(ROTATE_BYTES)}
        # Under AddressSanitizer freed memory waits in a quarantine before it is used
        # again: a small one lets the agent's memory settle within the warm-up.
        asan = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
        env["ASAN_OPTIONS"] = ":".join(asan + ["quarantine_size_mb=8"])
        cls.site = corv_e2e.AgentSite(workers=4, agent_env=env).start()

    @classmethod
    def tearDownClass(cls):
        end_site(cls.site)

    def log_files(self):
        """The log and its rotated files, oldest first."""
        base = os.path.join(self.site.root, "log", "corvagent.log")
        texts = []
        for path in ["%s.%d" % (base, i) for i in range(5, 0, -1)] + [base]:
            try:
                with open(path, errors="replace") as f:
                    texts.append(f.read())
            except FileNotFoundError:
                pass
        return "".join(texts)


@needs_short_log_limits
class FailedRequestFlood(UnauthenticatedFloods, unittest.TestCase):
    def test_failed_requests_with_new_and_oversized_addresses_leave_memory_flat(self):
        port = self.site.agent_port
        pid = self.site.agent.pid
        serial = [0]

        def flood(count):
            for _ in range(count):
                i = serial[0]
                serial[0] += 1
                new = b"10.%d.%d.%d" % (100 + i // 65536, i // 256 % 256, i % 256)
                oversized = ((b"%d." % i) * 60000)[:60000]
                self.assertEqual(401, failed_login(port, oversized))
                # A new address costs a password check (up to seconds under ThreadSanitizer on a busy host), and
                # what its entry in the lock table holds is far below the bound below: one in a hundred shows
                # that its path keeps nothing big either. An address kept whole in the table shows through the
                # oversized ones, every one of them; that the table holds at most kLockTableMax addresses, which
                # no flood of this size reaches, AuthenticationTest.FullTablePushesOutTheOldestAddress shows.
                if i % 100 == 0:
                    self.assertEqual(401, failed_login(port, new))
            self.assertIsNone(self.site.agent.poll())

        flood(400)  # warm-up: buffers, caches and the sanitizer's quarantine fill up
        before = rss_kb(pid)
        flood(2000)
        after = rss_kb(pid)
        # Kept, each oversized address held 60 kB: 2000 of them more than 110 MB.
        self.assertLess(after - before, 40 * 1024, "RSS %d kB -> %d kB" % (before, after))
        self.assertEqual(200, self.site.request("/agent/echo/x", body=b"{}").status)



@needs_short_log_limits
class ConnectionFlood(UnauthenticatedFloods, unittest.TestCase):
    def test_connection_flood_leaves_the_log_history(self):
        port = self.site.agent_port
        # Earlier lines: the start-up's, and the failed login of a user named for this test.
        marker = b"history-marker-%d" % os.getpid()
        self.assertEqual(401, failed_login(port, b"10.201.0.1", user=marker))
        self.assertTrue(corv_e2e.wait_until(lambda: marker.decode() in self.site.log_text(), 10))
        startup = "Installation root is %s." % self.site.root

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        flood = min(2000, want - 200)
        self.assertGreater(flood, 2 * HELD)
        socks = []
        try:
            started = time.monotonic()
            for _ in range(flood):
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            # Each connection beyond what the agent holds drops the one that has been
            # reading longest: every drop is either written or counted in a summary.
            dropped = flood - HELD
            kind = "connection dropped to make room"

            def accounted():
                text = self.log_files()
                written = text.count(" to make room: ")
                left_out = sum(int(n) for n, k in SUMMARY.findall(text) if k == kind)
                return written, left_out

            corv_e2e.wait_until(lambda: sum(accounted()) >= dropped, 60)
            elapsed = time.monotonic() - started
            text = self.log_files()
            # (not assertIn: its message would hold the whole log)
            self.assertTrue(marker.decode() in text, "the flood pushed the earlier lines out of the log")
            self.assertTrue(startup in text, "the flood pushed the start-up lines out of the log")
            written, left_out = accounted()
            self.assertEqual(dropped, written + left_out)
            self.assertLessEqual(written, BURST * (int(elapsed * 1000 / LIMIT_MS) + 2))
        finally:
            for sock in socks:
                sock.close()
        self.assertIsNone(self.site.agent.poll())


LOCK_LIMIT_MS = 600000


class KnownClientLockAfterAFlood(unittest.TestCase):
    """The lock of a client that has logged in is logged, whatever a flood of other locks used up."""

    @classmethod
    def setUpClass(cls):
        # Its start logs in through nginx: 127.0.0.1 is a known client from then on. A build that honours the
        # test-only settings takes an interval of ten minutes for the limit (a minute in any other).
        cls.site = corv_e2e.AgentSite(workers=2, agent_env={"CORV_TEST_LOG_LIMIT_MS": str(LOCK_LIMIT_MS)}).start()

    @classmethod
    def tearDownClass(cls):
        end_site(cls.site)

    def test_lock_of_a_known_client_is_logged_after_a_flood(self):
        """As many locks of never-seen addresses as the limiter writes in its interval, then the known client's,
        then one more of the flood's. Each address fails twice first, which logs no lock, so that the lock lines
        then come one per failed login: the password checks' pace, which the host's load sets, decides how long
        the flood takes, and only the twelve locks need to fall within one interval (ten minutes where the build
        honours the test-only setting, else one: at load 190 under ThreadSanitizer twelve checks took more than a
        minute). That they did is read from the log: the flood's lock after the known client's is left out, which
        only a spent interval does."""
        port = self.site.agent_port
        flood = [b"10.202.0.%d" % i for i in range(BURST)]
        after = b"10.202.0.%d" % BURST
        for address in flood + [after]:
            for _ in range(2):
                self.assertEqual(401, failed_login(port, address))
        for _ in range(2):
            self.assertEqual(401, self.site.request("/agent/echo/x", body=b"{}", key="wrong-key").status)
        for address in flood:
            self.assertEqual(401, failed_login(port, address))
        self.assertEqual(401, self.site.request("/agent/echo/x", body=b"{}", key="wrong-key").status)
        self.assertEqual(401, failed_login(port, after))
        self.assertEqual(401, self.site.request("/agent/echo/x", body=b"{}").status)  # locked: the right key too
        line = "Failed trying times is over 3, 127.0.0.1 is locked."
        self.assertTrue(corv_e2e.wait_until(lambda: line in self.site.log_text(), 10), "the lock is not logged")
        text = self.site.log_text()
        self.assertEqual(1, text.count(line))
        # The flood's locks spent the interval's lines before the known client's: the flood's lock after it is
        # left out.
        written = [a.decode() for a in flood + [after] if "over 3, %s is locked." % a.decode() in text]
        self.assertEqual([a.decode() for a in flood], written,
                         "the flood's lock lines: the first %d written, the one after the known client's left out in "
                         "the same interval" % BURST)


if __name__ == "__main__":
    corv_e2e.main()
