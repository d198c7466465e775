"""Installation as a service: `cmake --install` into a temporary root, the root configured, then the installed
agent and nginx started exactly as their systemd units start them; the installed agent must serve needing
nothing of the build tree, and a second install must keep what the host made its own."""
import contextlib
import ctypes
import grp
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import corv_e2e
import corv_run
import lay_root

TEST_PLUGIN = os.path.join(corv_e2e.TEST_PLUGINS, "tp_rest-1.0.so")
STOP_LINE = "Stop signal received, the agent ends."


def install(prefix):
    subprocess.run(["cmake", "--install", corv_e2e.BUILD, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)


def nginx_workers_group():
    """The group an install by root gives nginx's logs folder (the workers' user's), or None when the install
    keeps it owner-only (not root, or no such group)."""
    if os.geteuid() != 0:
        return None
    try:
        return grp.getgrnam("www-data").gr_gid
    except KeyError:
        return None


def host_has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def policy_accepts(password):
    """True when the product's own password policy check accepts password: `corvcli encworkpass -` encrypts a
    key password only when the policy accepts it (on a scratch root of its own)."""
    scratch = tempfile.mkdtemp(prefix="corv-policy-")
    try:
        for sub in ("conf", "bin/nginx/conf", "log", "tmp"):
            os.makedirs(os.path.join(scratch, sub))
        with open(os.path.join(scratch, "conf", "agent_cfg.xml"), "w") as f:
            f.write("<Config/>\n")
        r = subprocess.run([os.path.join(corv_e2e.STAGE_BIN, "corvcli"), "encworkpass", "-"],
                           input=(password + "\n").encode(), env=dict(os.environ, CORV_ROOT=scratch),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        return r.returncode == 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def unit_commands(path):
    """The unit's ExecStart argument vector, its PIDFile, its Environment (a dict) and its UMask (an int)."""
    cmds = {"Environment": {}, "UMask": 0o022}
    with open(path) as f:
        for line in f:
            m = re.match(r"(ExecStart|PIDFile|Environment|UMask)=(.*)", line.strip())
            if not m:
                continue
            if m.group(1) == "Environment":
                for assignment in shlex.split(m.group(2)):
                    name, _, value = assignment.partition("=")
                    cmds["Environment"][name] = value
            elif m.group(1) == "PIDFile":
                cmds["PIDFile"] = m.group(2)
            elif m.group(1) == "UMask":
                cmds["UMask"] = int(m.group(2), 8)
            else:
                cmds[m.group(1)] = shlex.split(m.group(2))
    return cmds


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def readme_without_systemd(prefix):
    """The README's stop lines and removal line of its section without systemd, for the root prefix instead of
    /opt/corv."""
    section = read_text(os.path.join(corv_e2e.SRC, "README.md")).split("### Without systemd", 1)[1]
    blocks = re.findall(r"```sh\n(.*?)```", section.split("\n### ", 1)[0], re.S)
    stop = [b for b in blocks if "svc_halt.sh nginx" in b and "svc_halt.sh agent" in b]
    removal = [b for b in blocks if "/opt/corv/bin/svc_remove.sh" in b]
    if len(stop) != 1 or len(removal) != 1:
        raise AssertionError("the README's stop and removal blocks without systemd are not found")
    return stop[0].replace("/opt/corv", prefix), removal[0].replace("/opt/corv", prefix)


def removed_whole(real, named=None, links=()):
    """What svc_remove.sh says when it removes a root of its own at real, run by the path named (when that is not
    real), with the links that led to it."""
    where = real if named in (None, real) else "%s (the real path of %s)" % (real, named)
    return ("svc_remove.sh: removed %s: the installation's own folder, with all it held\n" % where +
            "".join("svc_remove.sh: removed the link %s that led to %s\n" % (link, real) for link in links))


def timed_shell(lines):
    """shell(lines) and the seconds it took."""
    began = time.monotonic()
    code, said = shell(lines)
    return code, said, time.monotonic() - began


# A bound that only a gross regression of svc_halt.sh and svc_remove.sh exceeds: each ends within its own bound
# (10 s for nginx, 30 s for the agent) by the clock; before they looked through /proc in one pass, beside 25 other
# nginx processes holding 1 000 files each they took many minutes.
STOP_SLACK = 20


def shell(lines):
    """lines run by bash as a root shell runs what is pasted into it (without CORV_ROOT)."""
    env = {k: v for k, v in os.environ.items() if k != "CORV_ROOT"}
    r = subprocess.run(["bash", "-c", lines], env=env, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def configure_as_operator(prefix, *args, env=None):
    """lay_root.py configure as an operator runs it: (exit code, standard output, standard error)."""
    r = subprocess.run([sys.executable, os.path.join(corv_e2e.SRC, "scripts", "lay_root.py"), "configure", prefix] +
                       [str(a) for a in args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def shown_password(text, label):
    """The password shown on the line that begins with label (None when there is none)."""
    m = re.search(r"(?m)^%s.*shown only now[^)]*\): (\S+)$" % re.escape(label), text)
    return m and m.group(1)


class Daemon:
    """A process that went to the background (not our child), known by its pid."""

    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return 0
        return 0 if state == "Z" else None

    def send_signal(self, sig):
        os.kill(self.pid, sig)

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def wait(self, timeout=30):
        if not corv_e2e.wait_until(lambda: self.poll() is not None, timeout, 0.05):
            raise subprocess.TimeoutExpired("nginx", timeout)
        return 0


def end_quietly(daemon):
    """SIGKILL to daemon, which may have ended meanwhile."""
    with contextlib.suppress(ProcessLookupError):
        daemon.kill()


def nginx_workers(master):
    """The pids of the worker processes of nginx's master process."""
    workers = []
    for name in os.listdir("/proc"):
        st = corv_run.proc_stat(int(name)) if name.isdigit() else None
        if st is not None and st[1] == master and st[0] != "Z" and \
                corv_run.read_bytes("/proc/%s/cmdline" % name).startswith(b"nginx: worker process"):
            workers.append(int(name))
    return workers


def nginx_crowd(test, count, files, folder):
    """count processes named nginx (not this installation's: as other roots' nginx, each a process of its own with
    no prefix on its command line) that hold files open below folder/bin/nginx/logs, files each; ended at the end
    of the test. Returns them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < files + 64:
        test.skipTest("open files are limited to %d here; the other nginx processes hold %d each" % (hard, files))
    wanted = files + 64 if hard == resource.RLIM_INFINITY else min(hard, max(soft, files + 64))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    test.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
    logs = os.path.join(folder, "bin", "nginx", "logs")
    os.makedirs(logs)
    program = os.path.join(folder, "nginx")
    shutil.copy2(shutil.which("sleep"), program)
    names = [os.path.join(logs, "f%d" % i) for i in range(files)]
    for name in names:
        open(name, "w").close()
    crowd = []
    for _ in range(count):
        fds = [os.open(name, os.O_RDONLY) for name in names]
        try:
            proc = subprocess.Popen([program, "3600"], pass_fds=fds)
        finally:
            for fd in fds:
                os.close(fd)
        test.addCleanup(proc.wait)
        test.addCleanup(proc.kill)
        crowd.append(proc)
    return crowd


def start_unit_nginx(test, prefix, through=None):
    """nginx of the root prefix as corvnginx.service starts it (Type=forking): its ExecStart with its Environment
    and UMask, no CORV_ROOT, ended once nginx has gone to the background; then the master of its PIDFile.
    through: another path of the root to run it by (a link)."""
    units = unit_commands(os.path.join(prefix, "lib", "systemd", "system", "corvnginx.service"))
    env = {k: v for k, v in os.environ.items() if k != "CORV_ROOT"}
    env.update(units["Environment"])
    argv = units["ExecStart"]
    if through:
        argv = [through + argv[0][len(prefix):]] + argv[1:]
    start = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           cwd="/", timeout=120, preexec_fn=lambda: os.umask(units["UMask"]))
    test.assertEqual(0, start.returncode, start.stdout)
    with open(units["PIDFile"]) as f:
        return Daemon(int(f.read().strip()))


def mapped_files(pid):
    with open("/proc/%d/maps" % pid) as f:
        return {line.split()[-1] for line in f if len(line.split()) > 5}


class RootHarness(unittest.TestCase):
    """A scratch folder for installation roots (prefix, the first), and the installed programs started as their
    units start them; ends what a case started. Cases are in the classes built on it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corv-install-")
        os.chmod(self.tmp, 0o755)  # as /opt is
        self.prefix = os.path.join(self.tmp, "corv")
        self.procs = []
        self.sockdir = tempfile.mkdtemp(prefix="corv-notify-")
        self.sockpath = os.path.join(self.sockdir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.sockpath)
        self.sock.settimeout(120)

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.sock.close()
        shutil.rmtree(self.sockdir, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def receive(self):
        return self.sock.recv(4096).decode().split("\n")

    def unit(self, name, prefix=None):
        return unit_commands(os.path.join(prefix or self.prefix, "lib", "systemd", "system", name))

    def start_agent(self, through=None):
        """The agent as corvagent.service starts it: its ExecStart and UMask, a notify socket, no CORV_ROOT;
        returns once it has reported readiness. through: another path of the root to run it by (a link)."""
        env = {k: v for k, v in os.environ.items() if k != "CORV_ROOT"}
        env["NOTIFY_SOCKET"] = self.sockpath
        unit = self.unit("corvagent.service")
        argv = unit["ExecStart"]
        if through:
            argv = [through + argv[0][len(self.prefix):]] + argv[1:]
        agent = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/",
                                 preexec_fn=lambda: os.umask(unit["UMask"]))
        self.procs.append(agent)
        self.assertIn("READY=1", self.receive())
        return agent

    def stop_agent(self, agent):
        agent.send_signal(signal.SIGTERM)
        self.assertIn("STOPPING=1", self.receive())
        out, err = agent.communicate(timeout=60)
        self.assertEqual(0, agent.returncode)
        # The agent prints nothing on its console.
        self.assertEqual((b"", b""), (out, err))

    def agent_log(self):
        return read_text(os.path.join(self.prefix, "log", "corvagent.log"))

    def hold_port(self, port):
        """A listening socket on 127.0.0.1:port that accepts nothing by itself, closed at the end of the test."""
        upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(upstream.close)
        upstream.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        upstream.bind(("127.0.0.1", port))
        upstream.listen(4)
        upstream.settimeout(120)
        return upstream

    def start_nginx(self, prefix=None, through=None):
        """nginx of this root (or of prefix) as corvnginx.service starts it; see start_unit_nginx."""
        nginx = start_unit_nginx(self, prefix or self.prefix, through)
        self.procs.append(nginx)
        return nginx

    def request(self, https_port, cert, password, path, address="127.0.0.1"):
        """One request to nginx listening on address (the certificate names localhost, which curl resolves to
        that address)."""
        r = subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert", cert, "-H", "@-", "-d", "{}",
                            "--resolve", "localhost:%d:%s" % (https_port, address),
                            "-w", "\n%{http_code}", "https://localhost:%d%s" % (https_port, path)],
                           input=("X-Auth-User: admin\nX-Auth-Key: %s\n" % password).encode(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        body, _, code = r.stdout.decode().rpartition("\n")
        return int(code or 0), body.rstrip("\n")


class InstalledRoot(RootHarness):
    def test_installed_agent_starts_and_serves_as_its_units_run_it(self):
        install(self.prefix)

        # The layout, with owner-only folders for secrets, logs, the database and scratch files.
        # nginx's logs: owner-only, or (installed by root) open to the group of nginx's workers, no one else.
        workers_group = nginx_workers_group()
        modes = {"bin": 0o755, "bin/plugins": 0o755, "bin/nginx": 0o755, "bin/nginx/conf": 0o700,
                 "bin/nginx/logs": 0o700 if workers_group is None else 0o750, "conf": 0o700, "log": 0o700,
                 "db": 0o700, "tmp": 0o700}
        for sub, mode in modes.items():
            self.assertEqual(mode, stat.S_IMODE(os.stat(os.path.join(self.prefix, sub)).st_mode), sub)
        if workers_group is not None:
            self.assertEqual(workers_group, os.stat(os.path.join(self.prefix, "bin", "nginx", "logs")).st_gid)
        for f in ("bin/corvagent", "bin/corvcli", "bin/corvshift", "bin/corvsetup", "bin/libcorvbase.so",
                  "bin/libcorvguard.so", "bin/libcorvvss.so", "bin/plugins/echo-1.0.so", "bin/nginx/conf/nginx.conf",
                  "conf/pluginmgr.xml", "lib/systemd/system/corvagent.service",
                  "lib/systemd/system/corvnginx.service", "lib/logrotate.d/corvnginx"):
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, f)), f)

        # The programs and libraries find each other through $ORIGIN, nothing of the build tree.
        for f in ("bin/corvagent", "bin/corvcli", "bin/corvshift", "bin/corvsetup", "bin/libcorvguard.so"):
            path = os.path.join(self.prefix, f)
            dyn = subprocess.run(["readelf", "-d", path], stdout=subprocess.PIPE, check=True).stdout.decode()
            self.assertEqual(["$ORIGIN"], re.findall(r"R(?:UN)?PATH\)\s+Library r(?:un)?path: \[(.*)\]", dyn), f)
            self.assertNotIn(corv_e2e.BUILD, dyn)
            ldd = subprocess.run(["ldd", path], stdout=subprocess.PIPE, check=True).stdout.decode()
            for lib in re.findall(r"(libcorv\w+\.so) => (\S+)", ldd):
                self.assertEqual(os.path.join(self.prefix, "bin", lib[0]), lib[1], f)

        # The units as systemd reads them: known keys only, programs that exist.
        if shutil.which("systemd-analyze"):
            units = [os.path.join(self.prefix, "lib", "systemd", "system", u)
                     for u in ("corvagent.service", "corvnginx.service")]
            r = subprocess.run(["systemd-analyze", "verify"] + units, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
            self.assertEqual((0, b""), (r.returncode, r.stderr), r.stderr)

        info = lay_root.configure(self.prefix)
        password, cert = info["password"], info["cert"]
        # Passwords the product's own policy accepts (8 to 16 characters).
        self.assertTrue(policy_accepts(password), password)
        self.assertTrue(policy_accepts(info["key_password"]), info["key_password"])
        # The certificate key is encrypted under the key password shown once, stored encrypted twice.
        key = os.path.join(self.prefix, "bin", "nginx", "conf", "server.key")
        self.assertIsNotNone(info["key_password"])

        def opens(password):
            return subprocess.run(["openssl", "pkey", "-in", key, "-passin", "stdin", "-noout"],
                                  input=(password + "\n").encode(), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
        self.assertEqual((False, True), (opens(""), opens(info["key_password"])))
        for f in ("bin/nginx/conf/server.key", "bin/nginx/conf/pkt_en.dat", "conf/script.sig"):
            self.assertEqual(0o600, stat.S_IMODE(os.stat(os.path.join(self.prefix, f)).st_mode), f)
        # A plug-in added as the README says (library in bin/plugins, an entry in the manifest); "lazyload"
        # must be there, whatever its value.
        shutil.copy2(TEST_PLUGIN, os.path.join(self.prefix, "bin", "plugins", "tp_app-1.0.so"))
        manifest = os.path.join(self.prefix, "conf", "pluginmgr.xml")
        with open(manifest) as f:
            text = f.read()
        with open(manifest, "w") as f:
            f.write(text.replace("  </PluginList>",
                                 '    <Plugin name="tp_app" version="1.0" service="app" lazyload="0"/>\n'
                                 '  </PluginList>'))
        https, agent_port = corv_e2e.free_port(), corv_e2e.free_port()
        # The README's way to change the ports: the root's own corvsetup (it finds the root above its bin).
        env = {k: v for k, v in os.environ.items() if k != "CORV_ROOT"}
        r = subprocess.run([os.path.join(self.prefix, "bin", "corvsetup"), "ports", str(https), str(agent_port)],
                           env=env, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((0, b"", b""), (r.returncode, r.stdout, r.stderr))
        again = lay_root.configure(self.prefix)
        self.assertEqual((https, agent_port, None, None),
                         (again["https_port"], again["agent_port"], again["password"], again["key_password"]))
        # The key is encrypted under the stored key password: keypass refuses it (a new password would no longer
        # open it) and points at chgcrtpwd; nginx starts below with the stored one.
        r = subprocess.run([os.path.join(self.prefix, "bin", "corvsetup"), "keypass"], env=env, cwd="/",
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((1, b""), (r.returncode, r.stdout))
        self.assertIn(b'"corvcli chgcrtpwd"', r.stderr)
        # The same key in plain text under the label of an encrypted one opens with any password: configure finds
        # it not encrypted, as nginx reads it, and encrypts it under a fresh key password, which nginx starts with
        # below.
        plain = subprocess.run(["openssl", "pkey", "-in", key, "-passin", "stdin"], stdout=subprocess.PIPE,
                               input=(info["key_password"] + "\n").encode(), check=True).stdout
        with open(key, "wb") as f:
            f.write(plain.replace(b" PRIVATE KEY-----", b" ENCRYPTED PRIVATE KEY-----"))
        self.assertTrue(opens("wrong-password"))
        relabelled = lay_root.configure(self.prefix)
        self.assertIsNotNone(relabelled["key_password"])
        self.assertEqual((False, True), (opens("wrong-password"), opens(relabelled["key_password"])))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(key).st_mode))

        agent = self.start_agent()
        nginx = self.start_nginx()
        self.assertTrue(corv_e2e.wait_until(
            lambda: nginx.poll() is not None or self.request(https, cert, password, "/agent/echo/x")[0] == 200,
            60, 0.1))
        self.assertIsNone(nginx.poll())
        code, body = self.request(https, cert, password, "/agent/echo/x")
        self.assertEqual((200, '{"echo":{},"query":{},"url":"/echo/x"}'), (code, body))
        # The added plug-in is loaded on its first request, lazyload 0 or not.
        plugin = os.path.join(self.prefix, "bin", "plugins", "tp_app-1.0.so")
        self.assertNotIn(plugin, mapped_files(agent.pid))
        self.assertEqual(200, self.request(https, cert, password, "/agent/app/x")[0])
        self.assertIn(plugin, mapped_files(agent.pid))

        # The installed root is its own: its log and key store, the workers of nginx unprivileged.
        self.assertIn("Installation root is %s." % self.prefix, self.agent_log())
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "conf", "vlt_store.txt")))
        if os.geteuid() == 0:
            workers = subprocess.run(["ps", "-o", "user=", "--ppid", str(nginx.pid)], stdout=subprocess.PIPE)
            self.assertEqual({"www-data"}, set(workers.stdout.decode().split()))

        # A manifest change takes effect at the next start only.
        with open(manifest) as f:
            text = f.read()
        shutil.copy2(TEST_PLUGIN, os.path.join(self.prefix, "bin", "plugins", "tp_device-1.0.so"))
        with open(manifest, "w") as f:
            f.write(text.replace("  </PluginList>",
                                 '    <Plugin name="tp_device" version="1.0" service="device" lazyload="1"/>\n'
                                 '  </PluginList>'))
        self.assertEqual(406, self.request(https, cert, password, "/agent/device/x")[0])
        self.stop_agent(agent)
        # A healthy start and stop in service mode: no warning (the configuration names the worker count), and
        # the stop is logged.
        log = self.agent_log()
        self.assertEqual([], [line for line in log.splitlines() if "[WARN]" in line])
        self.assertIn("[INFO]", log)
        self.assertEqual(1, log.count(STOP_LINE))
        # With the agent gone, nginx answers 502 itself.
        self.assertEqual(502, self.request(https, cert, password, "/agent/echo/x")[0])
        agent = self.start_agent()
        self.assertEqual(200, self.request(https, cert, password, "/agent/device/x")[0])
        self.stop_agent(agent)
        nginx.send_signal(signal.SIGTERM)
        nginx.wait(timeout=30)
        # No password file stays behind.
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "bin", "nginx", "conf", "key.pass")))

    def test_stop_and_removal_without_systemd_keep_the_root_while_nginx_finishes_a_request(self):
        """The README's lines without systemd: while nginx, asked to quit, still finishes a request, the stop
        says that it runs (exit 5) and the removal line keeps the root; once it has ended, the stop stops and
        the removal removes."""
        install(self.prefix)
        self.assertRegex(self.prefix, r"^[\w./-]+$")  # put into shell lines as it is
        https, agent_port = corv_e2e.free_port(), corv_e2e.free_port()
        info = lay_root.configure(self.prefix, https, agent_port)
        stop, removal = readme_without_systemd(self.prefix)
        halt = stop.splitlines()[0]
        self.assertIn("/bin/svc_halt.sh nginx", halt)
        # The agent's port, held here in its place: nginx waits for the answer to a request it passed on (up
        # to 10 minutes), as it does for a slow plug-in, until the test lets the request go.
        upstream = self.hold_port(agent_port)
        nginx = self.start_nginx()
        client = subprocess.Popen(["curl", "-sS", "--max-time", "600", "--cacert", info["cert"], "-o", "/dev/null",
                                   "-w", "%{http_code}", "--resolve", "localhost:%d:127.0.0.1" % https,
                                   "https://localhost:%d/agent/echo/x" % https],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(client)
        held, _ = upstream.accept()
        self.addCleanup(held.close)

        code, said = shell(halt)
        self.assertEqual(5, code, said)
        self.assertIn("svc_halt.sh: nginx is still running (master %d)" % nginx.pid, said)
        self.assertIsNone(nginx.poll())
        code, said = shell(removal)
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "bin", "svc_halt.sh")), said)
        self.assertIn("not removed", said)
        self.assertIsNone(nginx.poll())

        # The request let go: nginx answers it (502: nothing came back) and ends; then the lines stop and remove.
        held.close()
        self.assertEqual(b"502", client.communicate(timeout=120)[0])
        nginx.wait(timeout=60)
        code, said = shell(stop)
        self.assertNotIn("still run", said)
        code, said = shell(removal)
        self.assertEqual((0, removed_whole(self.prefix)), (code, said))
        self.assertFalse(os.path.exists(self.prefix))

    def test_stop_and_removal_without_systemd_find_the_workers_of_a_killed_master(self):
        """A master killed by SIGKILL (as the OOM killer kills) leaves its workers serving from the root, and its
        pid file naming a process that is gone, or removed: the README's stop finds the workers all the same, says
        that one runs (exit 5) while it finishes a request, and the removal line keeps the root; once it has
        ended, the stop stops, the removal removes, and the removal line again says that nothing is there. The
        nginx of another root runs on untouched by any of it."""
        other = os.path.join(self.tmp, "corv2")  # its path begins with the first row's
        install(other)
        lay_root.configure(other, corv_e2e.free_port(), corv_e2e.free_port())
        other_nginx = self.start_nginx(other)
        self.assertTrue(corv_e2e.wait_until(lambda: len(nginx_workers(other_nginx.pid)) == 2, 30))
        other_workers = nginx_workers(other_nginx.pid)
        self.procs.extend(Daemon(pid) for pid in other_workers)

        # (row, whether the pid file is removed after the kill)
        for name, remove_pid_file in (("pid file kept", False), ("pid file removed", True)):
            with self.subTest(row=name):
                prefix = os.path.join(self.tmp, "corv" if not remove_pid_file else "corv-nopid")
                install(prefix)
                https, agent_port = corv_e2e.free_port(), corv_e2e.free_port()
                info = lay_root.configure(prefix, https, agent_port)
                stop, removal = readme_without_systemd(prefix)
                halt = stop.splitlines()[0]
                # The agent's port, held here in its place, as in the case above.
                upstream = self.hold_port(agent_port)
                nginx = self.start_nginx(prefix)
                self.assertTrue(corv_e2e.wait_until(lambda: len(nginx_workers(nginx.pid)) == 2, 30))
                workers = [Daemon(pid) for pid in nginx_workers(nginx.pid)]
                self.procs.extend(workers)
                client = subprocess.Popen(["curl", "-sS", "--max-time", "600", "--cacert", info["cert"], "-o",
                                           "/dev/null", "-w", "%{http_code}", "--resolve",
                                           "localhost:%d:127.0.0.1" % https,
                                           "https://localhost:%d/agent/echo/x" % https],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.procs.append(client)
                held, _ = upstream.accept()
                self.addCleanup(held.close)

                nginx.kill()
                nginx.wait()
                pid_file = os.path.join(prefix, "bin", "nginx", "logs", "nginx.pid")
                self.assertTrue(os.path.isfile(pid_file))
                if remove_pid_file:
                    os.remove(pid_file)
                self.assertEqual([None, None], [w.poll() for w in workers])

                # The idle worker quits; the one that holds the request is named and stays, and so does the root.
                code, said = shell(halt)
                running = [w for w in workers if w.poll() is None]
                self.assertEqual(1, len(running), said)
                self.assertEqual(5, code, said)
                self.assertIn("svc_halt.sh: nginx is still running (worker %d): " % running[0].pid, said)
                code, said = shell(removal)
                self.assertTrue(os.path.isfile(os.path.join(prefix, "bin", "svc_halt.sh")), said)
                self.assertIn("not removed", said)
                self.assertIsNone(running[0].poll())

                # The request let go, the worker answers it and ends.
                held.close()
                self.assertEqual(b"502", client.communicate(timeout=120)[0])
                running[0].wait(timeout=60)
                code, said = shell(stop)
                self.assertNotIn("still run", said)
                code, said = shell(removal)
                self.assertEqual((0, removed_whole(prefix)), (code, said))
                self.assertFalse(os.path.exists(prefix))
                code, said = shell(removal)
                self.assertEqual((0, "%s is not there: nothing to remove\n" % prefix), (code, said))

                # The other root's master and workers were never asked to quit.
                self.assertIsNone(other_nginx.poll())
                self.assertEqual(sorted(other_workers), sorted(nginx_workers(other_nginx.pid)))
        other_nginx.send_signal(signal.SIGTERM)
        other_nginx.wait(timeout=30)

    def test_a_root_reached_through_a_link_is_configured_stopped_and_removed_by_either_path(self):
        """A root reached through a symbolic link: a folder above it a link (as /opt to another disk), or the root's
        own path a link to it. Configured through the link, its agent and nginx started through it serve; the
        README's stop lines and removal line, by the row's path, stop this root's agent and nginx and remove the
        folder the path leads to (and the link, when the root's path is one, saying so). A program of the root
        still running (a corvcli at its password prompt) keeps the root, named. Beside them 25 other nginx
        processes hold 1 000 files each below another root whose path begins with theirs: each stop and removal
        ends well within its bound, and every one of those processes runs on."""
        disk = os.path.join(self.tmp, "disk")
        os.makedirs(disk)
        crowd = nginx_crowd(self, 25, 1000, os.path.join(disk, "corv-a2"))
        os.symlink(disk, os.path.join(self.tmp, "opt"))
        # (row, the real root, the path it is configured and started by, the path it is stopped and removed by,
        # the link the removal removes too, or None)
        link_b = os.path.join(self.tmp, "corv-b")
        rows = [("a folder above the root a link; started through it, stopped and removed by the real path",
                 os.path.join(disk, "corv-a"), os.path.join(self.tmp, "opt", "corv-a"), os.path.join(disk, "corv-a"),
                 None),
                ("the root's path a link to it; started, stopped and removed through the link",
                 os.path.join(disk, "corv-b"), link_b, link_b, link_b)]
        os.symlink(rows[1][1], link_b)
        for name, real, started_by, stopped_by, link in rows:
            with self.subTest(row=name):
                self.prefix = real
                install(real)
                https, agent_port = corv_e2e.free_port(), corv_e2e.free_port()
                info = lay_root.configure(started_by, https, agent_port)
                agent = self.start_agent(started_by)
                nginx = self.start_nginx(real, started_by)
                self.assertTrue(corv_e2e.wait_until(
                    lambda: nginx.poll() is not None or
                    self.request(https, info["cert"], info["password"], "/agent/echo/x")[0] == 200, 60, 0.1))
                workers = [Daemon(pid) for pid in nginx_workers(nginx.pid)]
                self.procs.extend(workers)
                stop, removal = readme_without_systemd(stopped_by)

                # A program of the root waiting at its prompt keeps the root; the agent and nginx are stopped.
                prompt = subprocess.Popen([os.path.join(started_by, "bin", "corvcli"), "chgcrtpwd"],
                                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, cwd="/",
                                          env={k: v for k, v in os.environ.items() if k != "CORV_ROOT"})
                self.procs.append(prompt)
                code, said, took = timed_shell(removal)
                self.assertLess(took, 10 + 30 + 10 + STOP_SLACK, said)
                self.assertIn("svc_remove.sh: %s not removed: programs still run from it (corvcli %d); end them "
                              "first" % (real, prompt.pid), said)
                self.assertEqual(1, code, said)
                self.assertTrue(os.path.isfile(os.path.join(real, "conf", "agent_cfg.xml")), said)
                self.assertEqual((b"", b""), agent.communicate(timeout=30))
                self.assertEqual(0, agent.returncode)
                self.assertIn("STOPPING=1", self.receive())
                self.assertEqual(1, self.agent_log().count(STOP_LINE))
                nginx.wait(timeout=30)
                for w in workers:
                    w.wait(timeout=30)
                self.assertIsNone(prompt.poll())
                prompt.stdin.close()
                prompt.wait(timeout=60)

                # The stop lines stop what was started again; then nothing is left to stop.
                agent = self.start_agent(started_by)
                nginx = self.start_nginx(real, started_by)
                code, said, took = timed_shell(stop)
                self.assertEqual((0, ""), (code, said))
                self.assertLess(took, 10 + 30 + STOP_SLACK)
                self.assertEqual((b"", b""), agent.communicate(timeout=30))
                self.assertEqual(0, agent.returncode)
                self.assertIn("STOPPING=1", self.receive())
                self.assertEqual(2, self.agent_log().count(STOP_LINE))
                nginx.wait(timeout=30)
                code, said, took = timed_shell(stop.splitlines()[0])
                self.assertEqual((0, ""), (code, said))
                self.assertLess(took, STOP_SLACK)

                code, said, took = timed_shell(removal)
                self.assertLess(took, 10 + 30 + 10 + STOP_SLACK, said)
                self.assertEqual((0, removed_whole(real, stopped_by, [link] if link else [])), (code, said))
                self.assertFalse(os.path.lexists(real))
                self.assertFalse(os.path.lexists(stopped_by))
                self.assertEqual([None] * len(crowd), [p.poll() for p in crowd])

    def test_second_install_keeps_what_the_host_made_its_own(self):
        install(self.prefix)
        info = lay_root.configure(self.prefix, corv_e2e.free_port(), corv_e2e.free_port())
        agent = self.start_agent()
        self.stop_agent(agent)
        manifest = os.path.join(self.prefix, "conf", "pluginmgr.xml")
        ngx = os.path.join(self.prefix, "bin", "nginx", "conf", "nginx.conf")
        for path in (manifest, ngx):
            with open(path, "a") as f:
                f.write("<!-- edited -->\n" if path == manifest else "# edited\n")
        kept = ["conf/agent_cfg.xml", "conf/pluginmgr.xml", "conf/vlt_store.txt", "bin/nginx/conf/nginx.conf",
                "bin/nginx/conf/server.crt", "bin/nginx/conf/server.key", "bin/nginx/conf/pkt_en.dat",
                "log/corvagent.log"]
        before = {}
        for f in kept:
            with open(os.path.join(self.prefix, f), "rb") as fh:
                before[f] = fh.read()
        os.chmod(os.path.join(self.prefix, "conf"), 0o755)

        install(self.prefix)
        again = lay_root.configure(self.prefix)
        for f in kept:
            with open(os.path.join(self.prefix, f), "rb") as fh:
                self.assertEqual(before[f], fh.read(), f)
        self.assertEqual(0o700, stat.S_IMODE(os.stat(os.path.join(self.prefix, "conf")).st_mode))
        self.assertIsNone(again["password"])
        self.assertIsNone(again["key_password"])
        self.assertFalse(again["created"])
        self.assertEqual((info["https_port"], info["agent_port"]), (again["https_port"], again["agent_port"]))
        with self.assertRaises(lay_root.RootError):
            lay_root.configure(self.prefix, https_port=info["https_port"] + 1)

    def test_root_whose_listen_address_the_product_changed_configures_again_and_serves(self):
        # (row, how the listen line is rewritten, the address nginx then listens on and is asked at, why the
        # row cannot run here)
        def chgbindip(prefix, address):
            # The operator's own command, on a console: a new address, nginx not restarted now.
            env = {k: v for k, v in os.environ.items() if k != "CORV_ROOT"}
            code, shown = corv_run.console([os.path.join(prefix, "bin", "corvcli"), "chgbindip"],
                                           [("Input new IP address:", address + "\r"),
                                            ("Continue? (y/n):", "n\r")], env)
            self.assertEqual(0, code, shown)
            self.assertIn("Ip will take effect after nginx restart.", shown)

        def as_chgbindip_writes(prefix, address):
            # chgbindip takes only the host's own non-loopback addresses; its line for ::1 is written here in
            # its form: eight blanks, "listen", the address in brackets, the port and the rest of the line.
            ngx = os.path.join(prefix, "bin", "nginx", "conf", "nginx.conf")
            with open(ngx) as f:
                text = f.read()
            text, n = re.subn(r"(?m)^[ \t]*listen[ \t]+127\.0\.0\.1:(\d+)", r"        listen [%s]:\1" % address, text)
            self.assertEqual(1, n)
            with open(ngx, "w") as f:
                f.write(text)

        rows = [("any address, by chgbindip", chgbindip, "0.0.0.0", "127.0.0.1", None),
                ("IPv6 loopback", as_chgbindip_writes, "::1", "::1",
                 None if host_has_ipv6_loopback() else "the host has no IPv6 loopback address")]
        for name, rewrite, address, asked, skip in rows:
            with self.subTest(row=name):
                if skip:
                    self.skipTest(skip)
                prefix = os.path.join(self.tmp, name.split(",")[0].replace(" ", "_"))
                install(prefix)
                https, agent_port = corv_e2e.free_port(), corv_e2e.free_port()
                first = lay_root.configure(prefix, https, agent_port)
                rewrite(prefix, address)
                listen, port = self.listen_of(prefix)
                self.assertEqual((address, https), (listen, port))

                # Configured again (as after every install): it keeps the root as it is.
                install(prefix)
                again = lay_root.configure(prefix)
                self.assertEqual((https, agent_port, None, None, False),
                                 (again["https_port"], again["agent_port"], again["password"],
                                  again["key_password"], again["created"]))
                self.assertEqual((address, https), self.listen_of(prefix))
                with self.assertRaises(lay_root.RootError):
                    lay_root.configure(prefix, https_port=https + 1)

                self.prefix = prefix
                agent = self.start_agent()
                nginx = self.start_nginx()
                self.assertTrue(corv_e2e.wait_until(
                    lambda: nginx.poll() is not None or
                    self.request(https, first["cert"], first["password"], "/agent/echo/x", asked)[0] == 200,
                    60, 0.1))
                self.assertEqual((200, '{"echo":{},"query":{},"url":"/echo/x"}'),
                                 self.request(https, first["cert"], first["password"], "/agent/echo/x", asked))
                self.stop_agent(agent)
                nginx.send_signal(signal.SIGTERM)
                nginx.wait(timeout=30)

    def listen_of(self, prefix):
        """(address, port) of nginx.conf's listen line."""
        m = re.search(r"(?m)^[ \t]*listen[ \t]+(?:\[([^\]]+)\]|([^:\s]+)):(\d+)",
                      read_text(os.path.join(prefix, "bin", "nginx", "conf", "nginx.conf")))
        return m.group(1) or m.group(2), int(m.group(3))

    def test_nginx_logs_rotate_by_renaming_and_reopening(self):
        install(self.prefix)
        https = corv_e2e.free_port()
        info = lay_root.configure(self.prefix, https, corv_e2e.free_port())
        logs = os.path.join(self.prefix, "bin", "nginx", "logs")
        rotation = os.path.join(self.prefix, "lib", "logrotate.d", "corvnginx")
        agent = self.start_agent()
        nginx = self.start_nginx()

        def requests_logged(path, count):
            """Sends one request with a marker of its own; True once access.log at path holds it."""
            marker = "/agent/echo/rotation-%d" % count
            self.assertEqual(200, self.request(https, info["cert"], info["password"], marker)[0])
            return corv_e2e.wait_until(lambda: os.path.exists(path) and marker in read_text(path), 10)

        access = os.path.join(logs, "access.log")
        self.assertTrue(corv_e2e.wait_until(
            lambda: self.request(https, info["cert"], info["password"], "/agent/echo/x")[0] == 200, 60, 0.1))
        self.assertTrue(requests_logged(access, 0))
        if os.geteuid() == 0:
            workers = subprocess.run(["ps", "-o", "user=", "--ppid", str(nginx.pid)], stdout=subprocess.PIPE)
            self.assertEqual({"www-data"}, set(workers.stdout.decode().split()))

        # The usual way by hand: rename, then USR1 to the master; the new files are written, the renamed ones
        # no longer.
        for name in ("access.log", "error.log"):
            os.rename(os.path.join(logs, name), os.path.join(logs, name + ".1"))
        nginx.send_signal(signal.SIGUSR1)
        self.assertTrue(corv_e2e.wait_until(lambda: os.path.exists(access), 10))
        self.assertTrue(requests_logged(access, 1), read_text(os.path.join(logs, "error.log.1")))
        with open(access + ".1") as f:
            self.assertNotIn("rotation-1", f.read())
        with open(os.path.join(logs, "error.log")) as f:
            self.assertNotIn("Permission denied", f.read())
        with open(os.path.join(logs, "error.log.1")) as f:
            self.assertNotIn("[emerg]", f.read())
        # Closed to other users by their folder (nginx as a daemon makes its files with mode 0644).
        self.assertEqual(0, stat.S_IMODE(os.stat(logs).st_mode) & 0o007)
        if os.geteuid() == 0:
            peek = subprocess.run(["runuser", "-u", "nobody", "--", "cat", access], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
            self.assertEqual((1, b""), (peek.returncode, peek.stdout))

        # The installed rotation names this root's logs and nginx's pid file, and the host's logrotate takes it:
        # a forced run renames the logs and the postrotate command has the master open new ones.
        with open(rotation) as f:
            text = f.read()
        self.assertIn('"%s/access.log"' % logs, text)
        self.assertIn("%s/nginx.pid" % logs, text)
        logrotate = corv_e2e.system_program("logrotate")
        if logrotate is None:
            self.skipTest("logrotate is not installed (scripts/deps.sh installs it)")
        state = os.path.join(self.tmp, "logrotate.state")
        check = subprocess.run([logrotate, "-d", "-s", state, rotation], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        self.assertEqual(0, check.returncode, check.stdout)
        self.assertNotIn(b"error:", check.stdout)
        run = subprocess.run([logrotate, "-f", "-s", state, rotation], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        self.assertEqual((0, b""), (run.returncode, run.stdout))
        self.assertTrue(corv_e2e.wait_until(lambda: os.path.exists(access), 10))
        self.assertTrue(requests_logged(access, 2))
        with open(access + ".1") as f:
            self.assertIn("rotation-1", f.read())
        self.stop_agent(agent)
        nginx.send_signal(signal.SIGTERM)
        nginx.wait(timeout=30)


class ReadmeBuildTreeLine(unittest.TestCase):
    def test_the_readme_line_configures_the_tree_the_test_command_reuses(self):
        """The README's line for a build tree of one's own configures build/asan with the test command's options,
        so that the test command goes on with that tree instead of configuring it anew."""
        line = re.search(r"`(cmake -S \. -B build/asan [^`]*)`", read_text(os.path.join(corv_e2e.SRC, "README.md")))
        self.assertIsNotNone(line)
        readme = shlex.split(line.group(1).split("&&")[0])
        test_sh = read_text(os.path.join(corv_e2e.SRC, "scripts", "test.sh")).replace("\\\n", " ")
        suite = re.search(r"^\s*(cmake -S \. -B \"\$dir\" [^>]*)", test_sh, re.M)
        asan = re.search(r"^run_suite build/asan (.*)$", test_sh, re.M)
        self.assertIsNotNone(suite)
        self.assertIsNotNone(asan)
        options = shlex.split(suite.group(1))
        options[options.index("$@"):options.index("$@") + 1] = shlex.split(asan.group(1))
        self.assertEqual(sorted(options[5:]), sorted(readme[5:]))


def contents(folder):
    """Every entry below folder: a file's content, a link's target ("-> target") or "folder"."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                out[os.path.relpath(path, folder)] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                out[os.path.relpath(path, folder)] = "folder"
            else:
                with open(path, "rb") as f:
                    out[os.path.relpath(path, folder)] = f.read()
    return out


def dangling(folder):
    """The symbolic links below folder that lead nowhere."""
    return {path for path, v in contents(folder).items()
            if isinstance(v, str) and v.startswith("-> ") and not os.path.exists(os.path.join(folder, path))}


def tree(folder):
    """folder itself (".") and every entry below it, by relative path: a folder's mode and owner; a file's mode, owner
    and content (of a large one, its size, modification time and inode); a link's target. {} when there is none."""
    def entry(path):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            return ("link", os.readlink(path))
        kind = "folder" if stat.S_ISDIR(st.st_mode) else "file"
        described = (kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
        if kind == "folder":
            return described
        if st.st_size > 65536:
            return described + (st.st_size, st.st_mtime_ns, st.st_ino)
        with open(path, "rb") as f:
            return described + (f.read(),)
    if not os.path.lexists(folder):
        return {}
    out = {".": entry(folder)}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            out[os.path.relpath(path, folder)] = entry(path)
    return out


RECORD = os.path.join("lib", "corvagent", "install_manifest.txt")
RECORD_FIRST = "# corvagent installation record, version 2"


def record_of(root):
    """The installation's record of root, {kind: [path, ...]}: whole, its first line the record's and its last an end
    line that counts the lines above it that are not comments."""
    lines = read_text(os.path.join(root, RECORD)).split("\n")
    entries = [line for line in lines[:-1] if not line.startswith("#")]
    if lines[0] != RECORD_FIRST or lines[-1] != "" or entries[-1:] != ["end\t%d" % (len(entries) - 1)]:
        raise AssertionError("not a whole record: %r" % lines)
    record = {"root": [], "prefix": [], "folder": [], "file": []}
    for line in entries[:-1]:
        kind, tab, path = line.partition("\t")
        if kind not in record or not tab or not path:
            raise AssertionError("not a line of the record: %r" % line)
        record[kind].append(path)
    return record


def install_into(prefix, env=None):
    """`cmake --install` of the build into prefix: (exit code, what it wrote to standard error)."""
    r = subprocess.run(["cmake", "--install", corv_e2e.BUILD, "--prefix", prefix], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    return r.returncode, r.stderr.decode(errors="replace")


def remove_root(path):
    """The root's own svc_remove.sh, run by path (the root's, or a link's), as the README runs it."""
    return shell(shlex.quote(os.path.join(path, "bin", "svc_remove.sh")))


def lay_files(folder, files):
    """Writes files ({relative path: content}) below folder, making their folders."""
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def listing(folder):
    """A folder's entries as svc_remove.sh names them: by name, at most five, then how many more."""
    names = sorted(os.listdir(folder))
    return ", ".join(names[:5]) + (" and %d more" % (len(names) - 5) if len(names) > 5 else "")


def files_removed_in_order(root, run):
    """What run() returns, and the files (not folders) below root that were removed or renamed away while it ran, by
    relative path, in the order the kernel reported them (an inotify watch on every folder of root)."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    in_moved_from, in_delete, in_q_overflow, in_isdir = 0x40, 0x200, 0x4000, 0x40000000
    try:
        folders = {}
        for folder, _, _ in os.walk(root):
            wd = libc.inotify_add_watch(fd, folder.encode(), in_moved_from | in_delete)
            if wd < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch " + folder)
            folders[wd] = os.path.relpath(folder, root)
        result = run()
        data = b""
        while True:
            try:
                data += os.read(fd, 65536)
            except BlockingIOError:
                break
        removed, at = [], 0
        while at < len(data):
            wd, mask, _, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
            at += 16 + length
            if mask & in_q_overflow:
                raise AssertionError("more changes than the watch could hold")
            if mask & (in_moved_from | in_delete) and not mask & in_isdir and wd in folders:
                removed.append(os.path.normpath(os.path.join(folders[wd], name)))
        return result, removed
    finally:
        os.close(fd)


# Files another program writes into the folders an install of the root made (in a prefix shared with it): beside the
# root's key store, database, logs, nginx's files, plug-ins, scripts and record.
INTO_THE_ROOTS_FOLDERS = {
    "conf/other.conf": b"its configuration\n", "log/otherd.log": b"its log\n", "db/other.db": b"its data\n",
    "tmp/other.sock": b"its scratch file\n", "bin/nginx/other.txt": b"its note\n",
    "bin/nginx/conf/other.pem": b"its certificate\n", "bin/nginx/logs/other.log": b"its log\n",
    "bin/plugins/libother.so": b"its plug-in\n", "bin/thirdparty/freeze.sh": b"#!/bin/sh\n",
    "lib/corvagent/other.txt": b"its note\n", "lib/systemd/system/other.service": b"[Service]\n",
    "lib/logrotate.d/other": b"its rotation\n"}


class RootRemoval(unittest.TestCase):
    """bin/svc_remove.sh deletes only what the installation's record accounts for and what the root's programs made in
    the folders it made; it says what it removed, and what it left and why, and every line it says is true (checked
    against the file system before the install and after the removal). A root whose bin/ is a link to another root's,
    and a record that is damaged, another root's or of an earlier version, are refused; a link that led to the root
    goes with it. A removal stopped at any step is completed by its line run again. The install itself refuses a root
    where it would share or change another program's folder or overwrite another program's file."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corv-remove-")
        os.chmod(self.tmp, 0o755)  # as /opt is
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def configured(self, path):
        """A root installed by path and configured (the programs make their files in it)."""
        install(path)
        lay_root.configure(path, corv_e2e.free_port(), corv_e2e.free_port())

    def check_said(self, root, before, foreign, code, said, where=None):
        """Checks a removal of root that ended with code 0 against the file system (before: tree(root) before the
        install; foreign: the files another program put into it after the install): what stays of root is what was
        there before the install and those files, unchanged, with their folders; the root is said to be gone only
        when it is; each folder a line says was left is there and holds what the line says, and was there before
        the install exactly when the line says so; and every folder the installation made that stays is named."""
        self.assertEqual(0, code, said)
        after = tree(root)
        files = {p for p, v in after.items() if v[0] != "folder"}
        self.assertEqual({p for p, v in before.items() if v[0] != "folder"} | set(foreign), files, said)
        for path in files:
            self.assertEqual(before[path] if path in before else foreign[path],
                             after[path] if path in before else after[path][4], path)
        lines = said.splitlines()
        if not after:
            self.assertEqual(["svc_remove.sh: removed %s: the installation's own folder, with all it held" %
                              (where or root)], lines[:1], said)
            return
        self.assertEqual("svc_remove.sh: removed from %s what the installation laid out and its programs made there"
                         % (where or root), lines[0], said)
        named = set()
        for line in lines[1:]:
            m = re.match(r"svc_remove\.sh: left (.+?): (?:(it was there before the installation)(?:; it holds (.+))?|"
                         r"the installation made it, but it is not empty: it holds (.+))$", line)
            self.assertIsNotNone(m, said)
            path = os.path.relpath(m.group(1), root)
            self.assertEqual("folder", after.get(path, ("none",))[0], line)
            self.assertEqual(path in before, m.group(2) is not None, line)
            self.assertEqual(listing(m.group(1)), m.group(3) or m.group(4) or "", line)
            named.add(path)
        self.assertIn(".", named, said)
        self.assertEqual(set(), {p for p, v in after.items() if v[0] == "folder" and p not in before} - named, said)

    def test_removal_deletes_only_what_the_installation_laid_out(self):
        foreign = {"bin/otherd": b"another program\n", "lib/libother.so": b"its library\n",
                   "etc/other.conf": b"its configuration\n", "share/otherapp/data.txt": b"its data\n"}

        # Each row: the root laid out, by which path it is removed, tree(root) before the install, the files another
        # program put into it after the install, the exit code, what it says (for a refusal, what the line holds;
        # None: only that nothing was removed).
        def own_root(_):
            root = os.path.join(self.tmp, "own")
            self.configured(root)
            install(root)  # installed again: the record stays true
            return root, root, {}, {}, 0, removed_whole(root)

        def shared_prefix(_):
            root = os.path.join(self.tmp, "shared")
            lay_files(root, foreign)
            before = tree(root)
            self.configured(root)
            return root, root, before, {}, 0, (
                "svc_remove.sh: removed from %s what the installation laid out and its programs made there\n"
                "svc_remove.sh: left %s: it was there before the installation; it holds bin, etc, lib, share\n"
                "svc_remove.sh: left %s/bin: it was there before the installation; it holds otherd\n"
                "svc_remove.sh: left %s/lib: it was there before the installation; it holds libother.so\n"
                % (root, root, root, root))

        def later_files(_):
            root = os.path.join(self.tmp, "later")
            self.configured(root)
            added = {"notes.txt": b"the operator's\n", "bin/otherd": b"another program\n",
                     "lib/systemd/system/other.service": b"[Service]\n"}
            lay_files(root, added)
            return root, root, {}, added, 0, (
                "svc_remove.sh: removed from %s what the installation laid out and its programs made there\n"
                "svc_remove.sh: left %s: the installation made it, but it is not empty: it holds bin, lib, notes.txt\n"
                "svc_remove.sh: left %s/bin: the installation made it, but it is not empty: it holds otherd\n"
                "svc_remove.sh: left %s/lib: the installation made it, but it is not empty: it holds systemd\n"
                "svc_remove.sh: left %s/lib/systemd: the installation made it, but it is not empty: it holds system\n"
                "svc_remove.sh: left %s/lib/systemd/system: the installation made it, but it is not empty: it holds "
                "other.service\n" % ((root,) * 6))

        def later_files_in_its_folders(_):
            root = os.path.join(self.tmp, "usr-local")
            lay_files(root, {k: v for k, v in foreign.items() if not k.startswith("etc/")})
            before = tree(root)
            self.configured(root)
            lay_files(root, INTO_THE_ROOTS_FOLDERS)
            return root, root, before, INTO_THE_ROOTS_FOLDERS, 0, None

        def bin_a_link(_):
            other = os.path.join(self.tmp, "other-root")
            self.configured(other)
            root = os.path.join(self.tmp, "linked-bin")
            os.makedirs(root)
            os.symlink(os.path.join(other, "bin"), os.path.join(root, "bin"))
            return root, root, None, None, 1, (
                "svc_remove.sh: %s/bin is a symbolic link (to %s/bin), not the folder an install lays out: %s is not "
                "an installation root, and nothing was removed (remove the root that link leads to by its own "
                "bin/svc_remove.sh)\n" % (root, other, root))

        def link_left(_):
            root = os.path.join(self.tmp, "disk", "corv")
            os.makedirs(root)  # a new, empty folder
            link = os.path.join(self.tmp, "corv-link")
            os.symlink(root, link)
            self.configured(link)  # installed by the link, removed by the real path
            return root, root, {}, {}, 0, removed_whole(root, links=[link])

        def through_a_linked_folder(_):
            root = os.path.join(self.tmp, "disk2", "corv")
            install(root)
            os.symlink(os.path.join(self.tmp, "disk2"), os.path.join(self.tmp, "opt"))
            by = os.path.join(self.tmp, "opt", "corv")  # /opt a link to another disk
            return root, by, {}, {}, 0, removed_whole(root, named=by)

        def no_record(_):
            root = os.path.join(self.tmp, "unrecorded")
            self.configured(root)
            os.remove(os.path.join(root, RECORD))
            return root, root, None, None, 1, None

        def damaged(change, says):
            def lay(name):
                root = os.path.join(self.tmp, name.replace(" ", "-").replace("'", ""))
                self.configured(root)
                path = os.path.join(root, RECORD)
                with open(path, "rb") as f:
                    text = f.read()
                with open(path, "wb") as f:
                    f.write(change(root, text))
                return root, root, None, None, 1, "svc_remove.sh: %s/%s %s" % (root, RECORD, says)
            return lay

        def another_roots(root, _):
            other = os.path.join(self.tmp, "another")
            if not os.path.exists(other):
                install(other)
            with open(os.path.join(other, RECORD), "rb") as f:
                return f.read()

        def first_version(root, text):
            lines = [line for line in text.decode().splitlines() if not line.startswith(("#", "root\t", "end\t"))]
            return ("# What `cmake --install` laid out in this installation root of corvagent; written by every "
                    "install,\n" + "".join(line + "\n" for line in lines)).encode()

        rows = [("a root of its own", own_root), ("a prefix shared with another program's files", shared_prefix),
                ("files another program put into the root's folders after the install", later_files),
                ("files another program wrote into every folder the install made in a prefix shared with it",
                 later_files_in_its_folders),
                ("bin/ a link to another root's bin/", bin_a_link),
                ("a link the root was installed by, removed by its real path", link_left),
                ("a root removed by a path through a linked folder above it", through_a_linked_folder),
                ("a root without its record", no_record),
                ("a record cut short within a line",
                 damaged(lambda root, text: text[:len(text) // 2], "is damaged: its last line is cut short.")),
                ("a record cut short after a whole line",
                 damaged(lambda root, text: text[:text.rindex(b"\n", 0, -1) + 1],
                         "is damaged: it has no end line: it was cut short.")),
                ("a record with CRLF line ends",
                 damaged(lambda root, text: text.replace(b"\n", b"\r\n"),
                         "is damaged: it has CRLF line ends (was it edited or copied as text?).")),
                ("another root's record",
                 damaged(another_roots, "is the record of another root (%s)" % os.path.join(self.tmp, "another"))),
                ("a record of the first version, which does not tell a record cut short from a whole one",
                 damaged(first_version, "is the record of an earlier version"))]
        for name, lay in rows:
            with self.subTest(row=name):
                root, by, before, added, code, lines = lay(name)
                everything, dangling_before = contents(self.tmp), dangling(self.tmp)
                got, said = remove_root(by)
                if before is None:
                    self.assertEqual(code, got, said)
                    self.assertEqual(everything, contents(self.tmp), said)
                    self.assertIn("nothing was removed", said)
                    if lines is not None:
                        self.assertIn(lines, said)
                    continue
                self.check_said(root, before, added, got, said,
                                where=None if by == root else "%s (the real path of %s)" % (root, by))
                # No link that led to what was removed is left dangling.
                self.assertEqual(set(), dangling(self.tmp) - dangling_before, said)
                if lines is not None:
                    self.assertEqual(lines, said)

    def test_install_refuses_a_root_where_it_would_change_another_programs_files(self):
        """An install into a prefix where a folder the root keeps its own files in is another program's, where it
        would overwrite another program's file, where a folder of the layout is a link, or whose record is damaged
        or another root's: refused, each named, and nothing in the prefix changed (its modes and owners included)."""
        def prefix_with(folders=(), files=None, links=()):
            def lay(root):
                for path, mode in folders:
                    os.makedirs(os.path.join(root, path), exist_ok=True)
                    os.chmod(os.path.join(root, path), mode)
                lay_files(root, files or {})
                for path, target in links:
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    os.symlink(target, os.path.join(root, path))
            return lay

        def record_changed(change):
            def lay(root):
                install(root)
                path = os.path.join(root, RECORD)
                with open(path, "rb") as f:
                    text = f.read()
                with open(path, "wb") as f:
                    f.write(change(text))
            return lay

        def another_roots_record(root):
            install(root)
            other = os.path.join(self.tmp, "another")
            install(other)
            shutil.copyfile(os.path.join(other, RECORD), os.path.join(root, RECORD))

        shared = {"bin/otherd": b"another program\n", "share/otherapp/data.txt": b"its data\n"}
        theirs = "%s is there already and is not this installation's (its record does not name it): "
        # (row, the prefix laid out, what the refusal names, each with the root's path for %s)
        rows = [("log/ (0755), tmp/ (1777), conf/ and db/ of other programs",
                 prefix_with([("log", 0o755), ("tmp", 0o1777), ("conf", 0o755), ("db", 0o750)],
                             dict(shared, **{"log/otherd.log": b"its log\n", "tmp/x": b"another user's\n",
                                             "conf/other.conf": b"its configuration\n", "db/other.db": b"data\n"})),
                 [theirs % "%s/log" + "the root keeps its logs in a folder of its own, which no other program shares",
                  theirs % "%s/tmp" + "the root keeps its scratch files in a folder of its own",
                  theirs % "%s/conf" + "the root keeps its configuration, password hash and key store",
                  theirs % "%s/db" + "the root keeps its database"]),
                ("another program's bin/corvcli", prefix_with(files=dict(shared, **{"bin/corvcli": b"theirs\n"})),
                 [theirs % "%s/bin/corvcli" + "installing would overwrite it"]),
                ("another program's lib/systemd/system/corvagent.service",
                 prefix_with(files=dict(shared, **{"lib/systemd/system/corvagent.service": b"[Service]\n"})),
                 [theirs % "%s/lib/systemd/system/corvagent.service" + "installing would overwrite it"]),
                ("another program's nginx files (bin/nginx/)",
                 prefix_with(files=dict(shared, **{"bin/nginx/conf/nginx.conf": b"theirs\n"})),
                 [theirs % "%s/bin/nginx" + "the root keeps nginx's files"]),
                ("bin/ a symbolic link to another folder",
                 prefix_with(folders=[("elsewhere", 0o755)], links=[("bin", "elsewhere")]),
                 ["%s/bin is a symbolic link: installing would write through it into another folder"]),
                ("a record cut short", record_changed(lambda text: text[:len(text) // 2]),
                 ["%s/lib/corvagent/install_manifest.txt is damaged: its last line is cut short"]),
                ("a record with CRLF line ends", record_changed(lambda text: text.replace(b"\n", b"\r\n")),
                 ["%s/lib/corvagent/install_manifest.txt is damaged: it has CRLF line ends"]),
                ("another root's record", another_roots_record,
                 ["%%s/lib/corvagent/install_manifest.txt is the record of another root (%s)" %
                  os.path.join(self.tmp, "another")])]
        for name, lay, refusals in rows:
            with self.subTest(row=name):
                root = os.path.join(self.tmp, "prefix")
                shutil.rmtree(root, ignore_errors=True)
                os.makedirs(root)
                lay(root)
                before = tree(self.tmp)
                code, err = install_into(root)
                self.assertNotEqual(0, code, err)
                said = re.sub(r"\s+", " ", err)
                self.assertIn("Not installed into %s:" % root, said)
                for refusal in refusals:
                    self.assertIn(refusal % root, said)
                self.assertIn("Nothing was changed.", said)
                self.assertEqual(before, tree(self.tmp))

    def test_install_into_a_shared_prefix_changes_none_of_its_folders(self):
        """An install into a prefix shared with other programs (bin/, lib/systemd/system/ there, and other files)
        leaves their folders' modes and owners and their files as they were, records none of them as made, and is
        installed again alike; a record of the first version is taken and written anew, naming the same folders."""
        root = os.path.join(self.tmp, "usr-local")
        lay_files(root, {"bin/otherd": b"another program\n", "lib/systemd/system/other.service": b"[Service]\n",
                         "share/otherapp/data.txt": b"its data\n"})
        os.chmod(os.path.join(root, "bin"), 0o775)
        os.chmod(os.path.join(root, "lib", "systemd", "system"), 0o750)
        before = tree(root)
        for again in range(2):
            install(root)
            after = tree(root)
            self.assertEqual(before, {p: after[p] for p in before}, "install %d" % (again + 1))
            record = record_of(root)
            self.assertEqual([], [p for p in record["folder"] if p in before])
            self.assertEqual([os.path.realpath(root)], record["root"])
        with open(os.path.join(root, RECORD)) as f:
            lines = [line for line in f.read().splitlines() if not line.startswith(("#", "root\t", "end\t"))]
        with open(os.path.join(root, RECORD), "w") as f:
            f.write("# What `cmake --install` laid out in this installation root of corvagent; written by every "
                    "install,\n" + "".join(line.replace("folder\tconf", "tree\tconf") + "\n" for line in lines))
        install(root)
        self.assertEqual(record, record_of(root))

    def test_a_removal_stopped_at_any_step_is_completed_by_its_line_run_again(self):
        """The README's removal line, its removal stopped as a kill would stop it after each of its steps that
        change the file system in turn (CORV_REMOVE_FAULT), then run again: the second run completes it, ending
        where a removal never stopped ends, and says what that says; what the stopped run left is only what was
        there (the script the line runs among it, or nothing but the root's empty folders). The stops fall before
        bin/corvrecord carries the last steps into the script, after it, after it has removed itself (the script
        then takes them alone) and after the script is gone. For a root of its own, and for a prefix shared with
        another program that wrote into the root's folders."""
        def own(root):
            self.configured(root)
            return {}, {}

        def shared(root):
            lay_files(root, {"bin/otherd": b"another program\n", "share/otherapp/data.txt": b"its data\n"})
            before = tree(root)
            self.configured(root)
            lay_files(root, INTO_THE_ROOTS_FOLDERS)
            return before, INTO_THE_ROOTS_FOLDERS

        carried = {"not carried", "steps carried", "steps carried, the program gone"}
        # (row, how it is laid out, its folder, where the stopped runs stop: in a shared prefix the script is the
        # last step, with no folder of the root's own after it)
        for name, lay, folder, stopped_at in (("a root of its own", own, "corv", carried | {"the script gone"}),
                                              ("a prefix shared with another program", shared, "usr-local", carried)):
            with self.subTest(row=name):
                root = os.path.join(self.tmp, folder)
                saved = os.path.join(self.tmp, "saved")
                before, added = lay(root)
                subprocess.run(["cp", "-a", "-l", root, saved], check=True)
                laid_out = tree(root)
                _, line = readme_without_systemd(root)

                def restored():
                    shutil.rmtree(root, ignore_errors=True)
                    subprocess.run(["cp", "-a", "-l", saved, root], check=True)

                restored()
                code, whole = shell(line)
                self.check_said(root, before, added, code, whole)
                ended = tree(root)
                stops = set()  # where the stopped runs stopped
                for step in range(1, 500):
                    restored()
                    code, said = shell("export CORV_REMOVE_FAULT=%d\n%s" % (step, line))
                    if code == 0:
                        self.assertGreater(step, 10)
                        self.assertEqual(whole, said)
                        break
                    self.assertEqual(128 + signal.SIGKILL, code, "step %d: %s" % (step, said))
                    left = tree(root)
                    self.assertEqual(set(), set(left) - set(laid_out) - {"bin/.svc_remove.sh.new"}, step)
                    for path in added:
                        self.assertEqual(laid_out[path], left[path], step)
                    script_left = "bin/svc_remove.sh" in left
                    if script_left:
                        carried = "\n#@" in read_text(os.path.join(root, "bin", "svc_remove.sh"))
                        stops.add("steps carried" if carried else "not carried")
                        if carried and "bin/corvrecord" not in left:
                            stops.add("steps carried, the program gone")
                    else:
                        stops.add("the script gone")
                        # The script goes last: only the root's own empty folders are left, or what stays for good.
                        self.assertLessEqual(set(left), set(ended) | {".", "bin"}, step)
                    code, said = shell(line)
                    self.assertEqual(0, code, "step %d: %s" % (step, said))
                    self.assertEqual(ended, tree(root), "step %d: %s" % (step, said))
                    if script_left:
                        self.assertEqual(whole, said, "step %d" % step)
                    else:
                        self.assertIn(said, ("rmdir: removing directory, '%s'\n" % root,
                                             "%s holds no bin/svc_remove.sh: it is no installation root, and nothing "
                                             "was removed\n" % root), "step %d" % step)
                else:
                    self.fail("the removal did not end within 500 steps")
                self.assertEqual(stopped_at, stops)
                shutil.rmtree(saved)
                shutil.rmtree(root, ignore_errors=True)

    def test_the_removal_takes_its_script_after_everything_else(self):
        """The script the removal line runs is the last file the removal takes away, after the key store, the
        password hash, nginx's key and key password, the database, the logs and the record (as the kernel reports the
        removal, in its order): stopped anywhere before, the line runs it again."""
        root = os.path.join(self.tmp, "corv")
        self.configured(root)
        (code, said), removed = files_removed_in_order(root, lambda: remove_root(root))
        self.assertEqual(0, code, said)
        self.assertEqual("bin/svc_remove.sh", removed[-1], removed)
        for path in ("conf/vlt_store.txt", "conf/agent_cfg.xml", "bin/nginx/conf/server.key",
                     "bin/nginx/conf/pkt_en.dat", "db/corvagent.db", "log/corvsetup.log", RECORD, "bin/corvagent"):
            self.assertIn(path, removed[:-1])
        self.assertEqual(removed_whole(root), said)

    def test_two_removals_at_once_take_turns(self):
        """The README's removal line run twice at once: one removes the root whole, and the other says that it was
        removed meanwhile (or, started after, that nothing is there); neither fails nor leaves anything."""
        root = os.path.join(self.tmp, "corv")
        self.configured(root)
        _, line = readme_without_systemd(root)
        env = {k: v for k, v in os.environ.items() if k != "CORV_ROOT"}
        runs = [subprocess.Popen(["bash", "-c", line], env=env, cwd="/", stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT) for _ in range(2)]
        said = sorted(p.communicate(timeout=300)[0].decode() for p in runs)
        self.assertEqual([0, 0], [p.returncode for p in runs], said)
        self.assertIn(removed_whole(root), said)
        said.remove(removed_whole(root))
        self.assertIn(said[0], ("svc_remove.sh: the installation in %s was removed meanwhile, by another run of this "
                                "script\n" % root, "%s is not there: nothing to remove\n" % root))
        self.assertEqual([], os.listdir(self.tmp))

    def test_an_install_and_a_removal_of_one_root_at_once_take_turns(self):
        """An install and the README's removal line of one configured root at once: the install first to hold the
        root's lock, or the removal, each then held stopped (SIGSTOP to all it runs) in the midst of its run while
        the other starts; or both started together. While the first is held, the other waits (it changes nothing, and has not
        ended 5 s later); then the removal finds the install's whole record and removes the root whole, or the
        install finds the root removed and lays it out anew, whole (a removal of it then removes it whole);
        neither fails, and nothing is left half."""
        root = os.path.join(self.tmp, "corv")
        lock = os.path.join(root, "lib", "corvagent", "install.lock")
        env = {k: v for k, v in os.environ.items() if k != "CORV_ROOT"}

        def start(what):
            argv = (["cmake", "--install", corv_e2e.BUILD, "--prefix", root] if what == "install"
                    else ["bash", "-c", readme_without_systemd(root)[1]])
            p = subprocess.Popen(argv, env=env, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 start_new_session=True)
            self.addCleanup(lambda: p.poll() is not None or (os.killpg(p.pid, signal.SIGKILL), p.communicate()))
            return p

        def lock_holder():
            """The process that holds the lock file's lock, as the kernel lists it (None when none does, or the file
            is gone)."""
            try:
                st = os.stat(lock)
            except FileNotFoundError:
                return None
            inode = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
            for line in read_text("/proc/locks").splitlines():
                fields = line.split()
                if len(fields) > 5 and fields[1] == "POSIX" and fields[5] == inode:
                    return int(fields[4])
            return None

        for first in ("install", "removal", None):
            with self.subTest(first=first or "both together"):
                self.configured(root)
                runs = {}
                if first is None:
                    runs = {what: start(what) for what in ("install", "removal")}
                else:
                    other = "removal" if first == "install" else "install"
                    runs[first] = start(first)
                    holder = [None]

                    def holds_or_ended():
                        holder[0] = lock_holder()
                        return holder[0] is not None or runs[first].poll() is not None

                    self.assertTrue(corv_e2e.wait_until(holds_or_ended, 120, 0.002))
                    if holder[0] is not None:
                        # The whole run held: the holder with the programs it runs (its session).
                        os.killpg(runs[first].pid, signal.SIGSTOP)
                        held = tree(root)
                        runs[other] = start(other)
                        try:
                            self.assertFalse(corv_e2e.wait_until(lambda: runs[other].poll() is not None, 5))
                            self.assertEqual(held, tree(root))
                        finally:
                            os.killpg(runs[first].pid, signal.SIGCONT)
                    else:
                        runs[other] = start(other)
                said = {what: p.communicate(timeout=600)[0].decode(errors="replace") for what, p in runs.items()}
                self.assertEqual({"install": 0, "removal": 0}, {w: p.returncode for w, p in runs.items()}, said)
                self.assertEqual(removed_whole(root), said["removal"])
                if first == "install":
                    self.assertFalse(os.path.lexists(root))
                if first == "removal" or os.path.lexists(root):
                    record = record_of(root)
                    self.assertIn(".", record["folder"])
                    self.assertEqual([], [p for p in record["folder"] if not os.path.isdir(os.path.join(root, p))])
                    self.assertEqual([], [p for p in record["file"] if not os.path.isfile(os.path.join(root, p))])
                    self.assertEqual((0, removed_whole(root)), remove_root(root))
                self.assertEqual([], os.listdir(self.tmp))

    def test_the_record_stays_whole_at_every_step_of_an_install(self):
        """A first install and an install again, each stopped at every step of its record (a kill there): the
        record found is the one before or the one after, whole; an install again completes it, and the root of
        its own is removed whole."""
        steps = ["begin:written", "begin:done", "end:written"]
        for again in (False, True):
            for step in steps:
                with self.subTest(install="again" if again else "first", step=step):
                    root = os.path.join(self.tmp, "root")
                    shutil.rmtree(root, ignore_errors=True)
                    before = None
                    if again:
                        install(root)
                        before = record_of(root)
                    code, err = install_into(root, env=dict(os.environ, CORV_INSTALL_FAULT=step))
                    self.assertNotEqual(0, code)
                    self.assertIn("Stopped at %s" % step, err)
                    if os.path.exists(os.path.join(root, RECORD)):
                        found = record_of(root)
                        if before is not None and step != "begin:done":
                            self.assertEqual(before, found)
                        else:
                            self.assertIn(".", found["folder"])
                    else:
                        self.assertEqual((False, "begin:written"), (again, step))
                    install(root)
                    after = record_of(root)
                    self.assertIn(".", after["folder"])
                    self.assertIn("bin/corvagent", after["file"])
                    self.assertEqual((0, removed_whole(root)), remove_root(root))
                    self.assertFalse(os.path.lexists(root))

    def test_two_installs_at_once_record_both(self):
        """Two installs of one new root at once, one by its path and one by a link to it: the record names both
        paths and everything laid out, and the root goes whole with the link."""
        root = os.path.join(self.tmp, "root")
        link = os.path.join(self.tmp, "root-link")
        os.makedirs(root)
        os.symlink(root, link)
        installs = [subprocess.Popen(["cmake", "--install", corv_e2e.BUILD, "--prefix", path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for path in (root, link)]
        for p in installs:
            _, err = p.communicate(timeout=300)
            self.assertEqual(0, p.returncode, err)
        record = record_of(root)
        self.assertEqual(sorted([root, link]), sorted(record["prefix"]))
        self.assertIn(".", record["folder"])
        self.assertIn("bin/svc_remove.sh", record["file"])
        self.assertEqual((0, removed_whole(root, links=[link])), remove_root(root))
        self.assertEqual([], os.listdir(self.tmp))


def start_traced(argv, user, detached=False):
    """argv run as user (a pwd entry), stopped at its start under this process as its debugger; its pid.
    detached: the debugger then leaves it, held stopped by SIGSTOP alone."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
            if libc.ptrace(0, 0, None, None) == 0:  # PTRACE_TRACEME: stopped once it has exec'd
                os.execv(argv[0], argv)
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        raise AssertionError("%s did not stop at its start (status %d)" % (argv[0], status))
    if detached:
        if libc.ptrace(17, pid, None, ctypes.c_void_p(signal.SIGSTOP)) != 0:  # PTRACE_DETACH, stopped by SIGSTOP
            raise AssertionError("%s not left stopped: errno %d" % (argv[0], ctypes.get_errno()))
        _, status = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status) or os.WSTOPSIG(status) != signal.SIGSTOP:
            raise AssertionError("%s not held by SIGSTOP (status %d)" % (argv[0], status))
    return pid


@corv_e2e.needs_other_user
class OtherUsersProcesses(unittest.TestCase):
    """Another user's processes that look like a root's own (named nginx with long command lines, or with this
    root's prefix on it and deaf to SIGQUIT; the root's own bin/corvagent, held stopped; one of nginx's workers'
    user named nginx that holds the root's access.log, which the rotation handed to that user) never keep the
    root's nginx and agent from being stopped, nor the root from being removed: the README's stop lines stop the
    root's own, each within its bound with exit 0, and say that those were left alone, which run on untouched; the
    removal line removes the root."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corv-others-")
        os.chmod(self.tmp, 0o755)  # as /opt is: the other user runs the root's programs
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.user = pwd.getpwnam(corv_e2e.OTHER_USER)
        self.fake = os.path.join(self.tmp, "other", "nginx")  # where the other user may run it
        os.makedirs(os.path.dirname(self.fake))
        with open(self.fake, "w") as f:
            f.write("#!/bin/sh\ntrap '' QUIT\nwhile :; do sleep 1; done\n")
        os.chmod(self.fake, 0o755)

    def started_as_other_user(self, argv, user=None):
        """argv as the other user (or user, a pwd entry), named after its program (once it has exec'd); ended at the
        end of the row. Its stack limit is raised so that a command line of some 4 MiB (450 000 arguments) fits."""
        def room():
            hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
            want = 64 << 20
            resource.setrlimit(resource.RLIMIT_STACK, (want if hard == resource.RLIM_INFINITY else min(want, hard),
                                                       hard))
        p = subprocess.Popen(corv_e2e.as_other_user(argv, user), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, cwd="/", preexec_fn=room)
        self.row.callback(p.wait)
        self.row.callback(p.kill)
        name = os.path.basename(argv[0])[:15] + "\n"
        self.assertTrue(corv_e2e.wait_until(lambda: corv_run.read_bytes("/proc/%d/comm" % p.pid) == name.encode(),
                                            60))
        return [p.pid]

    def traced_agent(self, prefix, detached=False):
        """The root's bin/corvagent run by the other user, held stopped (by this process as its debugger, or
        detached: by SIGSTOP alone); ended at the end of the row."""
        pid = start_traced([os.path.join(prefix, "bin", "corvagent")], self.user, detached)

        def end():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        self.row.callback(end)
        self.assertEqual(os.path.join(prefix, "bin", "corvagent"), os.readlink("/proc/%d/exe" % pid))
        return [pid]

    def workers_user_holding_the_log(self, prefix):
        """After the rotation has handed the root's logs to nginx's workers' user (renamed, then USR1 to the master),
        a process of that user named nginx (as any web application running as it may be) that holds the new
        access.log open and is deaf to SIGQUIT; ended at the end of the row."""
        group = nginx_workers_group()
        try:
            user = pwd.getpwnam("www-data")
        except KeyError:
            user = None
        if user is None or group is None:
            self.skipTest("needs the user and group www-data (nginx's workers' user, whom the rotation hands the "
                          "logs to)")
        logs = os.path.join(prefix, "bin", "nginx", "logs")
        access = os.path.join(logs, "access.log")
        os.rename(access, access + ".1")
        with open(os.path.join(logs, "nginx.pid")) as f:
            os.kill(int(f.read().strip()), signal.SIGUSR1)
        self.assertTrue(corv_e2e.wait_until(
            lambda: os.path.exists(access) and os.stat(access).st_uid == user.pw_uid, 30))
        holder = os.path.join(self.tmp, "other", "www", "nginx")
        os.makedirs(os.path.dirname(holder), exist_ok=True)
        with open(holder, "w") as f:
            f.write("#!/bin/sh\ntrap '' QUIT\nexec 3<\"$1\"\nwhile :; do sleep 1; done\n")
        os.chmod(holder, 0o755)
        pids = self.started_as_other_user([holder, access], user)
        self.assertTrue(corv_e2e.wait_until(
            lambda: os.path.exists("/proc/%d/fd/3" % pids[0]) and os.readlink("/proc/%d/fd/3" % pids[0]) == access,
            30))
        return pids

    def start_agent(self, prefix):
        """The root's agent in console mode, as the README starts it without systemd; once its log says it runs.
        Ended at the end of the row."""
        log = os.path.join(prefix, "log", "corvagent.log")
        start = os.path.getsize(log) if os.path.exists(log) else 0
        agent = subprocess.Popen([os.path.join(prefix, "bin", "corvagent")], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/", start_new_session=True,
                                 env={k: v for k, v in os.environ.items() if k != "CORV_ROOT"})
        self.row.callback(agent.wait)
        self.row.callback(agent.kill)

        def up():
            with open(log, "rb") as f:
                f.seek(start)
                return b"The agent has started" in f.read()
        self.assertTrue(corv_e2e.wait_until(lambda: agent.poll() is not None or (os.path.exists(log) and up()), 120))
        self.assertIsNone(agent.poll())
        return agent

    def test_other_users_look_alikes_neither_keep_the_root_running_nor_keep_it(self):
        # (row, what the other user runs, given the root's path; which stop line says of them (None: neither;
        # they claim nothing of the root), and what, given their pids)
        other = corv_e2e.OTHER_USER
        rows = [("12 nginx processes of another user with 100 000 arguments each",
                 lambda prefix: sum((self.started_as_other_user([self.fake] + ["x"] * 100000) for _ in range(12)),
                                    []),
                 None, None),
                ("an nginx process of another user with 450 000 arguments",
                 lambda prefix: self.started_as_other_user([self.fake] + ["x"] * 450000), None, None),
                ("an nginx process of another user naming this root's prefix, deaf to SIGQUIT",
                 lambda prefix: self.started_as_other_user([self.fake, "-p", prefix + "/bin/nginx/", "-c",
                                                            "conf/nginx.conf"]),
                 "nginx", lambda pids: r"svc_halt.sh: nginx %d \(user %s\) left alone: another user's process, not "
                 r"this installation's\n" % (pids[0], other)),
                ("another user's corvagent of this root, held stopped by a debugger", self.traced_agent,
                 "agent", lambda pids: r"svc_halt.sh: corvagent %d \(user %s\) left alone: another user's process, "
                 r"not this installation's\n" % (pids[0], other)),
                ("another user's corvagent of this root, held stopped by SIGSTOP",
                 lambda prefix: self.traced_agent(prefix, detached=True),
                 "agent", lambda pids: r"svc_halt.sh: corvagent %d \(user %s\) left alone: another user's process, "
                 r"not this installation's\n" % (pids[0], other)),
                ("a process of nginx's workers' user named nginx, holding the root's access.log after the rotation, "
                 "deaf to SIGQUIT", self.workers_user_holding_the_log,
                 "nginx", lambda pids: r"svc_halt.sh: nginx %d \(user www-data\) left alone: another user's process, "
                 r"not this installation's\n" % pids[0])]
        for n, (name, others, saying, says) in enumerate(rows):
            with self.subTest(row=name), contextlib.ExitStack() as self.row:
                prefix = os.path.join(self.tmp, "corv%d" % n)
                install(prefix)
                lay_root.configure(prefix, corv_e2e.free_port(), corv_e2e.free_port())
                stop, removal = readme_without_systemd(prefix)
                agent = self.start_agent(prefix)
                nginx = start_unit_nginx(self, prefix)
                # A row that fails ends the master, then its workers, which outlive a killed master.
                workers = []
                self.row.callback(lambda: [w.poll() is not None or end_quietly(w) for w in workers])
                self.row.callback(lambda: nginx.poll() is not None or nginx.kill())
                self.assertTrue(corv_e2e.wait_until(lambda: len(nginx_workers(nginx.pid)) == 2, 30))
                workers.extend(Daemon(pid) for pid in nginx_workers(nginx.pid))
                pids = others(prefix)

                # Each stop line within its own bound (10 s for nginx, 30 s for the agent).
                for program, bound in (("nginx", 10), ("agent", 30)):
                    line = [ln for ln in stop.splitlines() if "svc_halt.sh %s" % program in ln][0]
                    code, said, took = timed_shell(line)
                    self.assertEqual(0, code, said)
                    self.assertLess(took, bound + STOP_SLACK, said)
                    self.assertRegex(said, "^%s$" % says(pids) if program == saying else "^$")
                nginx.wait(timeout=30)
                for w in workers:
                    w.wait(timeout=30)
                agent.wait(timeout=30)
                self.assertEqual(1, read_text(os.path.join(prefix, "log", "corvagent.log")).count(STOP_LINE))
                self.assertEqual([None] * len(pids), [Daemon(pid).poll() for pid in pids])

                code, said = shell(removal)
                self.assertEqual(0, code, said)
                self.assertFalse(os.path.exists(prefix), said)
                self.assertEqual([None] * len(pids), [Daemon(pid).poll() for pid in pids])


if __name__ == "__main__":
    corv_e2e.main()
