"""Helpers of the tests of the run command and the installation: the run command as a user starts it, a watch
over the processes it starts, and snapshots of folders.

ProcessWatch samples /proc while a command runs: every process descended from it (with its start time, so that
a reused process id is never mistaken for it) and the command line of every process on the host, so that a
test can ask afterwards whether anything it started is still running and whether a secret ever stood on a
command line.
"""
import hashlib
import os
import pty
import select
import shlex
import shutil
import signal
import subprocess
import termios
import threading
import time

import corv_e2e

RUN_SH = os.path.join(corv_e2e.SRC, "scripts", "run.sh")
READY_LINE = "Ctrl-C stops both."


def proc_stat(pid):
    """(state, ppid, start time) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[19])


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def alive(pid, start):
    st = proc_stat(pid)
    return st is not None and st[2] == start and st[0] != "Z"


class ProcessWatch(threading.Thread):
    def __init__(self, root_pid, interval=0.003):
        super().__init__(daemon=True)
        self.root_pid = root_pid
        self.interval = interval
        self.halt = threading.Event()
        self.descendants = {}   # (pid, start time) -> its latest command line
        self.cmdlines = set()   # every command line seen on the host
        self.environs = set()   # environments of the descendants

    def run(self):
        while not self.halt.is_set():
            self.sample()
            time.sleep(self.interval)
        self.sample()

    def sample(self):
        parents = {}
        starts = {}
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            st = proc_stat(pid)
            if st is None:
                continue
            parents[pid] = st[1]
            starts[pid] = st[2]
            self.cmdlines.add(read_bytes("/proc/%d/cmdline" % pid))
        for pid in parents:
            p = pid
            while p in parents and p != self.root_pid and p > 1:
                p = parents[p]
            if p == self.root_pid and pid != self.root_pid:
                key = (pid, starts[pid])
                # The latest command line: a process may exec another program (setsid, setpriv, nginx).
                cmd = read_bytes("/proc/%d/cmdline" % pid)
                if cmd:
                    self.descendants[key] = cmd.replace(b"\0", b" ").decode(errors="replace")
                self.environs.add(read_bytes("/proc/%d/environ" % pid))

    def stop(self):
        self.halt.set()
        self.join()

    def still_running(self):
        """Descendants seen that are still alive: (pid, command line)."""
        return [(pid, cmd) for (pid, start), cmd in self.descendants.items() if alive(pid, start)]

    def started(self, needle):
        return any(needle in cmd for cmd in self.descendants.copy().values())

    def comes(self, needle, timeout=30):
        """Whether a descendant with needle in its command line is seen within timeout seconds: the watch
        samples at its own pace, which a loaded host slows, so a process that runs now may not be seen yet."""
        return corv_e2e.wait_until(lambda: self.started(needle), timeout)

    def carried(self, secret):
        """Command lines (of any process) and environments (of the descendants) that held the secret."""
        s = secret.encode()
        return [c for c in self.cmdlines | self.environs if s in c]


def wait_gone(watch, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end and watch.still_running():
        time.sleep(0.05)
    return watch.still_running()


class RunCommand:
    """scripts/run.sh on one root, with the test build's programs (no package check, no build) and the
    given ports, in a session of its own as a terminal's foreground job would be. Its output is read through a pipe;
    given stdout (an open file), its standard output goes there and the pipe carries its standard error alone."""

    def __init__(self, root, https_port=None, agent_port=None, env=None, stdout=None):
        self.root = root
        self.env = dict(os.environ)
        for k in ("CORV_ROOT", "NOTIFY_SOCKET", "CORV_HTTPS_PORT", "CORV_AGENT_PORT"):
            self.env.pop(k, None)
        self.env["CORV_RUN_BUILD_DIR"] = corv_e2e.BUILD
        if https_port:
            self.env["CORV_HTTPS_PORT"] = str(https_port)
        if agent_port:
            self.env["CORV_AGENT_PORT"] = str(agent_port)
        self.env.update(env or {})
        self.stdout = stdout
        self.timed_lines = []   # (monotonic time it came, line)
        self.started_at = None
        self.proc = None
        self.watch = None

    def start(self):
        # SIGINT as a terminal's job has it: a shell cannot catch a signal that was ignored when it started,
        # as it is for this test when it runs in the background of another shell.
        self.started_at = time.monotonic()
        old = signal.signal(signal.SIGINT, signal.SIG_DFL)
        try:
            self.proc = subprocess.Popen(["bash", RUN_SH, self.root], env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=self.stdout or subprocess.PIPE,
                                         stderr=subprocess.PIPE if self.stdout else subprocess.STDOUT,
                                         start_new_session=True)
        finally:
            signal.signal(signal.SIGINT, old)
        self.watch = ProcessWatch(self.proc.pid)
        self.watch.start()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def pipe(self):
        return self.proc.stderr if self.stdout else self.proc.stdout

    def _read(self):
        for raw in self.pipe():
            self.timed_lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))

    @property
    def lines(self):
        return [line for _, line in self.timed_lines.copy()]

    @property
    def output(self):
        return "\n".join(self.lines)

    def ready(self):
        return any(line.startswith(READY_LINE) for line in self.lines)

    def wait_ready(self, timeout=300):
        """True once the run command says it runs; False when it ended first."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.ready():
                return True
            if self.proc.poll() is not None:
                self.reader.join(5)
                return self.ready()
            time.sleep(0.05)
        raise AssertionError("run command not ready after %d s:\n%s" % (timeout, self.output))

    def wait(self, timeout=120):
        """The run command's exit code, once it has ended; the watch stops then. Past the timeout it fails with
        what the run command printed (each line with the second it came, counted from the start) and what of it
        still runs."""
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            running = self.watch.still_running()
            raise AssertionError("run command still running after %d s:\n%s\nstill running: %s" % (
                timeout, "\n".join("%7.1f %s" % (t - self.started_at, l) for t, l in self.timed_lines), running))
        finally:
            self._close_output()
            self.watch.stop()
        return rc

    def _close_output(self):
        """Closes the output pipe once the reader has seen its end: closing it under a reader that still waits on
        it (a process that outlived the run command holds its other end) would wait with it."""
        self.reader.join(5)
        if not self.reader.is_alive():
            self.pipe().close()

    def ctrl_c(self):
        """What Ctrl-C in its terminal does: SIGINT to the whole foreground job."""
        os.killpg(self.proc.pid, signal.SIGINT)

    def kill_everything(self):
        """Clean-up after a failed test: whatever it started, whatever state it is in."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.watch is not None:
            self.watch.stop()
            for pid, _ in self.watch.still_running():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        if self.proc is not None:
            self._close_output()

    def example(self):
        """The example command line it printed."""
        for line in self.lines:
            if line.strip().startswith("printf 'Password of"):
                return line.strip()
        raise AssertionError("no example in:\n" + self.output)

    def password(self):
        """The password it showed (None when it showed none)."""
        for line in self.lines:
            if "password (shown only now" in line:
                return line.rsplit(": ", 1)[1].strip()
        return None

    def key_password(self):
        """The certificate key password it showed (None when it showed none)."""
        for line in self.lines:
            if line.startswith("Certificate key password ("):
                return line.rsplit(": ", 1)[1].strip()
        return None


def console(argv, steps, env=None, timeout=60):
    """Runs argv on a new pseudo-terminal, as an operator's console: each (prompt, keys) step is typed once the
    prompt has been shown (as often as the steps name it so far) and the program reads keys without echo.
    Returns (exit code, everything the terminal showed); the program is killed when it outlives timeout."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True)
    shown = b""
    end = time.monotonic() + timeout

    def pump(wait):
        nonlocal shown
        ready, _, _ = select.select([master], [], [], wait)
        if ready:
            try:
                shown += os.read(master, 4096)
            except OSError:
                pass

    def keys_mode():
        lflag = termios.tcgetattr(slave)[3]
        return lflag & (termios.ECHO | termios.ICANON) == 0

    try:
        seen = {}
        for prompt, keys in steps:
            seen[prompt] = seen.get(prompt, 0) + 1
            while time.monotonic() < end and not (shown.count(prompt.encode()) >= seen[prompt] and keys_mode()):
                if proc.poll() is not None:
                    break
                pump(0.02)
            os.write(master, keys.encode())
        while time.monotonic() < end and proc.poll() is None:
            pump(0.05)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        pump(0.2)
        return proc.returncode, shown.decode(errors="replace")
    finally:
        os.close(master)
        os.close(slave)


def failing_program(path, word=None, real=None):
    """A fault seam: puts at path a program that fails, saying so (given word: only when its arguments hold word;
    otherwise it runs real)."""
    text = "#!/bin/sh\n"
    if word:
        text += 'case " $* " in *" %s "*) ;; *) exec %s "$@" ;; esac\n' % (word, shlex.quote(real))
    with open(path, "w") as f:
        f.write(text + 'echo "fault seam: $0 $*" >&2\nexit 1\n')
    os.chmod(path, 0o755)


def pausing_program(folder, name, word):
    """A fault seam: puts into folder a program called name that runs the real one (the one PATH finds now) unless
    its arguments hold word; then it stays, until its parent process dies (it gets SIGKILL then), having created
    folder/<name>.reached. Returns the environment whose PATH finds it first and the path of that file."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    reached = path + ".reached"
    q = shlex.quote
    with open(path, "w") as f:
        # The file comes once the parent-death signal is set: a parent that dies from then on takes it along.
        f.write('#!/bin/sh\ncase " $* " in *" %s "*) ;; *) exec %s "$@" ;; esac\n'
                'exec %s --pdeathsig KILL -- sh -c \': >"$1"; exec sleep 600\' sh %s\n'
                % (word, q(shutil.which(name)), q(shutil.which("setpriv")), q(reached)))
    os.chmod(path, 0o755)
    return {"PATH": folder + os.pathsep + os.environ["PATH"]}, reached


def key_opens(path, password):
    """True when the openssl tool opens the key file at path with password (on its standard input)."""
    return subprocess.run(["openssl", "pkey", "-in", path, "-passin", "stdin", "-noout"],
                          input=(password + "\n").encode(), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def change_key_password(root, password, key_password, new_password):
    """corvcli chgcrtpwd of root (without CORV_ROOT) on a console, answered with the agent password, the key
    password and the new one: (exit code, what the console showed)."""
    env = {k: v for k, v in os.environ.items() if k != "CORV_ROOT"}
    return console([os.path.join(root, "bin", "corvcli"), "chgcrtpwd"],
                   [("Enter password of admin:", password + "\r"), ("Enter old password:", key_password + "\r"),
                    ("Enter new password:", new_password + "\r"), ("Enter the new password again:", new_password + "\r")],
                   env)


def run_example(line, password):
    """Runs the printed example as pasted into bash and answered with the password."""
    return subprocess.run(["bash", "-c", line], input=(password + "\n").encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


def tree_snapshot(path):
    """Every entry below path (path itself included): type, mode, size, modification time and content."""
    out = {}

    def entry(p):
        st = os.lstat(p)
        data = None
        if os.path.islink(p):
            data = os.readlink(p)
        elif os.path.isfile(p):
            with open(p, "rb") as f:
                data = hashlib.sha256(f.read()).hexdigest()
        return (st.st_mode, st.st_size, st.st_mtime_ns, data)

    out["."] = entry(path)
    if os.path.isdir(path) and not os.path.islink(path):
        for dirpath, dirnames, filenames in os.walk(path):
            for n in dirnames + filenames:
                p = os.path.join(dirpath, n)
                out[os.path.relpath(p, path)] = entry(p)
    return out
