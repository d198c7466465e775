"""Installation as a service: `cmake --install` into a temporary root, the root configured, then the installed
agent and nginx started exactly as their systemd units start them; the installed agent must serve needing
nothing of the build tree, and a second install must keep what the host made its own."""
import base64
import contextlib
import ctypes
import grp
import hashlib
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import socket
import stat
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
    return ("svc_remove.sh: removed %s: the installation's own folder, with its programs, configuration, key "
            "store, database and logs\n" % where +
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


def key_under_the_empty_password(key, form):
    """The key of the key file at key, encrypted under the empty password: "PKCS#8 v2" (AES-256-CBC, by the openssl
    tool) or "traditional PEM" (a Proc-Type header), which the tool does not write under an empty password: the
    cipher key of its DEK-Info line is derived here as libcrypto derives it (EVP_BytesToKey: MD5, one round, the
    IV's first 8 bytes as salt) and the tool encrypts the key's DER with it."""
    if form == "PKCS#8 v2":
        return subprocess.run(["openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", key, "-passout", "stdin"],
                              input=b"\n", stdout=subprocess.PIPE, check=True).stdout
    der = subprocess.run(["openssl", "rsa", "-in", key, "-traditional", "-outform", "DER"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout
    iv = os.urandom(16)
    block = hashlib.md5(iv[:8]).digest()
    cipher_key = block + hashlib.md5(block + iv[:8]).digest()
    body = base64.b64encode(subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", cipher_key.hex(), "-iv",
                                            iv.hex()], input=der, stdout=subprocess.PIPE, check=True).stdout)
    lines = b"".join(body[i:i + 64] + b"\n" for i in range(0, len(body), 64))
    return (b"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,%s\n\n%s"
            b"-----END RSA PRIVATE KEY-----\n" % (iv.hex().upper().encode(), lines))


def configure_as_operator(prefix, *args, env=None):
    """lay_root.py configure as an operator runs it: (exit code, standard output, standard error)."""
    r = subprocess.run([sys.executable, os.path.join(corv_e2e.SRC, "scripts", "lay_root.py"), "configure", prefix] +
                       [str(a) for a in args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def openssl_failing_at(folder, word):
    """The environment of a run whose openssl tool (a fault seam in folder) fails when its arguments hold word."""
    os.makedirs(folder, exist_ok=True)
    corv_run.failing_program(os.path.join(folder, "openssl"), word, shutil.which("openssl"))
    return dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"])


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


class InstalledRoot(unittest.TestCase):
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

    def test_configure_refuses_a_key_nginx_cannot_read_before_storing_anything(self):
        """configure (the script, as an operator runs it) beside a certificate whose key file it cannot use (one
        that holds no key nginx reads, an encrypted one whose password is not stored, one the openssl tool does not
        open as nginx does): a line that says so and what to do, exit 2, no traceback, and nothing stored or
        created, on a new root and on a configured one; with the key in PEM form the root configures."""
        install(self.prefix)
        conf_dir = os.path.join(self.prefix, "bin", "nginx", "conf")
        key = os.path.join(conf_dir, "server.key")
        lay_root.make_cert(conf_dir)
        with open(key, "rb") as f:
            pem = f.read()
        encrypted_der = subprocess.run(["openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", key, "-outform",
                                        "DER", "-passout", "stdin"], input=b"Key@Pass123\n", stdout=subprocess.PIPE,
                                       check=True).stdout

        encrypted_pem = subprocess.run(["openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", key, "-passout",
                                        "stdin"], input=b"Key@Pass123\n", stdout=subprocess.PIPE, check=True).stdout
        no_key = "%s holds no private key that nginx reads (a PEM key, encrypted or not): nothing was changed." % key

        def refused(name, content, message=no_key, env=None):
            with self.subTest(case=name):
                with open(key, "wb") as f:
                    f.write(content)
                before = {d: corv_run.tree_snapshot(os.path.join(self.prefix, d)) for d in ("conf", "bin/nginx/conf")}
                code, out, err = configure_as_operator(self.prefix, env=env)
                self.assertEqual((2, ""), (code, out), err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(before, {d: corv_run.tree_snapshot(os.path.join(self.prefix, d))
                                          for d in ("conf", "bin/nginx/conf")})

        refused("an encrypted key in DER form, on a new root", encrypted_der)
        refused("an empty key file, on a new root", b"")
        refused("an encrypted key whose password is not stored, on a new root", encrypted_pem,
                "%s is encrypted, but no password for it is stored in %s: nothing was changed." %
                (key, os.path.join(self.prefix, "conf", "agent_cfg.xml")))
        refused("a key the openssl tool does not open (a fault seam), on a new root", pem,
                "%s opens without a password as nginx reads it, but the openssl tool, which is to encrypt it, does "
                "not open it: nothing was changed." % key,
                openssl_failing_at(os.path.join(self.tmp, "fakebin"), "-noout"))
        with self.subTest(case="a link to a missing key file, on a new root"):
            gone = os.path.join(self.tmp, "gone.key")
            os.remove(key)
            os.symlink(gone, key)
            code, out, err = configure_as_operator(self.prefix)
            self.assertEqual((2, ""), (code, out), err)
            self.assertIn("%s is a symbolic link to %s, which is not there: nothing was changed." % (key, gone), err)
            self.assertFalse(os.path.exists(gone))
            os.remove(key)
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "conf", "agent_cfg.xml")))
        # A mistyped key file is told apart from one that is not encrypted.
        self.assertEqual("missing", lay_root.key_state(self.prefix, key + ".mistyped"))
        with open(key, "wb") as f:
            f.write(pem)
        self.assertEqual("not encrypted", lay_root.key_state(self.prefix, key))
        info = lay_root.configure(self.prefix)
        self.assertIsNotNone(info["key_password"])
        self.assertEqual("encrypted", lay_root.key_state(self.prefix, key))
        # A configured root keeps its stored key password and configuration.
        refused("an empty key file, on a configured root", b"")

    def test_configure_encrypts_a_key_under_the_empty_password_and_nginx_serves_with_it(self):
        """A key encrypted under the empty password is no secret: nginx opens it as a plain one (it hands over the
        empty password when it has none). configure, as an operator runs it, encrypts it under a fresh key password,
        in both forms, beside a new configuration and a configured one: exit 0, both new passwords shown, no
        traceback, no copy left behind. nginx started by corvcli startnginx then serves HTTPS with it; configure
        again keeps it, and corvcli chgcrtpwd changes its password, with which nginx starts again."""
        # (key form, whether the root is configured before its key is put under the empty password)
        rows = [("PKCS#8 v2", False), ("traditional PEM", True)]
        for form, configured in rows:
            with self.subTest(form=form, configured=configured):
                self.prefix = os.path.join(self.tmp, form.replace(" ", "_").replace("#", ""))
                install(self.prefix)
                conf_dir = os.path.join(self.prefix, "bin", "nginx", "conf")
                key = os.path.join(conf_dir, "server.key")
                https, agent_port = corv_e2e.free_port(), corv_e2e.free_port()
                if configured:
                    first = lay_root.configure(self.prefix, https, agent_port)
                    password = first["password"]
                    plain = subprocess.run(["openssl", "pkey", "-in", key, "-passin", "stdin"],
                                           input=(first["key_password"] + "\n").encode(), stdout=subprocess.PIPE,
                                           check=True).stdout
                    with open(key, "wb") as f:
                        f.write(plain)
                    ports = ()
                else:
                    lay_root.make_cert(conf_dir)
                    ports = ("--https-port", https, "--agent-port", agent_port)
                with open(key + ".empty", "wb") as f:
                    f.write(key_under_the_empty_password(key, form))
                os.replace(key + ".empty", key)
                self.assertEqual((True, False), (corv_run.key_opens(key, ""), corv_run.key_opens(key, "wrong-password")))
                self.assertEqual("not encrypted", lay_root.key_state(self.prefix, key))

                code, out, err = configure_as_operator(self.prefix, *ports)
                self.assertEqual((0, ""), (code, err))
                if not configured:
                    password = shown_password(out, "Agent user:")
                    self.assertIsNotNone(password, out)
                key_password = shown_password(out, "Certificate key password")
                self.assertIsNotNone(key_password, out)
                self.assertEqual((False, True), (corv_run.key_opens(key, ""), corv_run.key_opens(key, key_password)))
                self.assertEqual(0o600, stat.S_IMODE(os.stat(key).st_mode))
                self.assertEqual([], [n for n in os.listdir(conf_dir) if n.endswith(".new")])
                again = lay_root.configure(self.prefix)
                self.assertEqual((None, None), (again["password"], again["key_password"]))

                agent = self.start_agent()
                nginx = self.start_nginx()
                cert = os.path.join(conf_dir, "server.crt")
                self.assertTrue(corv_e2e.wait_until(
                    lambda: self.request(https, cert, password, "/agent/echo/x")[0] == 200, 60, 0.1))
                self.assertEqual((200, '{"echo":{},"query":{},"url":"/echo/x"}'),
                                 self.request(https, cert, password, "/agent/echo/x"))
                new_password = "New@Pass34"
                code, shown = corv_run.change_key_password(self.prefix, password, key_password, new_password)
                self.assertEqual(0, code, shown)
                self.assertEqual((False, True), (corv_run.key_opens(key, key_password), corv_run.key_opens(key, new_password)))
                nginx.send_signal(signal.SIGTERM)
                nginx.wait(timeout=30)
                nginx = self.start_nginx()
                self.assertTrue(corv_e2e.wait_until(
                    lambda: self.request(https, cert, password, "/agent/echo/x")[0] == 200, 60, 0.1))
                self.stop_agent(agent)
                nginx.send_signal(signal.SIGTERM)
                nginx.wait(timeout=30)

    def test_configure_that_fails_at_a_step_shows_what_it_made_and_completes_when_run_again(self):
        """A step of configure on a new root that fails after the agent password was made (a fault seam at each
        such step): exit 2, a line that says which step failed, no traceback, the passwords made so far shown with
        it (their only showing), the key file as it was and no copy beside it. configure run again keeps the agent
        password and completes the root, and the passwords shown are the root's: chgcrtpwd takes both."""
        def in_root(program):
            return lambda prefix: corv_run.failing_program(os.path.join(prefix, "bin", program))

        def openssl(word):
            return lambda prefix: openssl_failing_at(os.path.join(self.tmp, "fakebin"), word)

        # (step, its fault, the key put beside a certificate before (None: no certificate), the failure's line)
        rows = [("signing the product scripts", in_root("corvsign"), None, "Signing the product scripts of"),
                ("creating the database tables", in_root("corvshift"), None, "Creating the database tables of"),
                ("encrypting the key", openssl("-aes256"), "PKCS#8 v2", "Encrypting "),
                ("making the certificate", openssl("req"), None, "Making a self-signed certificate in ")]
        for step, fault, form, line in rows:
            with self.subTest(step=step):
                prefix = os.path.join(self.tmp, step.replace(" ", "_"))
                install(prefix)
                conf_dir = os.path.join(prefix, "bin", "nginx", "conf")
                key = os.path.join(conf_dir, "server.key")
                if form:
                    lay_root.make_cert(conf_dir)
                    with open(key + ".empty", "wb") as f:
                        f.write(key_under_the_empty_password(key, form))
                    os.replace(key + ".empty", key)
                before = corv_run.tree_snapshot(conf_dir)["server.key"] if form else None
                programs = {p: corv_run.read_bytes(os.path.join(prefix, "bin", p)) for p in ("corvsign", "corvshift")}

                code, out, err = configure_as_operator(prefix, env=fault(prefix))
                self.assertEqual((2, ""), (code, out), err)
                self.assertIn(line, err)
                self.assertNotIn("Traceback", err)
                self.assertIn("Configure %s again once that is mended" % prefix, err)
                password = shown_password(err, "Agent user:")
                self.assertIsNotNone(password, err)
                self.assertEqual([], [n for n in os.listdir(conf_dir) if n.endswith(".new")])
                if form:
                    self.assertEqual(before, corv_run.tree_snapshot(conf_dir)["server.key"])

                for name, content in programs.items():
                    with open(os.path.join(prefix, "bin", name), "wb") as f:
                        f.write(content)
                code, out, err = configure_as_operator(prefix)
                self.assertEqual((0, ""), (code, err))
                self.assertIn("its password is kept", out)
                key_password = shown_password(out, "Certificate key password")
                self.assertEqual((False, True), (corv_run.key_opens(key, ""), corv_run.key_opens(key, key_password)))
                code, shown = corv_run.change_key_password(prefix, password, key_password, "New@Pass34")
                self.assertEqual(0, code, shown)
                self.assertTrue(corv_run.key_opens(key, "New@Pass34"))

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


class CertificatePair(unittest.TestCase):
    def test_a_stop_at_every_rename_of_a_new_pair_leaves_no_certificate_without_its_key(self):
        """The certificate and key made beside a certificate left there alone: a stop at each of the pair's file
        steps (fault seam on os.replace and os.unlink) leaves either the old certificate with no key beside it, or
        no certificate; the next run then makes a pair whose key is the certificate's."""
        def public(args, data=None):
            return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, check=True).stdout

        for stop_at in range(3):
            with self.subTest(stop_at=stop_at), tempfile.TemporaryDirectory() as conf_dir:
                crt = os.path.join(conf_dir, "server.crt")
                key = os.path.join(conf_dir, "server.key")
                lay_root.make_cert(conf_dir)
                os.unlink(key)
                with open(crt, "rb") as f:
                    old_cert = f.read()
                steps = []
                real = {"replace": os.replace, "unlink": os.unlink}

                def step(name):
                    def run(*args):
                        if len(steps) == stop_at:
                            raise OSError("stopped at step %d" % stop_at)
                        steps.append(name)
                        return real[name](*args)
                    return run

                os.replace, os.unlink = step("replace"), step("unlink")
                try:
                    with self.assertRaises((OSError, lay_root.RootError)):
                        lay_root.make_cert(conf_dir)
                finally:
                    os.replace, os.unlink = real["replace"], real["unlink"]
                if os.path.exists(crt):
                    with open(crt, "rb") as f:
                        self.assertEqual(old_cert, f.read(), "a certificate in place after the stop is the old one")
                    self.assertFalse(os.path.exists(key), "no new key beside the old certificate")
                lay_root.make_cert(conf_dir)
                self.assertEqual(public(["x509", "-in", crt, "-pubkey", "-noout"]),
                                 public(["pkey", "-in", key, "-pubout"]))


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


def record_of(root):
    """The installation's record of root, {kind: [path, ...]}; every line one of its four kinds."""
    record = {"prefix": [], "folder": [], "tree": [], "file": []}
    for line in read_text(os.path.join(root, "lib", "corvagent", "install_manifest.txt")).splitlines():
        if not line.startswith("#"):
            kind, tab, path = line.partition("\t")
            if kind not in record or not tab or not path:
                raise AssertionError("not a line of the record: %r" % line)
            record[kind].append(path)
    return record


def remove_root(path):
    """The root's own svc_remove.sh, run by path (the root's, or a link's), as the README runs it."""
    return shell(shlex.quote(os.path.join(path, "bin", "svc_remove.sh")))


class RootRemoval(unittest.TestCase):
    """bin/svc_remove.sh deletes only what the installation laid out (its record, written by every install) and
    what the root's programs made in the folders it made; it says what it removed, and what it left and why. A
    root whose bin/ is a link to another root's is refused, and a link that led to the root goes with it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corv-remove-")
        os.chmod(self.tmp, 0o755)  # as /opt is
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def configured(self, path):
        """A root installed by path and configured (the programs make their files in it)."""
        install(path)
        lay_root.configure(path, corv_e2e.free_port(), corv_e2e.free_port())

    def test_removal_deletes_only_what_the_installation_laid_out(self):
        foreign = {"bin/otherd": b"another program\n", "lib/libother.so": b"its library\n",
                   "etc/other.conf": b"its configuration\n", "share/otherapp/data.txt": b"its data\n"}

        def lay_foreign(folder, files):
            for name, data in files.items():
                os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)

        def own_root(_):
            root = os.path.join(self.tmp, "own")
            self.configured(root)
            install(root)  # installed again: the record stays true
            return root, root, {}, 0, removed_whole(root)

        def shared_prefix(_):
            root = os.path.join(self.tmp, "shared")
            lay_foreign(root, foreign)
            self.configured(root)
            return root, root, foreign, 0, (
                "svc_remove.sh: left %s: it was there before the installation; it holds bin, etc, lib, share\n"
                "svc_remove.sh: left %s/bin: it was there before the installation; it holds otherd\n"
                "svc_remove.sh: left %s/lib: it was there before the installation; it holds libother.so\n"
                % (root, root, root))

        def later_files(_):
            root = os.path.join(self.tmp, "later")
            self.configured(root)
            added = {"notes.txt": b"the operator's\n", "bin/otherd": b"another program\n",
                     "lib/systemd/system/other.service": b"[Service]\n"}
            lay_foreign(root, added)
            return root, root, added, 0, (
                "svc_remove.sh: left %s: the installation made it, but it holds what the installation did not lay "
                "out: bin, lib, notes.txt\n"
                "svc_remove.sh: left %s/bin: the installation made it, but it holds what the installation did not "
                "lay out: otherd\n"
                "svc_remove.sh: left %s/lib: the installation made it, but it holds what the installation did not "
                "lay out: systemd\n"
                "svc_remove.sh: left %s/lib/systemd: the installation made it, but it holds what the installation "
                "did not lay out: system\n"
                "svc_remove.sh: left %s/lib/systemd/system: the installation made it, but it holds what the "
                "installation did not lay out: other.service\n" % ((root,) * 5))

        def bin_a_link(_):
            other = os.path.join(self.tmp, "other-root")
            self.configured(other)
            root = os.path.join(self.tmp, "linked-bin")
            os.makedirs(root)
            os.symlink(os.path.join(other, "bin"), os.path.join(root, "bin"))
            return root, root, None, 1, (
                "svc_remove.sh: %s/bin is a symbolic link (to %s/bin), not the folder an install lays out: %s is not "
                "an installation root, and nothing was removed (remove the root that link leads to by its own "
                "bin/svc_remove.sh)\n" % (root, other, root))

        def link_left(_):
            root = os.path.join(self.tmp, "disk", "corv")
            os.makedirs(root)  # a new, empty folder
            link = os.path.join(self.tmp, "corv-link")
            os.symlink(root, link)
            self.configured(link)  # installed by the link, removed by the real path
            return root, root, {}, 0, removed_whole(root, links=[link])

        def through_a_linked_folder(_):
            root = os.path.join(self.tmp, "disk2", "corv")
            install(root)
            os.symlink(os.path.join(self.tmp, "disk2"), os.path.join(self.tmp, "opt"))
            by = os.path.join(self.tmp, "opt", "corv")  # /opt a link to another disk
            return root, by, {}, 0, removed_whole(root, named=by)

        def no_record(_):
            root = os.path.join(self.tmp, "unrecorded")
            self.configured(root)
            os.remove(os.path.join(root, "lib", "corvagent", "install_manifest.txt"))
            return root, root, None, 1, None

        # (row, the root laid out, by which path it is removed, what must stay in it (None: all of it), exit
        # code, what it says (None: only that nothing was removed))
        rows = [("a root of its own", own_root), ("a prefix shared with another program's files", shared_prefix),
                ("files another program put into the root's folders after the install", later_files),
                ("bin/ a link to another root's bin/", bin_a_link),
                ("a link the root was installed by, removed by its real path", link_left),
                ("a root removed by a path through a linked folder above it", through_a_linked_folder),
                ("a root without its record", no_record)]
        for name, lay in rows:
            with self.subTest(row=name):
                root, by, stays, code, lines = lay(name)
                before, dangling_before = contents(self.tmp), dangling(self.tmp)
                got, said = remove_root(by)
                self.assertEqual(code, got, said)
                if stays is None:
                    self.assertEqual(before, contents(self.tmp), said)
                    self.assertIn("nothing was removed", said)
                else:
                    self.assertEqual(stays, {k: v for k, v in contents(root).items() if v != "folder"}
                                     if os.path.exists(root) else {}, said)
                    # No link that led to what was removed is left dangling.
                    self.assertEqual(set(), dangling(self.tmp) - dangling_before, said)
                if lines is not None and code == 0 and stays:
                    # The line that says what went, then the lines that say what stays and why.
                    first, _, rest = said.partition("\n")
                    self.assertRegex(first, r"^svc_remove.sh: removed from %s what the installation laid out and "
                                     r"its programs made there: \d+ files and the folders " % re.escape(root))
                    self.assertEqual(lines, rest)
                elif lines is not None:
                    self.assertEqual(lines, said)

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
                    r = subprocess.run(["cmake", "--install", corv_e2e.BUILD, "--prefix", root],
                                       env=dict(os.environ, CORV_INSTALL_FAULT=step), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
                    self.assertNotEqual(0, r.returncode)
                    self.assertIn(b"Stopped at %s" % step.encode(), r.stderr)
                    record = os.path.join(root, "lib", "corvagent", "install_manifest.txt")
                    if os.path.exists(record):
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
    root's prefix on it and deaf to SIGQUIT; the root's own bin/corvagent, held stopped) never keep the root's
    nginx and agent from being stopped, nor the root from being removed: the README's stop lines stop the root's
    own, each within its bound with exit 0, and say that those were left alone, which run on untouched; the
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

    def started_as_other_user(self, argv):
        """argv as the other user, named after its program (once it has exec'd); ended at the end of the row. Its
        stack limit is raised so that a command line of some 4 MiB (450 000 arguments) fits."""
        def room():
            hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
            want = 64 << 20
            resource.setrlimit(resource.RLIMIT_STACK, (want if hard == resource.RLIM_INFINITY else min(want, hard),
                                                       hard))
        p = subprocess.Popen(corv_e2e.as_other_user(argv), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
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
                 r"not this installation's\n" % (pids[0], other))]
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
