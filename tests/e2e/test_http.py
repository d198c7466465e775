"""Requests through a real nginx over HTTPS into a real corvagent and its test plug-ins."""
import concurrent.futures
import json
import os
import unittest

import corv_e2e

ERR_PLUGIN_NOT_FOUND = "1073948969"  # 0x40032929
ERR_SYSTEM_BUSY = "1073948982"       # 0x40032936
ERR_INTERNAL = "1073948961"          # 0x40032921


def sanitizer_report(site):
    path = os.path.join(site.tmp, "agent.stderr")
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        text = f.read()
    markers = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "ERROR: LeakSanitizer")
    return text if any(m in text for m in markers) else ""


def end_site(site):
    """Stops a site shared by a class's tests; fails when its agent had ended or its
    sanitizer reported."""
    alive = site.agent.poll() is None
    report = sanitizer_report(site)
    site.stop()
    assert alive, "the agent ended during the tests"
    assert not report, report


class AgentThroughNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = corv_e2e.AgentSite(workers=30).start()

    @classmethod
    def tearDownClass(cls):
        end_site(cls.site)

    def test_echo_exact_json(self):
        r = self.site.request("/agent/echo/some/path?b=2&a=x%20y", body=b'{"k":[1,"two",{"n":null}]}')
        self.assertEqual(200, r.status, r.body)
        self.assertEqual(b'{"echo":{"k":[1,"two",{"n":null}]},"query":{"a":"x y","b":"2"},"url":"/echo/some/path"}',
                         r.body.rstrip(b"\n"))
        self.assertIn("application/json", r.headers.get("content-type", ""))

    def test_path_is_lower_cased(self):
        r = self.site.request("/agent/ECHO/Mixed", body=b"[]")
        self.assertEqual(200, r.status, r.body)
        self.assertEqual("/echo/mixed", r.json()["url"])

    def test_wrong_key_401(self):
        r = self.site.request("/agent/echo/x", body=b"{}", key="wrong-key")
        self.assertEqual(401, r.status)
        # A good request afterwards clears the address's failure count.
        self.assertEqual(200, self.site.request("/agent/echo/x", body=b"{}").status)

    def test_bad_body_406(self):
        cases = [b"not json", b"42", b'"text"', b'{"open": ']
        for body in cases:
            with self.subTest(body=body):
                r = self.site.request("/agent/echo/x", body=body)
                self.assertEqual(406, r.status, r.body)
                self.assertEqual("-1", r.json()["errorCode"])

    def test_no_usable_plugin_406(self):
        for path in ("/agent/nosuchservice/x", "/agent/", "/agent/Echo2"):
            with self.subTest(path=path):
                r = self.site.request(path, body=b"{}")
                self.assertEqual(406, r.status, r.body)
                self.assertEqual({"errorCode": ERR_PLUGIN_NOT_FOUND, "errorMessage": None}, r.json())

    def test_plugin_error_codes(self):
        cases = [
            ("/agent/fail/x?code=1073948957", "1073948957"),  # code set, -1 returned: the code stays
            ("/agent/fail/x?code=-7", "-7"),
            ("/agent/nonzero/x", "5"),  # only a result: it becomes the code
            ("/agent/throw/x", ERR_INTERNAL),  # an exception is caught on the worker
        ]
        for path, code in cases:
            with self.subTest(path=path):
                r = self.site.request(path, body=b"{}")
                self.assertEqual(406, r.status, r.body)
                self.assertEqual(code, r.json()["errorCode"])
        # The worker that caught the exception lives on.
        self.assertEqual(200, self.site.request("/agent/echo/after", body=b"{}").status)

    def test_http_500_passed_through(self):
        r = self.site.request("/agent/http500/x", body=b"{}")
        self.assertEqual(500, r.status, r.body)
        self.assertEqual({"errorCode": ERR_INTERNAL, "errorMessage": {"reason": "plug-in failure"}}, r.json())

    def test_attachment_identical(self):
        payload = os.urandom(100000) + bytes(range(256)) * 40
        path = os.path.join(self.site.tmp, "payload.bin")
        with open(path, "wb") as f:
            f.write(payload)
        r = self.site.request("/agent/attach/x", body=json.dumps({"path": path}).encode())
        self.assertEqual(200, r.status)
        self.assertEqual(payload, r.body)
        self.assertIn("payload.bin", r.headers.get("content-disposition", ""))

    def test_attachment_missing_file(self):
        r = self.site.request("/agent/attach/x", body=json.dumps({"path": "/nonexistent/file"}).encode())
        self.assertEqual(406, r.status)

    def test_parallel_sleeping_requests_finish_together(self):
        n = 20
        # Each request sleeps until the plug-in has had all n at once (5 minutes at most), which only workers that
        # run them in parallel reach; how long they take to arrive on a busy machine does not matter. They arrive
        # at the pace of the intake's password checks, one after another: seconds each under ThreadSanitizer on a
        # busy host.
        with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
            futures = [pool.submit(self.site.request, "/agent/sleep/x?ms=300000&until=%d" % n, b"{}", timeout=400)
                       for _ in range(n)]
            replies = [f.result() for f in futures]
        for r in replies:
            self.assertEqual(200, r.status, r.body)
            self.assertGreaterEqual(r.json()["maxActive"], n)

    def test_shadow_copy_paths_one_at_a_time(self):
        paths = ["/agent/app/action/freeze", "/agent/app/action/unfreeze", "/agent/app/action/endbackup",
                 "/agent/App/Action/Freeze"]
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(paths)) as pool:
            replies = list(pool.map(lambda p: self.site.request(p, b"{}"), paths))
        for r in replies:
            self.assertEqual(200, r.status, r.body)
            self.assertEqual(1, r.json()["maxActive"])
        # Each takes 300 ms in the plug-in; run one after the other the last one
        # ends no sooner than 4 x 300 ms after the first started.
        self.assertGreaterEqual(max(r.elapsed for r in replies), 1.2)
        # The same path with a trailing "/" is an ordinary request.
        self.assertEqual("/app/action/freeze/", self.site.request("/agent/app/action/freeze/", b"{}").json()["url"])


class OneWorker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = corv_e2e.AgentSite(workers=1).start()

    @classmethod
    def tearDownClass(cls):
        report = sanitizer_report(cls.site)
        cls.site.stop()
        assert not report, report

    def test_second_request_gets_busy_after_three_seconds(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            first = pool.submit(self.site.request, "/agent/sleep/x?ms=12000", b"{}")
            # Wait (bounded) until the worker has taken the first request.
            corv_e2e.wait_until(lambda: "Get service sleep." in self.site.log_text(), 30)
            second = self.site.request("/agent/echo/x", body=b"{}")
            self.assertEqual(406, second.status, second.body)
            self.assertEqual(ERR_SYSTEM_BUSY, second.json()["errorCode"])
            # 30 pauses of 100 ms; the upper bound only has to stay below the first
            # request's 12 s.
            self.assertGreaterEqual(second.elapsed, 2.9)
            self.assertLess(second.elapsed, 10)
            self.assertEqual(200, first.result().status)


if __name__ == "__main__":
    corv_e2e.main()
