"""scripts/deps.sh against a stand-in package manager and service manager (the seam: this host's packages are
installed already and its services are not the test's to change): it starts no service while it installs,
leaves enabled at boot no unit that was not enabled before it ran, keeps the units an administrator enabled,
and says that it needs root or sudo."""
import os
import shutil
import subprocess
import tempfile
import unittest

import corv_e2e

DEPS_SH = os.path.join(corv_e2e.SRC, "scripts", "deps.sh")

FAKES = {
    # Installed unless named in $STATE/missing.
    "dpkg-query": r'''#!/bin/sh
pkg=$(eval echo \$$#)
grep -qx "$pkg" "$STATE/missing" 2>/dev/null && exit 1
printf 'install ok installed'
''',
    # Records its calls; "install" notes whether the no-start policy was in place and enables what the
    # packages would enable.
    "apt-get": r'''#!/bin/sh
echo "apt-get $*" >> "$STATE/calls"
case " $* " in
  *" install "*)
    if [ "$(cat "$CORV_POLICY_RC_D" 2>/dev/null)" = "$(printf '#!/bin/sh\nexit 101')" ] && [ -x "$CORV_POLICY_RC_D" ]; then
      echo "policy in place" >> "$STATE/calls"
    fi
    for u in $(cat "$STATE/enables" 2>/dev/null); do touch "$STATE/enabled-$u"; done ;;
esac
''',
    "systemctl": r'''#!/bin/sh
case "$1" in
  is-enabled) if [ -e "$STATE/enabled-$2" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  disable) echo "systemctl $*" >> "$STATE/calls"; rm -f "$STATE/enabled-$3" ;;
  *) echo "systemctl $*" >> "$STATE/calls"; exit 1 ;;
esac
''',
    "sudo": '#!/bin/sh\nexec "$@"\n',
}
# What deps.sh runs besides the fakes.
TOOLS = ["bash", "cat", "chmod", "grep", "id", "rm", "tee", "touch"]


class DepsScript(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corv-deps-")
        os.chmod(self.tmp, 0o755)
        self.bin = os.path.join(self.tmp, "bin")
        self.state = os.path.join(self.tmp, "state")
        os.mkdir(self.bin)
        os.mkdir(self.state)
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        self.policy = os.path.join(self.tmp, "policy-rc.d")
        # The script runs from a copy here: the checkout may lie where other users cannot enter (a 0700
        # folder), and one case runs it as an unprivileged user.
        self.deps_sh = os.path.join(self.tmp, "deps.sh")
        shutil.copy(DEPS_SH, self.deps_sh)
        os.chmod(self.deps_sh, 0o755)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def fakes(self, names):
        for name in names:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(FAKES[name])
            os.chmod(path, 0o755)

    def deps(self, missing, enabled_before, enables, as_user=None):
        with open(os.path.join(self.state, "missing"), "w") as f:
            f.write("".join(p + "\n" for p in missing))
        with open(os.path.join(self.state, "enables"), "w") as f:
            f.write(" ".join(enables))
        for u in enabled_before:
            open(os.path.join(self.state, "enabled-" + u), "w").close()
        env = {"PATH": self.bin, "STATE": self.state, "CORV_POLICY_RC_D": self.policy}
        cmd = [os.path.join(self.bin, "bash"), self.deps_sh]
        if as_user:
            cmd = [shutil.which("setpriv"), "--reuid=" + as_user, "--regid=nogroup", "--clear-groups"] + cmd
        os.chmod(self.state, 0o777)
        r = subprocess.run(cmd, env=env, cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        calls_path = os.path.join(self.state, "calls")
        calls = []
        if os.path.exists(calls_path):
            with open(calls_path) as f:
                calls = f.read().splitlines()
        enabled = sorted(n[len("enabled-"):] for n in os.listdir(self.state) if n.startswith("enabled-"))
        return r, calls, enabled

    def test_services_enabled_by_the_install_are_disabled_again_and_others_kept(self):
        self.fakes(["dpkg-query", "apt-get", "systemctl", "sudo"])
        # (case, missing packages, units enabled before, units the install enables, units enabled after,
        #  units disabled again)
        cases = [
            ("nothing missing", [], [], ["nginx.service"], [], []),
            ("fresh host", ["snmptrapd", "nginx"], [], ["nginx.service", "snmpd.service"], [],
             ["nginx.service", "snmpd.service"]),
            ("snmpd enabled by the administrator", ["snmptrapd", "nginx"], ["snmpd.service"],
             ["nginx.service", "snmpd.service"], ["snmpd.service"], ["nginx.service"]),
            ("nginx enabled already", ["curl"], ["nginx.service"], [], ["nginx.service"], []),
        ]
        for name, missing, before, enables, after, disabled in cases:
            with self.subTest(case=name):
                for n in os.listdir(self.state):
                    os.unlink(os.path.join(self.state, n))
                r, calls, enabled = self.deps(missing, before, enables)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual(after, enabled)
                self.assertEqual(["systemctl disable --quiet " + u for u in disabled],
                                 [c for c in calls if c.startswith("systemctl")])
                if missing:
                    self.assertIn("apt-get install -y -qq --no-install-recommends " + " ".join(missing), calls)
                    self.assertIn("policy in place", calls)
                    self.assertIn("Installing: " + " ".join(missing), r.stdout.decode())
                else:
                    self.assertEqual([], calls)
                    self.assertEqual(b"", r.stdout)
                if disabled:
                    self.assertIn("they were not enabled before): " + " ".join(disabled), r.stdout.decode())
                else:
                    self.assertNotIn("Disabled", r.stdout.decode())
                # The no-start policy is gone again.
                self.assertFalse(os.path.exists(self.policy))

    def test_needs_root_or_sudo_to_install(self):
        if os.geteuid() != 0 and shutil.which("sudo"):
            self.skipTest("the user's own sudo would be asked")
        self.fakes(["dpkg-query", "apt-get", "systemctl"])  # no sudo
        # (case, missing packages, exit code, what it says)
        cases = [("nothing to install", [], 0, ""),
                 ("packages missing", ["nginx"], 1, "which needs root: run it as root, or as a user who may use "
                                                    "sudo.")]
        for name, missing, rc, says in cases:
            with self.subTest(case=name):
                r, calls, _ = self.deps(missing, [], [], as_user="nobody" if os.geteuid() == 0 else None)
                self.assertEqual(rc, r.returncode, r.stderr)
                self.assertIn(says, r.stderr.decode())
                self.assertEqual([], calls)


if __name__ == "__main__":
    corv_e2e.main()
