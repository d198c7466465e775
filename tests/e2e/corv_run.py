"""Helpers of the tests of the run command and the installation: the run command as a user starts it, a record
of the programs it starts, a watch over the processes it starts, and snapshots of folders.

What a run started is learnt from evidence that does not depend on how fast the test gets a core: StartRecord, a
`setsid` first on the run command's PATH, records every program the run command starts in a session of its own (its
process id, start time and arguments) before it runs it; and every process of the run lives in one of those sessions
or in the run command's own (the test starts it in a session of its own), which one pass over /proc finds at any
moment, however short-lived the processes were before it.

ProcessWatch samples /proc while a command runs: every process descended from it (with its start time, so that
a reused process id is never mistaken for it) and the command line of every process on the host. A sampler misses
what lives shorter than its pace on a busy host, so it serves only checks that a miss cannot fail: whether a secret
ever stood on a command line, and what ran that left its session.
"""
import hashlib
import os
import pty
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time

import corv_e2e

RUN_SH = os.path.join(corv_e2e.SRC, "scripts", "run.sh")
READY_LINE = "Ctrl-C stops both."


def _stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state first), or None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def proc_stat(pid):
    """(state, ppid, start time) of a process, or None when it is gone."""
    fields = _stat_fields(pid)
    return None if fields is None else (fields[0], int(fields[1]), int(fields[19]))


def proc_session(pid):
    """(session id, start time) of a process that has not ended (a zombie has), or None."""
    fields = _stat_fields(pid)
    return None if fields is None or fields[0] == "Z" else (int(fields[3]), int(fields[19]))


def cpu_seconds(pid):
    """User and system CPU time a process has used itself (not its children), in seconds."""
    fields = _stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
        # What the sampler found, changed only by it under the lock; readers take copies under the lock (the test's
        # thread reads while the sampler adds).
        self.lock = threading.Lock()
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
        cmdlines = set()
        descendants = {}
        environs = set()
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            st = proc_stat(pid)
            if st is None:
                continue
            parents[pid] = st[1]
            starts[pid] = st[2]
            cmdlines.add(read_bytes("/proc/%d/cmdline" % pid))
        for pid in parents:
            p = pid
            while p in parents and p != self.root_pid and p > 1:
                p = parents[p]
            if p == self.root_pid and pid != self.root_pid:
                key = (pid, starts[pid])
                # The latest command line: a process may exec another program (setsid, setpriv, nginx).
                cmd = read_bytes("/proc/%d/cmdline" % pid)
                if cmd:
                    descendants[key] = cmd.replace(b"\0", b" ").decode(errors="replace")
                environs.add(read_bytes("/proc/%d/environ" % pid))
        with self.lock:
            self.cmdlines |= cmdlines
            self.descendants.update(descendants)
            self.environs |= environs

    def stop(self):
        self.halt.set()
        self.join()

    def seen(self):
        """A copy of the descendants seen so far: {(pid, start time): latest command line}."""
        with self.lock:
            return dict(self.descendants)

    def still_running(self):
        """Descendants seen that are still alive: (pid, command line)."""
        return [(pid, cmd) for (pid, start), cmd in self.seen().items() if alive(pid, start)]

    def started(self, needle):
        """Whether a descendant with needle in its command line was seen (one that lived shorter than the watch's
        pace on a busy host may not have been)."""
        return any(needle in cmd for cmd in self.seen().values())

    def comes(self, needle, timeout=30):
        """Whether a descendant with needle in its command line is seen within timeout seconds: for a process that
        stays, which the watch sees once it gets a core."""
        return corv_e2e.wait_until(lambda: self.started(needle), timeout)

    def carried(self, secret):
        """Command lines (of any process) and environments (of the descendants) that held the secret."""
        s = secret.encode()
        with self.lock:
            held = self.cmdlines | self.environs
        return [c for c in held if s in c]


class StartRecord:
    """A seam on the run command's PATH: a `setsid` that, before it runs the real one in its own place (the same
    process, which becomes the leader of the new session), writes a file named after its process id and start time
    that holds its arguments (their count, then each, every one ended by a NUL). The run command starts each of its
    programs, and its layout, through setsid: the record names every one of them, however short it lived."""

    def __init__(self, path):
        """path: the PATH on which the real setsid is found."""
        self.folder = tempfile.mkdtemp(prefix="corv-run-record-")
        self.bin = os.path.join(self.folder, "bin")
        self.starts = os.path.join(self.folder, "started")
        os.mkdir(self.bin)
        os.mkdir(self.starts)
        real = shutil.which("setsid", path=path)
        q = shlex.quote
        with open(os.path.join(self.bin, "setsid"), "w") as f:
            # The start time, field 22 of its stat line (the 20th after the name), read with the shell's builtins.
            f.write("#!/bin/sh\n"
                    "read -r s </proc/$$/stat\n"
                    "start_of() { shift 19; START=$1; }\n"
                    "start_of ${s##*) }\n"
                    "printf '%%s\\0' \"$#\" \"$@\" >%s/$$-$START\n"
                    "exec %s \"$@\"\n" % (q(self.starts), q(real)))
        os.chmod(os.path.join(self.bin, "setsid"), 0o755)

    def entries(self):
        """(process id, start time, arguments) of each program started so far, in the order they started; a file
        being written (one write) is not counted until it is whole."""
        out = []
        try:
            names = os.listdir(self.starts)
        except OSError:
            return out
        for name in names:
            pid, _, start = name.partition("-")
            fields = read_bytes(os.path.join(self.starts, name)).split(b"\0")
            if not fields[0].isdigit() or len(fields) != int(fields[0]) + 2 or fields[-1] != b"":
                continue
            out.append((int(start), int(pid), [a.decode(errors="replace") for a in fields[1:-1]]))
        return [(pid, start, args) for start, pid, args in sorted(out)]

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class RunCommand:
    """scripts/run.sh on one root, with the test build's programs (no package check, no build) and the
    given ports, in a session of its own as a terminal's foreground job would be. Its output is read through a pipe;
    given stdout (an open file), its standard output goes there and the pipe carries its standard error alone; given
    terminal (the other end of a pseudo-terminal), that is its session's controlling terminal, its standard input and
    its standard output, and the pipe carries its standard error alone."""

    def __init__(self, root, https_port=None, agent_port=None, env=None, stdout=None, terminal=None):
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
        self.terminal = terminal
        self.timed_lines = []   # (monotonic time it came, line)
        self.started_at = None
        self.proc = None
        self.proc_start = None  # the run command's start time (/proc), which its session's members do not precede
        self.record = None
        self.watch = None

    def start(self):
        self.record = StartRecord(self.env["PATH"])
        env = dict(self.env, PATH=self.record.bin + os.pathsep + self.env["PATH"])
        # SIGINT as a terminal's job has it: a shell cannot catch a signal that was ignored when it started,
        # as it is for this test when it runs in the background of another shell.
        self.started_at = time.monotonic()
        old = signal.signal(signal.SIGINT, signal.SIG_DFL)
        argv, stdin, stdout = ["bash", RUN_SH, self.root], subprocess.DEVNULL, self.stdout
        if self.terminal is not None:
            # The real setsid makes the session and takes the terminal on its standard input for it; the shell then
            # runs as the same process.
            argv = [shutil.which("setsid", path=self.env["PATH"]), "--ctty"] + argv
            stdin = stdout = self.terminal
        try:
            self.proc = subprocess.Popen(argv, env=env, stdin=stdin,
                                         stdout=subprocess.PIPE if stdout is None else stdout,
                                         stderr=subprocess.STDOUT if stdout is None else subprocess.PIPE,
                                         start_new_session=self.terminal is None)
        finally:
            signal.signal(signal.SIGINT, old)
        # Not reaped yet, so its /proc entry is there.
        self.proc_start = proc_stat(self.proc.pid)[2]
        self.watch = ProcessWatch(self.proc.pid)
        self.watch.start()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def pipe(self):
        return self.proc.stderr if self.stdout or self.terminal is not None else self.proc.stdout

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

    def sessions(self):
        """{session id: the start time of its leader} of every session of the run: the run command's own and those
        of the programs it started in one."""
        found = {self.proc.pid: self.proc_start}
        for pid, start, _ in self.record.entries():
            found[pid] = start
        return found

    def members(self):
        """(process id, command line) of every process of the run's sessions that has not ended, found in one pass
        over /proc. A session whose id now names another process (its leader ended and the id was reused) is not
        the run's; nor is a process that started before the leader of the session it is in."""
        sessions = self.sessions()
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            st = proc_session(pid)
            if st is None:
                continue
            sid, start = st
            if pid in sessions and start != sessions[pid]:
                sessions.pop(pid)
            elif sid in sessions and start >= sessions[sid]:
                found.append((pid, start, sid))
        members = []
        for pid, start, sid in found:
            if sid in sessions:
                cmd = read_bytes("/proc/%d/cmdline" % pid).replace(b"\0", b" ").decode(errors="replace").strip()
                members.append((pid, cmd))
        return members

    def still_running(self):
        """(process id, command line) of everything of the run that has not ended: the run command, the members of
        its sessions, and whatever the watch saw descend from it (a program that made a session of its own)."""
        found = dict(self.members())
        if self.watch is not None:
            for pid, cmd in self.watch.still_running():
                found.setdefault(pid, cmd)
        return sorted(found.items())

    def wait_gone(self, timeout):
        """[] as soon as nothing of the run runs; what still does once timeout seconds have passed."""
        corv_e2e.wait_until(lambda: not self.still_running(), timeout)
        return self.still_running()

    def started(self, needle):
        """Whether a program with needle in its command line was started: one the run command started in a session
        of its own (recorded), one that runs now in its sessions, or one the watch saw."""
        return (any(needle in " ".join(args) for _, _, args in self.record.entries())
                or any(needle in cmd for _, cmd in self.members()) or self.watch.started(needle))

    def comes(self, needle, timeout=30):
        return corv_e2e.wait_until(lambda: self.started(needle), timeout)

    def notify_socket(self):
        """The readiness listener's socket path, when the run command started the listener."""
        for _, _, args in self.record.entries():
            if len(args) >= 2 and args[-2].endswith("/notify"):
                return args[-2]
        return None

    def carried(self, secret):
        """Command lines and environments that held the secret: the arguments of every program the run command
        started in a session of its own, and what the watch saw (the command line of any process on the host, the
        environment of the run's)."""
        s = secret.encode()
        return [b"\0".join(a.encode() for a in args) for _, _, args in self.record.entries()
                if any(s in a.encode() for a in args)] + self.watch.carried(secret)

    def wait(self, timeout=120):
        """The run command's exit code, once it has ended; the watch stops then. Past the timeout it fails with
        what the run command printed (each line with the second it came, counted from the start) and what of it
        still runs."""
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            running = self.still_running()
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

    def kill_everything(self, timeout=60):
        """Clean-up, also after a failed case, before the next one: SIGKILL to the run command and to everything of
        the run that has not ended, again until nothing is left. What outlives timeout fails the case, named."""
        if self.proc is None or self.record is None:
            return
        try:
            end = time.monotonic() + timeout
            left = self.still_running()
            while left and time.monotonic() < end:
                for pid, _ in left:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                self.proc.poll()
                time.sleep(0.05)
                left = self.still_running()
            if left:
                raise AssertionError("still running %d s after SIGKILL: %s" % (timeout, left))
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.watch.stop()
            self._close_output()
            self.record.remove()
            self.record = None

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
    prompt has been shown (as often as the steps name it so far) and the program has turned the terminal's echo off,
    as the product's programs do for every answer (reading keys one by one) and the openssl tool does at its pass
    phrase prompt (reading a line): what is typed is never shown, a password included. Returns (exit code,
    everything the terminal showed); the program is killed when it outlives timeout."""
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

    def echo_off():
        return termios.tcgetattr(slave)[3] & termios.ECHO == 0

    try:
        seen = {}
        for prompt, keys in steps:
            seen[prompt] = seen.get(prompt, 0) + 1
            while time.monotonic() < end and not (shown.count(prompt.encode()) >= seen[prompt] and echo_off()):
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


def nginx_start_ignoring_sigterm(folder):
    """A fault seam: puts into folder a setpriv that runs the real one, unless it starts nginx (corvcli startnginx):
    then it starts that as its child and stays, ignoring SIGTERM, as a program that does not end on SIGTERM would.
    Returns the environment whose PATH finds it first and the start of its command line."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "setpriv")
    real = shlex.quote(shutil.which("setpriv"))
    with open(path, "w") as f:
        f.write("#!/bin/bash\ncase \" $* \" in\n"
                "  *\" startnginx \"*) trap '' TERM; %s \"$@\" & while :; do sleep 1; done ;;\n"
                "esac\nexec %s \"$@\"\n" % (real, real))
    os.chmod(path, 0o755)
    return {"PATH": folder + os.pathsep + os.environ["PATH"]}, "/bin/bash " + path


def ctrl_c_as_it_starts(folder, word, slow):
    """A fault seam: puts into folder a setpriv that runs the real one, unless its arguments hold word: then it does
    what a Ctrl-C that lands as that program starts does, before the program has its own session: SIGINT to the
    process group of its parent (the run command's, which the run command leads), and an end by that signal (exit
    code 130). It sends the signal half a second on, while the run command waits for the program slow (curl or grep,
    put into folder as well), which then takes 2 s, outlives the signal and ends by itself (curl without an answer).
    Returns the environment whose PATH finds them first."""
    os.makedirs(folder, exist_ok=True)
    real = {name: shlex.quote(shutil.which(name)) for name in ("setpriv", slow)}
    then = "printf 000" if slow == "curl" else 'exec %s "$@"' % real[slow]
    programs = {
        "setpriv": "case \" $* \" in\n"
                   "  *%s*) sleep 0.5; kill -INT -- \"-$PPID\"; exit 130 ;;\n"
                   "esac\nexec %s \"$@\"\n" % (shlex.quote(word), real["setpriv"]),
        slow: "trap '' INT\nsleep 2\n%s\n" % then,
    }
    for name, body in programs.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write("#!/bin/bash\n" + body)
        os.chmod(os.path.join(folder, name), 0o755)
    return {"PATH": folder + os.pathsep + os.environ["PATH"]}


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
