"""Careless and broken plug-ins against a real corvagent behind a real nginx.

Whatever a plug-in throws, and wherever it marks its response, each request gets
its answer, the agent lives on and keeps serving, and a plug-in whose load fails
leaves no library mapped in the agent.
"""
import concurrent.futures
import os
import shutil
import unittest

import corv_e2e
from test_http import ERR_PLUGIN_NOT_FOUND, end_site

# Test plug-ins that throw from one operation each, by the service they serve.
THROWING = ["throw_query", "throw_setoption", "throw_initialize", "throw_inituninit", "throw_getname",
            "throw_getversion", "throw_gettype"]


def mapped(pid, name):
    """How many mappings of the process come from files whose name holds name."""
    with open("/proc/%d/maps" % pid) as f:
        return sum(1 for line in f if name in line)


class BrokenPlugins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        entries = corv_e2e.rest_entries() + [("tp_internal", "1.0", "internal", 1)]
        entries += [("tp_" + s, "1.0", s, 1) for s in THROWING]
        cls.site = corv_e2e.AgentSite(entries=entries)
        plugins = os.path.join(cls.site.root, "bin", "plugins")
        shutil.copy2(os.path.join(corv_e2e.TEST_PLUGINS, "tp_rest-1.0.so"), os.path.join(plugins, "tp_internal-1.0.so"))
        for s in THROWING:
            shutil.copy2(os.path.join(corv_e2e.TEST_PLUGINS, "tp_%s-1.0.so" % s), plugins)
        cls.site.start()

    @classmethod
    def tearDownClass(cls):
        end_site(cls.site)

    def assert_serving(self):
        self.assertIsNone(self.site.agent.poll(), "the agent ended")
        r = self.site.request("/agent/echo/alive", body=b"{}")
        self.assertEqual(200, r.status, r.body)

    def test_throwing_plugin_fails_its_requests_only(self):
        pid = self.site.agent.pid
        for service in THROWING:
            with self.subTest(service=service):
                for _ in range(3):
                    r = self.site.request("/agent/%s/x" % service, body=b"{}")
                    self.assertEqual(406, r.status, r.body)
                    self.assertEqual(ERR_PLUGIN_NOT_FOUND, r.json()["errorCode"])
                self.assert_serving()
        # Loads that threw closed their libraries again; only the one that also
        # refused Uninitialize stays, and plug-ins that loaded stay loaded.
        for service in ["throw_query", "throw_setoption", "throw_initialize"]:
            self.assertEqual(0, mapped(pid, "tp_%s-1.0.so" % service), service)
        self.assertGreater(mapped(pid, "tp_throw_getname-1.0.so"), 0)

    def test_answer_marked_internal_still_reaches_its_client(self):
        # More requests than the agent has slots: none may keep its slot. Each must be answered, however long a
        # busy machine takes: the request's own time limit is the suite's default.
        def one(i):
            return self.site.request("/agent/internal/%d" % i, body=b"{}")

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            replies = list(pool.map(one, range(120)))
        for i, r in enumerate(replies):
            self.assertEqual(200, r.status, (i, r.body))
            self.assertEqual("/internal/%d" % i, r.json()["url"])
        self.assert_serving()


if __name__ == "__main__":
    corv_e2e.main()
