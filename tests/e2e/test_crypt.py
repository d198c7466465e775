"""corvagent and its key store: created on an empty installation, shared with the other programs, and a
start-up that stops when no copy of the key store can be read."""
import os
import stat
import subprocess
import unittest

import corv_e2e

PROBE = os.path.join(corv_e2e.BUILD, "tests", "crypt_probe")


def store_paths(root):
    return (os.path.join(root, "conf", "vlt_store.txt"),
            os.path.join(root, "bin", "nginx", "conf", "vlt_store_bak.txt"))


def probe(root, *args):
    r = subprocess.run([PROBE, root] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return r.returncode, r.stdout.decode().strip()


class KeyStore(unittest.TestCase):
    def test_empty_installation_gets_a_key_store_and_serves(self):
        site = corv_e2e.AgentSite()
        try:
            for path in store_paths(site.root):
                self.assertFalse(os.path.exists(path))
            site.start()
            self.assertEqual(200, site.request("/agent/echo/ping", body=b"{}").status)
            for path in store_paths(site.root):
                self.assertGreater(os.path.getsize(path), 0, path)
                self.assertEqual(0o600, stat.S_IMODE(os.stat(path).st_mode), path)
            # The store the agent made serves the other programs of the installation.
            code, cipher = probe(site.root, "enc", "stored by a tool")
            self.assertEqual(0, code)
            self.assertEqual((0, "stored by a tool"), probe(site.root, "dec", cipher))
        finally:
            site.stop()

    def test_restart_keeps_the_store(self):
        site = corv_e2e.AgentSite()
        try:
            code, cipher = probe(site.root, "enc", "before the agent")
            self.assertEqual(0, code)
            master, _ = store_paths(site.root)
            with open(master, "rb") as f:
                root_key_record = f.read(256)
            site.start()
            self.assertEqual(200, site.request("/agent/echo/ping", body=b"{}").status)
            with open(master, "rb") as f:
                self.assertEqual(root_key_record, f.read(256))
            self.assertEqual((0, "before the agent"), probe(site.root, "dec", cipher))
        finally:
            site.stop()

    def test_both_copies_damaged_stops_start_up(self):
        site = corv_e2e.AgentSite()
        try:
            self.assertEqual(0, probe(site.root, "enc", "x")[0])
            for path in store_paths(site.root):
                with open(path, "r+b") as f:
                    f.write(b"\x5a" * 512)
            r = subprocess.run([corv_e2e.AGENT], env=site.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=120)
            self.assertEqual(255, r.returncode, r.stderr)
            log = site.log_text()
            self.assertIn("Init VLT failed.", log)
            self.assertIn("VLT initialize failed.", log)
        finally:
            site.stop()


if __name__ == "__main__":
    corv_e2e.main()
