"""Harness of the end-to-end tests: a real corvagent behind a real nginx over HTTPS.

Each AgentSite lays out its own installation root in a temporary folder (agent
configuration with a fresh password stored as hash and salt, plug-in manifest,
test plug-ins, nginx configuration from the shipped template, a self-signed
certificate made with the openssl tool), picks free loopback ports, starts
corvagent in console mode and nginx with its own prefix, and talks to them with
curl. Waits are bounded polls.
"""
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("CORV_TEST_SRC") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("CORV_BUILD_DIR") or os.path.join(SRC, "build", "dev")
sys.path.insert(0, os.path.join(SRC, "scripts"))
import lay_root  # noqa: E402

STAGE_BIN = os.path.join(BUILD, "stage", "bin")
AGENT = os.path.join(STAGE_BIN, "corvagent")
PRODUCT_SCRIPTS = ("svc_launch.sh", "svc_halt.sh", "logbundle.sh")
SHIFT = os.path.join(STAGE_BIN, "corvshift")
# The program that writes a root's ports, configuration and key password, as on an installed root.
SETUP = os.path.join(STAGE_BIN, "corvsetup")
TEST_PLUGINS = os.path.join(BUILD, "tests", "plugins")
TRAPD_PROBE = os.path.join(BUILD, "tests", "snmptrapd_probe")
SECRETS_PROBE = os.path.join(BUILD, "tests", "secrets_probe")
TEMPLATE = os.path.join(SRC, "packaging", "nginx", "nginx.conf")
USER = "admin"

# Test plug-ins of the REST behaviours: every name is a copy of one library that
# acts on the request's service and path.
REST_SERVICES = ["echo", "fail", "nonzero", "http500", "sleep", "attach", "throw", "app", "sqlserver",
                 "exchange", "device"]


def system_program(name):
    """The path of a program the host's packages install (nginx, logrotate) for a test to start: PATH's, else the
    system folders that only root's PATH has on Debian, since a user who is not root runs the tests with a PATH
    without them. None when neither holds it."""
    return shutil.which(name, path=os.pathsep.join([os.environ.get("PATH", os.defpath),
                                                     "/usr/local/sbin", "/usr/sbin", "/sbin"]))


# The ports this process has drawn, each reserved under a name in the abstract Unix
# socket namespace for as long as the process lives (corvtest::ReserveTestPort in
# the C++ tests reserves under the same names): a test process of either suite,
# another checkout or another user passes over a port another one drew, instead of
# binding it first in the moment before this one's server does. The kernel frees
# the names when the process ends; no file is made.
_reserved_ports = []


def _reserve_port(port):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind("\0corv-test-port-%d" % port)
    except OSError:
        s.close()
        return False
    _reserved_ports.append(s)
    return True


def free_port():
    """A loopback port nothing holds right now, drawn from below the kernel's
    ephemeral range: a port the kernel hands out for "any port" can be taken by
    another test's client connection before the server binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    if low <= 10000:
        low = 60999
    for _ in range(200):
        port = random.randint(10000, low - 1)
        if not _reserve_port(port):
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port")


# The build option that lets the agent honour its test-only environment settings
# (CORV_TEST_FREEZE_PAUSE_MS, CORV_TEST_HUNG_CALL_SEC, CORV_TEST_LOG_LIMIT_MS, CORV_TEST_LOG_ROTATE_BYTES).
TEST_SETTINGS_OPTION = "CORV_TEST_SETTINGS"


def test_settings_built():
    """Whether the build under test was configured to honour the agent's test-only settings."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            return any(line.strip().upper() in (TEST_SETTINGS_OPTION + ":BOOL=ON", TEST_SETTINGS_OPTION + ":BOOL=TRUE")
                       for line in f)
    except OSError:
        return False


# The exit code of a test script with a case that cannot run here (in this build, or as this user) and none failed:
# CTest shows the test as Skipped (SKIP_RETURN_CODE in tests/e2e/CMakeLists.txt).
SKIP_CODE = 77


def test_settings_reason(what):
    return ("needs %s: this build ignores the agent's test-only settings (configure it with -D%s=ON)"
            % (what, TEST_SETTINGS_OPTION))


def needs_test_settings(what):
    """Marks a TestCase class whose cases need the agent's test-only settings (what: which, for the skip
    reason): in a build that does not honour them every case of it is skipped, and main() runs it apart."""
    def mark(cls):
        cls.NEEDS_TEST_SETTINGS = what
        set_up_class = cls.setUpClass

        def guarded(klass):
            if not test_settings_built():
                raise unittest.SkipTest(test_settings_reason(what))
            set_up_class.__func__(klass)
        cls.setUpClass = classmethod(guarded)
        return cls
    return mark


# The user whose processes stand for another user's on this host (they must not steer the product's scripts).
OTHER_USER = "nobody"


def other_user_reason():
    """None when this run can start processes as OTHER_USER that reach a new temporary folder (root, the user
    there, setpriv); else why not."""
    if os.geteuid() != 0:
        return "needs root, to start processes as user %s" % OTHER_USER
    try:
        pw = pwd.getpwnam(OTHER_USER)
    except KeyError:
        return "needs a user %s" % OTHER_USER
    if shutil.which("setpriv") is None:
        return "needs setpriv (util-linux), to start processes as user %s" % OTHER_USER
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        if subprocess.run(as_other_user(["test", "-x", folder], pw)).returncode != 0:
            return "user %s cannot reach %s (a temporary folder): set TMPDIR to one it can" % (OTHER_USER, folder)
    finally:
        os.rmdir(folder)
    return None


def as_other_user(argv, pw=None):
    """argv run as OTHER_USER (its user and group, no other groups)."""
    pw = pw or pwd.getpwnam(OTHER_USER)
    return ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--clear-groups", "--"] + list(argv)


def needs_other_user(cls):
    """Marks a TestCase class whose cases start processes as another user (OTHER_USER): where this run cannot,
    every case of it is skipped, and main() runs it apart."""
    cls.NEEDS_OTHER_USER = True
    set_up_class = cls.setUpClass

    def guarded(klass):
        reason = other_user_reason()
        if reason:
            raise unittest.SkipTest(reason)
        set_up_class.__func__(klass)
    cls.setUpClass = classmethod(guarded)
    return cls


def main():
    """Runs the test module that calls it. Its first argument picks a part:
      --test-settings-cases   only the classes marked needs_test_settings; in a build that ignores those settings
                              nothing runs and the script ends with SKIP_CODE
      --other-user-cases      only the classes marked needs_other_user; where this run cannot start processes as
                              another user nothing runs and the script ends with SKIP_CODE
      --other-cases           every other class
    Each may name the classes it runs, of those it picks, after "=" (--test-settings-cases=A,B), so that
    CTest runs long ones apart.
      --share=K/N             the K-th of N shares of the cases --other-cases runs (1 <= K <= N): those cases, by
                              name, dealt out in turn, so that every one runs in exactly one share, a case added later
                              included
    Without any of these, as unittest.main: every class, or the classes and cases named.
    It ends with 1 when a case failed, else with SKIP_CODE when a case was skipped (it cannot run here: CTest shows
    the script as Skipped, not Passed), else with 0."""
    module = sys.modules["__main__"]
    part, _, names = (sys.argv[1] if len(sys.argv) > 1 else "").partition("=")
    marks = {"--test-settings-cases": "NEEDS_TEST_SETTINGS", "--other-user-cases": "NEEDS_OTHER_USER"}
    if part == "--share":
        m = re.fullmatch(r"([1-9][0-9]*)/([1-9][0-9]*)", names)
        if not m or int(m.group(1)) > int(m.group(2)):
            print("--share: K/N with 1 <= K <= N, not %r" % names, file=sys.stderr)
            sys.exit(2)
        share, shares = int(m.group(1)), int(m.group(2))
        unmarked = [c for c in vars(module).values()
                    if isinstance(c, type) and issubclass(c, unittest.TestCase) and c.__module__ == module.__name__
                    and not any(getattr(c, mark, None) for mark in marks.values())]
        loader = unittest.TestLoader()
        cases = sorted(_cases(unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in unmarked)),
                       key=lambda c: c.id())
        suite = unittest.TestSuite(c for i, c in enumerate(cases) if i % shares == share - 1)
        sys.exit(_exit_code(unittest.TextTestRunner(verbosity=2).run(suite)))
    if part not in marks and part != "--other-cases":
        sys.exit(_exit_code(unittest.main(module=module, verbosity=2, exit=False).result))
    classes = [c for c in vars(module).values()
               if isinstance(c, type) and issubclass(c, unittest.TestCase) and c.__module__ == module.__name__
               and ([m for m in marks.values() if getattr(c, m, None)] == ([marks[part]] if part in marks else []))]
    if names:
        wanted = names.split(",")
        unknown = sorted(set(wanted) - set(c.__name__ for c in classes))
        if unknown:
            print("%s: no such class in %s: %s" % (part, os.path.basename(module.__file__), ", ".join(unknown)),
                  file=sys.stderr)
            sys.exit(2)
        classes = [c for c in classes if c.__name__ in wanted]
    if part == "--test-settings-cases" and not test_settings_built():
        for c in classes:
            print("%s skipped: %s" % (c.__name__, test_settings_reason(c.NEEDS_TEST_SETTINGS)), file=sys.stderr)
        sys.exit(SKIP_CODE)
    reason = other_user_reason() if part == "--other-user-cases" else None
    if reason:
        for c in classes:
            print("%s skipped: %s" % (c.__name__, reason), file=sys.stderr)
        sys.exit(SKIP_CODE)
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in classes)
    sys.exit(_exit_code(unittest.TextTestRunner(verbosity=2).run(suite)))


def _exit_code(result):
    """A script's exit code after its run: 1 when a case failed; else SKIP_CODE when a case was skipped, so that
    a case that cannot run here (it needs root, say) is not taken for one that passed; else 0."""
    if not result.wasSuccessful():
        return 1
    return SKIP_CODE if result.skipped else 0


def proc_status_number(pid, field):
    """The number of a field of /proc/<pid>/status ("Threads", or "VmRSS" in kB) of a running process."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for process %d" % (field, pid))


def _cases(suite):
    """The single cases of a suite, nested suites opened."""
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _cases(item)
        else:
            yield item


def wait_until(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Reply:
    def __init__(self, status, body, headers, elapsed):
        self.status = status
        self.body = body
        self.headers = headers
        self.elapsed = elapsed

    def json(self):
        return json.loads(self.body.decode())


# Services of the freeze test plug-in (tp_freeze: scripted freeze, freeze-state and thaw answers, every call
# recorded); each is a copy of the one library.
FREEZE_SERVICES = ["db2", "oracle", "hana", "sybase", "device", "app"]


def rest_entries():
    return [("tp_" + s, "1.0", s, 1) for s in REST_SERVICES]


def install_rest_plugins(plugins_dir):
    src = os.path.join(TEST_PLUGINS, "tp_rest-1.0.so")
    for s in REST_SERVICES:
        shutil.copy2(src, os.path.join(plugins_dir, "tp_%s-1.0.so" % s))


def lay(root, https_port, agent_port, plugins=(), entries=(), user=USER, workers=None):
    """Lays out a test root (lay_root.lay_root, the programs run from the build: its configuration by the
    build's corvsetup) with its database tables, made the way an installation gets them: by the build's
    corvshift "table"."""
    info = lay_root.lay_root(root, TEMPLATE, SETUP, https_port, agent_port, plugins, entries, user, workers)
    lay_root.create_tables(root, SHIFT)
    return info


def freeze_entries(services=FREEZE_SERVICES):
    return [("tp_fz_" + s, "1.0", s, 1) for s in services]


def install_freeze_plugins(plugins_dir, services=FREEZE_SERVICES):
    src = os.path.join(TEST_PLUGINS, "tp_freeze-1.0.so")
    for s in services:
        shutil.copy2(src, os.path.join(plugins_dir, "tp_fz_%s-1.0.so" % s))


class Trapd:
    """A real snmptrapd on a free loopback port (the alarm tests' receiver, run by snmptrapd_probe), with its
    own configuration and state in folder. users: dicts of engineId, name, auth, authPassword, priv,
    privPassword; communities: SNMPv1/v2c communities it accepts."""

    def __init__(self, folder, users=(), communities=()):
        os.makedirs(folder, exist_ok=True)
        self.proc = subprocess.Popen([TRAPD_PROBE, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     universal_newlines=True)
        started = self._ask(json.dumps({"users": list(users), "communities": list(communities)}))
        if "port" not in started:
            self.stop()
            raise RuntimeError("snmptrapd did not start: %s" % started)
        self.port = started["port"]

    def _ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        return json.loads(answer) if answer else {}

    def traps(self):
        """Every notification received so far (a marker sent first shows that all sent before arrived): dicts
        of version, securityName, transport and vbs ([oid, printed value] pairs)."""
        if not self._ask("marker").get("ok"):
            raise RuntimeError("snmptrapd did not log its marker")
        return self._ask("traps")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class FreezeScript:
    """The folder of the freeze test plug-in (CORV_TP_FREEZE_DIR of the agent): its script of answers and the
    calls it recorded."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def env(self):
        return {"CORV_TP_FREEZE_DIR": self.folder}

    def answers(self, script):
        """{path: [{"errorCode": n, "state": s, "sleepMs": ms, "holdWhile": name}, ...]}; the n-th call of a path
        gets the n-th answer; "load:<plug-in name>" scripts the plug-in's load (tests/plugins/tp_freeze.cc)."""
        tmp = os.path.join(self.folder, "script.json.new")
        with open(tmp, "w") as f:
            json.dump(script, f)
        os.replace(tmp, os.path.join(self.folder, "script.json"))

    def _lines(self, name):
        try:
            with open(os.path.join(self.folder, name)) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def calls(self):
        return self._lines("calls.jsonl")

    def held(self):
        """The calls a "holdWhile" answer has held, in the order they began to wait: dicts of path, query, at."""
        return self._lines("held.jsonl")


def db_rows(root, sql, args=()):
    """Rows of a query on the root's database, read with Python's own sqlite3 (read-only)."""
    import sqlite3
    con = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "db", "corvagent.db"), uri=True, timeout=30)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def db_exec(root, sql, args=()):
    import sqlite3
    con = sqlite3.connect(os.path.join(root, "db", "corvagent.db"), timeout=30)
    try:
        with con:
            con.execute(sql, args)
    finally:
        con.close()


def register_receiver(root, port, version=3, agent_ip="Unknown"):
    """A trap receiver on 127.0.0.1, as the plug-in that registers receivers writes it into TrapInfoTable."""
    db_exec(root, "insert into TrapInfoTable (TrapServerIP, TrapPort, SnmpVersion, AgentIP) values (?, ?, ?, ?)",
            ("127.0.0.1", port, version, agent_ip))


def write_host_sn(root, serial):
    """The host serial number file (conf/HostSN); its first line less "-" is the SNMPv3 engine id."""
    with open(os.path.join(root, "conf", "HostSN"), "w") as f:
        f.write(serial + "\n")


def store_secrets(site, stored):
    """Stores freeze rows, the SNMP user and the nginx key password with the agent's own code
    (secrets_probe store; see there for the form of stored)."""
    r = subprocess.run([SECRETS_PROBE, site.root, "store"], env=site.env(), input=json.dumps(stored).encode(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if r.returncode != 0:
        raise RuntimeError("secrets_probe store failed: %s" % r.stderr.decode(errors="replace"))


def vb(trap, oid):
    """The printed value of a binding of a received notification ("" when absent)."""
    for o, v in trap["vbs"]:
        if o == oid:
            return v
    return ""


class AgentSite:
    """One installation root with its agent and nginx."""

    def __init__(self, workers=None, entries=None, with_plugins=True, manifest=True, agent_env=None):
        self.tmp = tempfile.mkdtemp(prefix="corv-e2e-")
        self.root = os.path.join(self.tmp, "root")
        self.https_port = free_port()
        self.agent_port = free_port()
        info = lay(self.root, self.https_port, self.agent_port, [], rest_entries() if entries is None else entries,
                   USER, workers)
        self.password = info["password"]
        self.cert = info["cert"]
        if with_plugins:
            install_rest_plugins(os.path.join(self.root, "bin", "plugins"))
        if not manifest:
            os.unlink(os.path.join(self.root, "conf", "pluginmgr.xml"))
        self.agent_env = dict(agent_env or {})
        self.agent = None
        self.nginx = None

    @classmethod
    def on_root(cls, root, https_port):
        """A site on an installation root laid out before (by lay_root), whose nginx
        listens on https_port; stop() leaves the root in place."""
        site = cls.__new__(cls)
        site.tmp = tempfile.mkdtemp(prefix="corv-e2e-")
        site.root = root
        site.https_port = https_port
        site.password = None
        site.cert = os.path.join(root, "bin", "nginx", "conf", "server.crt")
        site.agent_env = {}
        site.agent = None
        site.nginx = None
        return site

    def env(self, extra=None):
        env = dict(os.environ)
        env["CORV_ROOT"] = self.root
        env.pop("NOTIFY_SOCKET", None)
        if extra:
            env.update(extra)
        return env

    def log_text(self):
        try:
            with open(os.path.join(self.root, "log", "corvagent.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_agent(self, mode="wb"):
        self.agent_err = open(os.path.join(self.tmp, "agent.stderr"), mode)
        self.agent = subprocess.Popen([AGENT], env=self.env(self.agent_env), stdout=subprocess.DEVNULL,
                                      stderr=self.agent_err)

    def restart_agent(self, probe_key=None):
        """Stops the agent with SIGTERM and starts it again on the same root; nginx keeps running."""
        self.agent.send_signal(signal.SIGTERM)
        self.agent.wait(timeout=20)
        self.agent_err.close()
        self.start_agent("ab")
        if not wait_until(lambda: self.agent.poll() is not None or
                          self.request("/agent/echo/ping", body=b"{}", key=probe_key).status == 200, 60, 0.1):
            raise RuntimeError("the agent did not come up again:\n%s" % self.log_text()[-4000:])

    def start(self, probe_key=None):
        self.start_agent()
        nginx_globals = "daemon off;"
        if os.geteuid() == 0:
            # Workers must reach the temporary prefix, which only its owner may enter.
            nginx_globals += " user root;"
        ngx = os.path.join(self.root, "bin", "nginx")
        self.nginx = subprocess.Popen(
            [system_program("nginx") or "nginx", "-p", ngx + "/", "-c", "conf/nginx.conf",
             "-e", os.path.join(ngx, "logs", "error.log"), "-g", nginx_globals],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = wait_until(lambda: self.agent.poll() is not None or self.nginx.poll() is not None or
                           self.request("/agent/echo/ping", body=b"{}", key=probe_key).status == 200, 60, 0.1)
        if not ready or self.agent.poll() is not None or self.nginx.poll() is not None:
            # Everything that says why, read before stop() removes the folder that holds it.
            why = self.start_failure(ready)
            self.stop()
            raise RuntimeError("agent or nginx did not come up: " + why)
        return self

    def start_failure(self, ready):
        def tail(path):
            try:
                with open(path, errors="replace") as f:
                    return f.read()[-4000:]
            except OSError as e:
                return "(%s)" % e
        ngx_logs = os.path.join(self.root, "bin", "nginx", "logs")
        return ("%s; agent exit %s, nginx exit %s\nagent stderr:\n%s\nagent log:\n%s\nnginx error.log:\n%s" %
                ("no answer to the probe in 60 s" if not ready else "a process ended", self.agent.poll(),
                 self.nginx.poll(), tail(os.path.join(self.tmp, "agent.stderr")), self.log_text()[-4000:],
                 tail(os.path.join(ngx_logs, "error.log"))))

    def request(self, path, body=None, user=USER, key=None, method=None, headers=None, timeout=120, source=None):
        """One HTTPS request with curl; returns status, body and heads. source: the loopback address it comes
        from (127.0.0.1 unless given), which nginx passes on as the client's address."""
        out = os.path.join(self.tmp, "body-%d-%d" % (os.getpid(), time.monotonic_ns()))
        hdr = out + ".h"
        cmd = ["curl", "-sS", "--max-time", str(timeout), "--cacert", self.cert, "-o", out, "-D", hdr,
               "-w", "%{http_code}", "https://127.0.0.1:%d%s" % (self.https_port, path)]
        if source is not None:
            cmd += ["--interface", source]
        if user is not None:
            cmd += ["-H", "X-Auth-User: " + user]
        cmd += ["-H", "X-Auth-Key: " + (self.password if key is None else key)]
        if body is not None:
            cmd += ["--data-binary", "@-", "-H", "Content-Type: application/json"]
        if method:
            cmd += ["-X", method]
        for h in headers or []:
            cmd += ["-H", h]
        t0 = time.monotonic()
        proc = subprocess.run(cmd, input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = time.monotonic() - t0
        status = int(proc.stdout.decode() or "0")
        data = b""
        heads = {}
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
            os.unlink(out)
        if os.path.exists(hdr):
            with open(hdr, "rb") as f:
                for line in f.read().decode(errors="replace").splitlines()[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        heads[k.strip().lower()] = v.strip()
            os.unlink(hdr)
        return Reply(status, data, heads, elapsed)

    def stop(self):
        for p in (self.nginx, self.agent):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in (self.nginx, self.agent):
            if p is not None:
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.agent is not None:
            self.agent_err.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def login_statuses(root, https_port, keys, user=USER):
    """Starts corvagent and nginx on a root laid out before and sends one request
    per key; the HTTP statuses, in order. The first key must be accepted: it is
    the one start() waits with."""
    site = AgentSite.on_root(root, https_port)
    try:
        site.start(probe_key=keys[0])
        return [site.request("/agent/echo/ping", body=b"{}", user=user, key=k).status for k in keys]
    finally:
        site.stop()


def lay_test_root(root, https_port, agent_port, plugin, entry):
    """A root as the tests use it (programs run from the build): lay_root.lay_root with one plug-in; entry is
    "name:version:service"."""
    name, version, service = entry.split(":")
    return lay(root, https_port, agent_port, plugins=[plugin], entries=[(name, version, service, "1")])


def protect_test_root(root):
    """A test root (lay_test_root) in the product's form: the product scripts in its bin, signed under its key
    store, and its certificate key encrypted under a fresh key password, stored encrypted
    (lay_root.protect_key), all with the build's programs. Returns the key password."""
    for name in PRODUCT_SCRIPTS:
        shutil.copy2(os.path.join(STAGE_BIN, name), os.path.join(root, "bin", name))
    lay_root.sign_scripts(root, os.path.join(STAGE_BIN, "corvsign"))
    have_cert, state = lay_root.cert_in_place(root, SETUP)
    lay_root.refuse_unusable_key(lay_root._paths(root), state, False, setup=SETUP)
    return lay_root.protect_key(root, have_cert, SETUP)


if __name__ == "__main__":
    # For tests in other languages:
    #   corv_e2e.py login ROOT HTTPS_PORT KEY...   prints the statuses on one line, separated by blanks
    #   corv_e2e.py lay ROOT HTTPS_PORT AGENT_PORT PLUGIN ENTRY
    #                                              lays out a test root; prints its JSON line (password, cert)
    #   corv_e2e.py protect ROOT                   protect_test_root; prints a JSON line (key_password)
    if len(sys.argv) == 7 and sys.argv[1] == "lay":
        print(json.dumps(lay_test_root(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6])))
        sys.exit(0)
    if len(sys.argv) == 3 and sys.argv[1] == "protect":
        try:
            print(json.dumps({"key_password": protect_test_root(sys.argv[2])}))
        except lay_root.RootError as e:
            print(e, file=sys.stderr)
            sys.exit(1)
        sys.exit(0)
    if len(sys.argv) >= 5 and sys.argv[1] == "login":
        try:
            statuses = login_statuses(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
        except RuntimeError as e:
            print(e, file=sys.stderr)
            sys.exit(1)
        print(" ".join(str(x) for x in statuses))
        sys.exit(0)
    print("usage: corv_e2e.py login ROOT HTTPS_PORT KEY... | lay ROOT HTTPS_PORT AGENT_PORT PLUGIN ENTRY | "
          "protect ROOT", file=sys.stderr)
    sys.exit(2)
