"""The run command (scripts/run.sh) as a user meets it: a new root that serves the printed example, its own
root started again as it is, foreign folders refused and untouched, every way out leaving nothing running,
a stop at any moment clean, and the password on no command line."""
import contextlib
import grp
import os
import pty
import random
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import corv_e2e
import corv_run
import lay_root

PROBE = os.path.join(corv_e2e.BUILD, "tests", "crypt_probe")
# How long a stop may take before the test calls it hung. The run command gives each program it started 15 s to end
# on SIGTERM; and on a host under heavy load, each process it starts on the way out (a listing of its jobs, the
# removal of its scratch folder) may wait tens of seconds for a core.
STOP_TIMEOUT = 180
# The run command's wait for a program to end on SIGTERM, and the most a busy host may add to it: two of its turns,
# and the core it waits for to act on its clock (tens of seconds under heavy load). Counted in turns of 1.1 s, the
# wait would last 165 s.
STOP_WAIT_SECONDS = 15
STOP_WAIT_SLACK_SECONDS = 45
# The most CPU the run command's shell may spend in a stop's 15-s wait for a program, beside 300 idle processes: a
# tenth of a second or less when it looks at that program alone, 5-8 s when it walked /proc each turn.
STOP_WAIT_CPU_SECONDS = 1.0
# How long a stop during the build may take, up to nothing of it running, on a busy host: it takes under a second on
# an idle one (the build's leader kills its group once the build tool has ended on SIGTERM, at most 2 s after it).
BUILD_STOP_SECONDS = 60
# Stops of the sweep below, on the run command's root from an earlier run and on new roots; CORV_STOP_SEED repeats
# a sweep of an earlier run (its seed is in every failure).
STOPS = 12
NEW_ROOT_STOPS = 5


def probe(root, *args):
    r = subprocess.run([PROBE, root] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return r.returncode, r.stdout.decode().strip()


def worker_users(run):
    """User names of the nginx worker processes the run command started (they may come a moment after nginx
    answers)."""
    def workers():
        return [pid for pid, cmd in run.members() if cmd.startswith("nginx: worker process")]
    corv_e2e.wait_until(workers, 30)
    users = set()
    for pid in workers():
        with open("/proc/%d/status" % pid) as f:
            uid = int(next(l for l in f if l.startswith("Uid:")).split()[1])
        users.add(subprocess.run(["id", "-nu", str(uid)], stdout=subprocess.PIPE).stdout.decode().strip())
    return users


def build_stand_in(folder, step):
    """The build as the run command makes it, on its PATH: a cmake whose step named by its word ("-S" the configure,
    "--build" the build) lasts an hour, with below it a compiler that ignores SIGTERM (the build tool passes no
    signal on to its compilers); the other step ends at once. Having started the compiler it creates
    folder/cmake.reached.
    The host's packages count as installed (a dpkg-query that says so), so that the package check installs nothing.
    Returns the environment and the path of that file."""
    os.makedirs(folder)
    reached = os.path.join(folder, "cmake.reached")
    with open(os.path.join(folder, "cmake"), "w") as f:
        f.write('#!/bin/sh\ncase " $* " in *" %s "*) ;; *) exit 0 ;; esac\n'
                'sh -c \'trap "" TERM; exec sleep 3600\' &\n'
                ': >%s\n'
                'wait\n' % (step, shlex.quote(reached)))
    with open(os.path.join(folder, "dpkg-query"), "w") as f:
        f.write("#!/bin/sh\nprintf 'install ok installed'\n")
    for name in ("cmake", "dpkg-query"):
        os.chmod(os.path.join(folder, name), 0o755)
    return {"PATH": folder + os.pathsep + os.environ["PATH"], "CORV_RUN_BUILD_DIR": ""}, reached


def held_start(folder, word):
    """A setsid on the run command's PATH that, given arguments holding word, creates folder/setsid.reached and waits
    for folder/go before it runs the real one: the program it starts is held while it is still in the run command's
    process group, before its session is made. Returns the environment, that path and the path of go."""
    os.makedirs(folder)
    reached, go = os.path.join(folder, "setsid.reached"), os.path.join(folder, "go")
    q = shlex.quote
    with open(os.path.join(folder, "setsid"), "w") as f:
        f.write('#!/bin/sh\ncase " $* " in *" %s "*) : >%s; while [ ! -e %s ]; do sleep 0.05; done ;; esac\n'
                'exec %s "$@"\n' % (word, q(reached), q(go), q(shutil.which("setsid"))))
    os.chmod(os.path.join(folder, "setsid"), 0o755)
    return {"PATH": folder + os.pathsep + os.environ["PATH"]}, reached, go


class RunCommandCase(unittest.TestCase):
    """A scratch folder for roots, and every run command started stopped at the end."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corv-run-")
        # As /opt or a home folder would be: other users may pass through it.
        os.chmod(self.tmp, 0o755)
        self.runs = []

    def tearDown(self):
        try:
            self.end_runs()
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)

    @contextlib.contextmanager
    def row(self, **params):
        """A row of a table (a subTest) that ends whatever its runs started before the next row, even when it
        failed."""
        with self.subTest(**params):
            try:
                yield
            finally:
                self.end_runs()

    def end_runs(self):
        """Ends whatever the runs started so far left running (checked gone), also after a failed case: each row of
        a table ends its own before the next begins."""
        runs, self.runs = self.runs, []
        for r in runs:
            r.kill_everything()

    def run_command(self, root, https_port=None, agent_port=None):
        r = corv_run.RunCommand(root, https_port, agent_port)
        self.runs.append(r)
        return r.start()

    def stop_and_check(self, run, how=signal.SIGINT, expected_rc=130):
        if how == signal.SIGINT:
            run.ctrl_c()
        else:
            run.proc.send_signal(how)
        rc = run.wait(STOP_TIMEOUT)
        self.assertEqual(expected_rc, rc, run.output)
        self.assertEqual([], run.wait_gone(30), run.output)


class RunCommandTest(RunCommandCase):
    def test_new_root_serves_the_example_without_the_password_on_a_command_line(self):
        root = os.path.join(self.tmp, "root")
        https, agent = corv_e2e.free_port(), corv_e2e.free_port()
        run = self.run_command(root, https, agent)
        self.assertTrue(run.wait_ready(), run.output)
        password = run.password()
        self.assertIsNotNone(password, run.output)
        self.assertIn("(laid out now)", run.output)

        # The example, pasted into bash and answered with the password, gets the plug-in's answer.
        example = run.example()
        self.assertNotIn(password, example)
        r = corv_run.run_example(example, password)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(b"", r.stderr)
        self.assertEqual([b"Password of admin: ", b'{"echo":{"hello":"world"},"query":{},"url":"/echo"}'],
                         r.stdout.strip().split(b"\n"))

        # The watch saw the programs start, and no command line (of any process) nor environment (of what the
        # run command started) held the password meanwhile.
        self.assertTrue(run.watch.comes(os.path.join(root, "bin", "corvagent")), run.watch.seen())
        self.assertTrue(run.watch.comes("nginx: master process"), run.watch.seen())
        self.assertEqual([], run.carried(password))

        # Its mark, and what holds secrets owner-only.
        with open(os.path.join(root, lay_root.RUN_ROOT_MARK)) as f:
            self.assertEqual(lay_root.RUN_ROOT_MARK_TEXT, f.read())
        for sub in ("conf", "log", "db", "tmp", "bin/nginx/conf"):
            self.assertEqual(0o700, stat.S_IMODE(os.stat(os.path.join(root, sub)).st_mode), sub)
        for sub in ("conf/agent_cfg.xml", "bin/nginx/conf/server.key", "conf/vlt_store.txt",
                    "bin/nginx/conf/pkt_en.dat", "conf/script.sig"):
            self.assertEqual(0o600, stat.S_IMODE(os.stat(os.path.join(root, sub)).st_mode), sub)
        with open(os.path.join(root, "conf", "agent_cfg.xml")) as f:
            self.assertNotIn(password, f.read())

        # nginx workers: an unprivileged user when the run command runs as root.
        expected = "www-data" if os.geteuid() == 0 else subprocess.run(
            ["id", "-nu"], stdout=subprocess.PIPE).stdout.decode().strip()
        self.assertEqual({expected}, worker_users(run))
        if os.geteuid() == 0:
            self.assertIn("nginx workers run as www-data.", run.output)
            # The workers may enter nginx's logs folder, to open the logs nginx reopens on USR1; nobody else.
            logs = os.stat(os.path.join(root, "bin", "nginx", "logs"))
            self.assertEqual((0o750, grp.getgrnam("www-data").gr_gid), (stat.S_IMODE(logs.st_mode), logs.st_gid))
        self.stop_and_check(run)
        self.assertIn("Stopped.", run.output)

    def test_encrypted_key_serves_and_still_does_after_chgcrtpwd_chgkey_and_a_restart(self):
        root = os.path.join(self.tmp, "root")
        run = self.run_command(root, corv_e2e.free_port(), corv_e2e.free_port())
        self.assertTrue(run.wait_ready(), run.output)
        password, key_password = run.password(), run.key_password()
        self.assertIsNotNone(key_password, run.output)
        key = os.path.join(root, "bin", "nginx", "conf", "server.key")
        self.assertEqual((False, True), (corv_run.key_opens(key, ""), corv_run.key_opens(key, key_password)))
        # Stored only encrypted, in the configuration (where startnginx reads it) and in pkt_en.dat.
        with open(os.path.join(root, "conf", "agent_cfg.xml")) as f:
            stored = re.search(r"<ssl_key_password>([0-9a-f]+)</ssl_key_password>", f.read()).group(1)
        with open(os.path.join(root, "bin", "nginx", "conf", "pkt_en.dat")) as f:
            self.assertEqual((0, key_password), probe(root, "dec", f.read().strip()))
        self.assertEqual((0, key_password), probe(root, "dec", stored))
        # nginx runs below corvcli startnginx; the password file is gone, and no command line or environment
        # held the key password.
        self.assertTrue(run.comes(os.path.join(root, "bin", "corvcli") + " startnginx"), run.record.entries())
        # The start script removes it once nginx has written its pid file, which may come after nginx serves: on a
        # busy host each turn of the script's wait may take seconds.
        self.assertTrue(corv_e2e.wait_until(
            lambda: not os.path.exists(os.path.join(root, "bin", "nginx", "conf", "key.pass")), 60))
        self.assertEqual([], run.carried(key_password))
        self.assertEqual(0, corv_run.run_example(run.example(), password).returncode)

        # The operator changes the key password on the console; the running nginx keeps serving. The password is
        # this run's own: the watch reads every command line on the host, and other tests running at once use
        # fixed passwords on theirs (a probe's "enc New@Pass34").
        new_password = "New@Pass%08d" % random.SystemRandom().randrange(10 ** 8)
        code, shown = corv_run.change_key_password(root, password, key_password, new_password)
        self.assertEqual(0, code, shown)
        self.assertIn("Operation processed successfully.", shown)
        self.assertEqual((False, True), (corv_run.key_opens(key, key_password), corv_run.key_opens(key, new_password)))
        self.assertEqual(0, corv_run.run_example(run.example(), password).returncode)

        # The operator puts in a certificate of another name (the same key, so the password stays), and the
        # file under the name laid out comes to hold another certificate.
        conf_dir = os.path.dirname(key)
        shutil.copy2(os.path.join(conf_dir, "server.crt"), os.path.join(conf_dir, "chosen.crt"))
        code, shown = corv_run.console(
            [os.path.join(root, "bin", "corvcli"), "chgkey"],
            [("Enter password of admin:", password + "\r"), ("Change certificate file name:", "chosen.crt\r"),
             ("Change certificate key file name:", "server.key\r"), ("Enter new password:", new_password + "\r"),
             ("Enter the new password again:", new_password + "\r")],
            {k: v for k, v in os.environ.items() if k != "CORV_ROOT"})
        self.assertEqual(0, code, shown)
        self.stop_and_check(run)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-subj", "/CN=localhost", "-keyout", os.path.join(self.tmp, "other.key"),
                        "-out", os.path.join(conf_dir, "server.crt")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

        # Started again: nginx loads the key with the new password, and the example trusts the certificate
        # nginx.conf names.
        second = self.run_command(root)
        self.assertTrue(second.wait_ready(), second.output)
        self.assertIsNone(second.key_password())
        self.assertIn("--cacert %s " % os.path.join(conf_dir, "chosen.crt"), second.example())
        r = corv_run.run_example(second.example(), password)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b'"echo":{"hello":"world"}', r.stdout)
        self.assertEqual([], second.carried(new_password))
        self.stop_and_check(second)

    def test_second_run_on_its_own_root_keeps_password_key_store_and_logs(self):
        root = os.path.join(self.tmp, "root")
        first = self.run_command(root, corv_e2e.free_port(), corv_e2e.free_port())
        self.assertTrue(first.wait_ready(), first.output)
        password = first.password()
        code, cipher = probe(root, "enc", "kept across runs")
        self.assertEqual(0, code)
        self.stop_and_check(first)
        with open(os.path.join(root, "conf", "agent_cfg.xml"), "rb") as f:
            cfg = f.read()
        with open(os.path.join(root, "log", "corvagent.log"), "rb") as f:
            first_log = f.read()
        self.assertGreater(len(first_log), 0)

        # Started again without ports: the root keeps its own.
        second = self.run_command(root)
        self.assertTrue(second.wait_ready(), second.output)
        self.assertIn("(from an earlier run, started again as it is)", second.output)
        self.assertIsNone(second.password())
        self.assertNotIn(password, second.output)
        r = corv_run.run_example(second.example(), password)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(b'"echo":{"hello":"world"}', r.stdout)
        self.assertEqual((0, "kept across runs"), probe(root, "dec", cipher))
        with open(os.path.join(root, "conf", "agent_cfg.xml"), "rb") as f:
            self.assertEqual(cfg, f.read())
        with open(os.path.join(root, "log", "corvagent.log"), "rb") as f:
            self.assertTrue(f.read().startswith(first_log))
        self.stop_and_check(second)

    def test_foreign_folders_are_refused_and_left_untouched(self):
        def with_file(p):
            os.makedirs(os.path.join(p, "data"))
            with open(os.path.join(p, "data", "precious.txt"), "w") as f:
                f.write("keep me\n")

        def hidden_only(p):
            os.makedirs(p)
            open(os.path.join(p, ".keep"), "w").close()

        def a_file(p):
            with open(p, "w") as f:
                f.write("not a folder\n")

        def other_mark(p):
            os.makedirs(p)
            with open(os.path.join(p, lay_root.RUN_ROOT_MARK), "w") as f:
                f.write("something else\n")
            with open(os.path.join(p, "notes.txt"), "w") as f:
                f.write("mine\n")

        def installed(p):
            subprocess.run(["cmake", "--install", corv_e2e.BUILD, "--prefix", p], check=True,
                           stdout=subprocess.DEVNULL)
            lay_root.configure(p)

        cases = [("a folder with a file", with_file), ("a folder with only a hidden file", hidden_only),
                 ("a file", a_file), ("a folder whose mark is not the run command's", other_mark),
                 ("an installed and configured root", installed)]
        for name, make in cases:
            with self.row(case=name):
                path = os.path.join(self.tmp, name.replace(" ", "_").replace("'", ""))
                make(path)
                before = corv_run.tree_snapshot(path)
                run = self.run_command(path, corv_e2e.free_port(), corv_e2e.free_port())
                self.assertEqual(2, run.wait(STOP_TIMEOUT), run.output)
                self.assertIn("Refusing %s" % path, run.output)
                self.assertIn("Nothing in it was changed.", run.output)
                self.assertEqual(before, corv_run.tree_snapshot(path))
                self.assertFalse(run.started("corvagent -s") or run.started("nginx"), run.record.entries())
                self.assertEqual([], run.wait_gone(10))

    def test_every_failure_path_ends_with_nothing_running(self):
        def prepared(root, https, agent):
            lay_root.run_root(root, corv_e2e.BUILD, https, agent)

        def nginx_config_broken(root, https, agent):
            prepared(root, https, agent)
            with open(os.path.join(root, "bin", "nginx", "conf", "nginx.conf"), "a") as f:
                f.write("no_such_directive on;\n")

        def manifest_entry_without_lazyload(root, https, agent):
            prepared(root, https, agent)
            with open(os.path.join(root, "conf", "pluginmgr.xml"), "w") as f:
                f.write('<Config><PluginList><Plugin name="echo" version="1.0" service="echo"/></PluginList>'
                        '</Config>\n')

        held = []

        def listen(port):
            s = socket.socket()
            s.bind(("127.0.0.1", port))
            s.listen(1)
            held.append(s)

        def https_port_taken(root, https, agent):
            listen(https)

        def agent_port_of_own_root_taken(root, https, agent):
            prepared(root, https, agent)
            listen(agent)

        def own_root_asked_for_other_ports(root, https, agent):
            prepared(root, corv_e2e.free_port(), agent)

        # (case, set-up, exit code, message, whether the agent started, whether the root exists afterwards)
        cases = [
            ("nginx fails at start-up", nginx_config_broken, 1,
             "nginx (corvcli startnginx) ended during start-up (exit code 255)", True, True),
            ("the agent fails at start-up", manifest_entry_without_lazyload, 1,
             "corvagent ended during start-up (exit code 33)", True, True),
            ("HTTPS port of a new root taken", https_port_taken, 2, "is in use", False, False),
            ("FastCGI port of its own root taken", agent_port_of_own_root_taken, 2,
             "corvsetup ports HTTPS_PORT AGENT_PORT` (CORV_HTTPS_PORT / CORV_AGENT_PORT apply to a new root only)",
             False, True),
            ("other ports asked of its own root", own_root_asked_for_other_ports, 2,
             "but CORV_HTTPS_PORT asks for HTTPS port {https}: the port variables apply to a new root only. Nothing "
             "was changed. Run the command again without CORV_HTTPS_PORT to start this root on its own ports;",
             False, True),
        ]
        try:
            for name, setup, rc, message, agent_started, root_exists in cases:
                with self.row(case=name):
                    root = os.path.join(self.tmp, name.replace(" ", "_"))
                    https, agent = corv_e2e.free_port(), corv_e2e.free_port()
                    setup(root, https, agent)
                    run = self.run_command(root, https, agent)
                    self.assertEqual(rc, run.wait(STOP_TIMEOUT), run.output)
                    self.assertIn(message.format(https=https), run.output)
                    if agent_started:
                        # The failing program's last log lines follow its message.
                        self.assertIn("Last lines of", run.output)
                    self.assertEqual(agent_started, run.started(os.path.join(root, "bin", "corvagent")),
                                     run.record.entries())
                    self.assertEqual([], run.wait_gone(10), run.output)
                    self.assertEqual(root_exists, os.path.exists(root))
                    for s in held:
                        s.close()
                    held.clear()
                    self.assertFalse(lay_root.port_in_use(agent))
                    self.assertFalse(lay_root.port_in_use(https))
        finally:
            for s in held:
                s.close()

    def test_every_way_to_stop_it_leaves_nothing_running(self):
        root = os.path.join(self.tmp, "root")
        https, agent = corv_e2e.free_port(), corv_e2e.free_port()
        # (how, the run command's exit code: Ctrl-C and SIGTERM end it through its own stop; SIGKILL leaves its
        # programs to their parent-death signal)
        cases = [("Ctrl-C", signal.SIGINT, 130), ("SIGTERM", signal.SIGTERM, 143),
                 ("SIGKILL", signal.SIGKILL, -signal.SIGKILL)]
        for name, sig, rc in cases:
            # A case that failed leaves nothing running for the next one to meet on its ports.
            with self.row(how=name):
                run = self.run_command(root, https, agent)
                self.assertTrue(run.wait_ready(), run.output)
                self.assertTrue(run.comes("nginx: worker process"), run.record.entries())
                self.stop_and_check(run, sig, rc)
                self.assertFalse(lay_root.port_in_use(agent))
                self.assertFalse(lay_root.port_in_use(https))
                # Its scratch folder (the notify socket's) is gone as well.
                notify = run.notify_socket()
                self.assertIsNotNone(notify, run.record.entries())
                self.assertFalse(os.path.exists(os.path.dirname(notify)))

    def run_whose_nginx_start_ignores_sigterm(self, env=None):
        """A run, ready, whose start of nginx stays after SIGTERM (the real programs serve as the wrapper's children:
        the start script runs nginx from a PATH of its own): a stop waits its whole 15 s for the wrapper before it
        kills it. Returns the run and the wrapper's process id."""
        seam_env, wrapper_cmd = corv_run.nginx_start_ignoring_sigterm(os.path.join(self.tmp, "fakebin"))
        run = corv_run.RunCommand(os.path.join(self.tmp, "root"), corv_e2e.free_port(), corv_e2e.free_port(),
                                  env=dict(seam_env, **(env or {})))
        self.runs.append(run)
        run.start()
        self.assertTrue(run.wait_ready(), run.output)
        wrapper = [pid for pid, cmd in run.members() if cmd.startswith(wrapper_cmd) and " startnginx" in cmd]
        self.assertEqual(1, len(wrapper), run.still_running())
        return run, wrapper[0]

    def test_a_program_that_ignores_sigterm_is_killed(self):
        # And a host so loaded that each turn of the run command's waits takes a second longer: its 15 s for a
        # program to end are kept by a clock (counted in turns, the wrapper would be killed minutes later).
        run, wrapper = self.run_whose_nginx_start_ignores_sigterm({"CORV_RUN_TURN_SEC": "1.1"})
        stopped_at = time.monotonic()
        self.stop_and_check(run)
        # The wrapper is killed once its 15 s have passed by the clock (on a host this busy the agent and the
        # readiness listener may take longer than theirs to end, and be killed too).
        killed_at = [t - stopped_at for t, line in run.timed_lines
                     if line == "Process %d did not end on SIGTERM; killing it." % wrapper]
        self.assertEqual(1, len(killed_at), run.output)
        self.assertLess(killed_at[0], STOP_WAIT_SECONDS + STOP_WAIT_SLACK_SECONDS, run.output)

    def test_a_program_that_ends_while_the_stop_waits_for_another_is_reaped_at_once(self):
        """The stop runs between the run command's steps, not inside the timed read of a turn that its signal
        interrupted, where SIGCHLD is held blocked: a program that ends while the stop waits for another is reaped
        at the end of a turn, not left a zombie until the stop comes to end it."""
        run, wrapper = self.run_whose_nginx_start_ignores_sigterm()
        agent = [pid for pid, cmd in run.members()
                 if cmd.startswith(os.path.join(run.root, "bin", "corvagent")) and
                 corv_run.proc_stat(pid)[1] == run.proc.pid]
        self.assertEqual(1, len(agent), run.still_running())
        agent, agent_start = agent[0], corv_run.proc_stat(agent[0])[2]
        wrapper_start = corv_run.proc_stat(wrapper)[2]
        run.proc.send_signal(signal.SIGTERM)
        os.kill(agent, signal.SIGKILL)

        def first():
            """What came first: the agent reaped (its /proc entry gone), or the wrapper killed at the end of the
            stop's 15-s wait for it."""
            st = corv_run.proc_stat(agent)
            if st is None or st[2] != agent_start:
                return "reaped while the stop waited for nginx" if corv_run.alive(wrapper, wrapper_start) else \
                    "reaped once the stop had killed nginx"
            return None if corv_run.alive(wrapper, wrapper_start) else "a zombie until the stop had killed nginx"
        seen = []
        self.assertTrue(corv_e2e.wait_until(lambda: seen.append(first()) or seen[-1], STOP_TIMEOUT, 0.02), run.output)
        self.assertEqual("reaped while the stop waited for nginx", seen[-1], run.output)
        self.assertEqual(143, run.wait(STOP_TIMEOUT), run.output)
        self.assertEqual([], run.wait_gone(30), run.output)

    def test_the_stop_waits_for_a_program_at_little_cost_beside_many_processes(self):
        """While the stop waits for a program that ignores SIGTERM, the run command looks at that program alone (it
        leads its process group: while it runs, so does the group) and walks /proc only once it has ended. The CPU
        its shell spends in the 15-s wait, beside 300 idle processes: 5-8 s while a walk came every turn, under a
        tenth of a second without; a busy host only lowers the former."""
        idle = []
        try:
            idle = [subprocess.Popen(["sleep", "100000"]) for _ in range(300)]
            run, wrapper = self.run_whose_nginx_start_ignores_sigterm()
            before = corv_run.cpu_seconds(run.proc.pid)
            run.proc.send_signal(signal.SIGTERM)
            killed = "Process %d did not end on SIGTERM; killing it." % wrapper
            self.assertTrue(corv_e2e.wait_until(lambda: killed in run.lines, STOP_TIMEOUT, 0.02), run.output)
            spent = corv_run.cpu_seconds(run.proc.pid) - before
            self.assertLess(spent, STOP_WAIT_CPU_SECONDS, run.output)
            self.assertEqual(143, run.wait(STOP_TIMEOUT), run.output)
            self.assertEqual([], run.wait_gone(30), run.output)
        finally:
            for p in idle:
                p.kill()
                p.wait()

    @unittest.skipUnless(os.geteuid() == 0, "nginx switches its workers' user only when started as root")
    def test_workers_run_as_root_with_the_reason_when_www_data_cannot_reach_the_root(self):
        closed = os.path.join(self.tmp, "closed")
        os.mkdir(closed, 0o700)
        root = os.path.join(closed, "root")
        run = self.run_command(root, corv_e2e.free_port(), corv_e2e.free_port())
        self.assertTrue(run.wait_ready(), run.output)
        self.assertIn("nginx workers run as root: www-data cannot reach %s/bin/nginx" % root, run.output)
        self.assertEqual({"root"}, worker_users(run))
        self.stop_and_check(run)


class RunCommandStopTest(RunCommandCase):
    """A CTest test of its own (e2e_run_stops): its sweep lasts about as long as the other cases together."""

    def check_passwords_seen(self, root, run, seen):
        """No stop leaves a marked root whose passwords nobody saw: a root the run command marked had them shown,
        by this run (they go into seen) or an earlier one, and those shown are the root's (corvcli chgcrtpwd takes
        the agent password and the key password, and changes the latter)."""
        if lay_root.root_state(root) != "run-root":
            return
        # None is recorded as not shown either: the next run would say it never was.
        self.assertEqual([], [n for n in lay_root.NOT_SHOWN.values() if os.path.lexists(os.path.join(root, n))],
                         run.output)
        if root in seen:
            # An earlier run showed them; this one made none.
            self.assertEqual((None, None), (run.password(), run.key_password()), run.output)
        else:
            seen[root] = (run.password(), run.key_password())
            self.assertNotIn(None, seen[root], run.output)
            password, key_password = seen[root]
            code, shown = corv_run.change_key_password(root, password, key_password, "New@Pass34")
            self.assertEqual(0, code, shown)

    def test_stops_at_any_moment_are_clean(self):
        """Ctrl-C or SIGTERM at seeded moments from the start to the running agent and nginx, on its own root and
        on new ones: every stop prints no traceback (a stop's signal may land while the readiness listener reads its
        socket, removes its folder or ends), ends with the stop's exit code and leaves nothing running, the scratch
        folder removed; and no root is left marked whose passwords nobody saw (a stop during the layout of a new
        root waits for it)."""
        seed = int(os.environ.get("CORV_STOP_SEED") or random.randrange(1, 1 << 31))
        rng = random.Random(seed)
        root = os.path.join(self.tmp, "root")
        first = self.run_command(root, corv_e2e.free_port(), corv_e2e.free_port())
        self.assertTrue(first.wait_ready(), first.output)
        seen = {root: (first.password(), first.key_password())}
        # How long the start of a new root takes on this host: the moments are drawn up to a little beyond it.
        start_up = max(t for t, line in first.timed_lines if line.startswith(corv_run.READY_LINE)) - first.started_at
        self.stop_and_check(first)
        kinds = ["its own root"] * STOPS + ["a new root"] * NEW_ROOT_STOPS
        rng.shuffle(kinds)
        for n, kind in enumerate(kinds):
            moment = rng.uniform(0, start_up * 1.25)
            name, sig, expected_rc = rng.choice([("Ctrl-C", signal.SIGINT, 130), ("SIGTERM", signal.SIGTERM, 143)])
            # A stop that failed leaves nothing running for the next one to meet on the root's ports.
            with self.row(stop=n, seed=seed, moment=round(moment, 2), how=name, root=kind):
                target = root if kind == "its own root" else os.path.join(self.tmp, "new root %d" % n)
                run = (self.run_command(root) if target == root else
                       self.run_command(target, corv_e2e.free_port(), corv_e2e.free_port()))
                # From the layout on: a signal that comes before the run command has set its handlers, in the
                # first milliseconds of the shell, ends it as it ends any shell.
                self.assertTrue(run.comes("lay_root.py run-root", 120), run.output)
                time.sleep(moment)
                self.assertIsNone(run.proc.poll(), run.output)
                self.stop_and_check(run, sig, expected_rc)
                for needle in ("Traceback", "Exception ignored"):
                    self.assertNotIn(needle, run.output)
                notify = run.notify_socket()
                if notify:
                    self.assertFalse(os.path.exists(os.path.dirname(notify)), run.output)
                self.check_passwords_seen(target, run, seen)

    def test_ctrl_c_as_the_layout_or_the_reading_of_its_answer_starts_shows_the_passwords(self):
        """Ctrl-C reaches the run command's whole process group; the layout and the reading of its answer leave it
        for a session of their own, and a Ctrl-C that comes before they have (a moment a busy host stretches) is
        taken once they have ended, as any during the layout: the passwords made are shown, none is left recorded
        as not shown."""
        rows = [("the layout", "run-root"), ("the reading of its answer", "python3 -c")]
        for n, (what, word) in enumerate(rows):
            with self.row(starting=what):
                env, reached, go = held_start(os.path.join(self.tmp, "fakebin %d" % n), word)
                root = os.path.join(self.tmp, "root %d" % n)
                run = corv_run.RunCommand(root, corv_e2e.free_port(), corv_e2e.free_port(), env=env)
                self.runs.append(run)
                run.start()
                self.assertTrue(corv_e2e.wait_until(lambda: os.path.exists(reached), 120), run.output)
                run.ctrl_c()
                # Had the Ctrl-C ended the held program (its default action), it would have ended before it
                # could run on.
                open(go, "w").close()
                self.assertEqual(130, run.wait(STOP_TIMEOUT), run.output)
                self.assertNotIn(None, (run.password(), run.key_password()), run.output)
                self.assertEqual([], [name for name in lay_root.NOT_SHOWN.values()
                                      if os.path.lexists(os.path.join(root, name))], run.output)
                self.assertEqual([], run.wait_gone(30), run.output)

    def test_a_ctrl_c_that_ends_a_program_as_it_starts_is_a_stop(self):
        """Ctrl-C reaches a program the run command starts in the moment before it has a session of its own, and
        ends it: the run command stops on SIGINT, as for a Ctrl-C at any other moment, and does not report the
        program as failed."""
        # (the program, a word of its start's arguments, a program that the run command may wait for meanwhile)
        rows = [("nginx", " startnginx ", "curl"), ("the agent", "/bin/corvagent -s ", "grep")]
        for n, (program, word, slow) in enumerate(rows):
            with self.row(program=program):
                env = corv_run.ctrl_c_as_it_starts(os.path.join(self.tmp, "fakebin %d" % n), word, slow)
                run = corv_run.RunCommand(os.path.join(self.tmp, "root %d" % n), corv_e2e.free_port(),
                                          corv_e2e.free_port(), env=env)
                self.runs.append(run)
                run.start()
                self.assertEqual(130, run.wait(STOP_TIMEOUT), run.output)
                self.assertNotIn("ended during start-up", run.output)
                self.assertEqual([], run.wait_gone(30), run.output)

    def test_a_stop_during_the_build_ends_it_within_seconds(self):
        """A stop while the run command builds (with a stand-in for the build that would last an hour) ends the
        build at once, says so, and leaves nothing of it running: a signal to the run command itself, its terminal
        closed, or its death by SIGKILL, which no trap sees."""
        # (how, the step it comes in, the signal (None: its terminal is closed), the run command's exit code, the
        # signal its line names)
        rows = [("SIGTERM", "--build", signal.SIGTERM, 143, "SIGTERM"),
                ("SIGHUP", "--build", signal.SIGHUP, 129, "SIGHUP"),
                ("SIGINT", "--build", signal.SIGINT, 130, "SIGINT"),
                ("its terminal closed", "--build", None, 129, "SIGHUP"),
                ("SIGKILL", "--build", signal.SIGKILL, -signal.SIGKILL, None),
                ("SIGTERM", "-S", signal.SIGTERM, 143, "SIGTERM")]
        for n, (how, step, sig, rc, named) in enumerate(rows):
            with self.row(how=how, step=step):
                env, reached = build_stand_in(os.path.join(self.tmp, "fakebin %d" % n), step)
                master = slave = None
                if sig is None:
                    master, slave = pty.openpty()
                try:
                    run = corv_run.RunCommand(os.path.join(self.tmp, "root"), env=env, terminal=slave)
                    self.runs.append(run)
                    run.start()
                finally:
                    if slave is not None:
                        os.close(slave)
                try:
                    # The stand-in is what runs, its compiler among the run's processes (a moment after the file).
                    self.assertTrue(corv_e2e.wait_until(
                        lambda: os.path.exists(reached) and "sleep 3600" in [cmd for _, cmd in run.members()], 120),
                        "%s\n%s" % (run.output, run.still_running()))
                    sent = time.monotonic()
                    if sig is None:
                        os.close(master)
                        master = None
                    else:
                        run.proc.send_signal(sig)
                    self.assertEqual(rc, run.wait(BUILD_STOP_SECONDS), run.output)
                    left = BUILD_STOP_SECONDS - (time.monotonic() - sent)
                    self.assertEqual([], run.wait_gone(max(1, left)), run.output)
                finally:
                    if master is not None:
                        os.close(master)
                if named:
                    self.assertIn("The build was stopped on %s; the next run builds on from where it stopped." % named,
                                  run.lines, run.output)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "root")))

    def test_a_run_ended_before_it_showed_the_passwords_has_every_later_run_say_so(self):
        """The run command on a new root ended at a point a fault seam holds, so that nobody sees the passwords
        made: killed outright (SIGKILL), or stopped (SIGHUP) once its terminal is gone (its output fails to be
        written). The runs after it say which passwords were never shown and what to do, and show those made now;
        passwords shown, by a layout that failed or by a run, are "the one shown" afterwards, as on any root."""
        now, before, never = "shown now", "shown before", "never shown"
        agent_lines = {before: "Agent user: admin   password: the one shown when this root was laid out",
                       never: "Agent user: admin   password: never shown"}
        key_never = "Certificate key password: never shown"

        def pausing(program, word):
            return lambda folder: corv_run.pausing_program(folder, program, word)

        def failing(program, word):
            def seam(folder):
                os.makedirs(folder)
                corv_run.failing_program(os.path.join(folder, program), word, shutil.which(program))
                return {"PATH": folder + os.pathsep + os.environ["PATH"]}, None
            return seam

        # How it ends: the signal sent once the seam is reached, the run command's exit code and where its output
        # goes (a terminal that is gone fails every write, as /dev/full does).
        killed, hung_up, failed = (signal.SIGKILL, -signal.SIGKILL, None), (signal.SIGHUP, 129, "/dev/full"), \
            (None, 2, None)
        # (where it ends, the seam, how, what the next run says of the agent password and of the key password)
        rows = [("installing, before any password was made", pausing("cmake", "--install"), killed, now, now),
                ("making the certificate, once both passwords were made", pausing("openssl", "req"), killed,
                 never, now),
                ("starting the agent, once the layout had ended", pausing("setpriv", "-s"), killed, never, never),
                ("starting the agent, its terminal gone", pausing("setpriv", "-s"), hung_up, never, never),
                ("making the certificate fails: the layout shows the passwords made", failing("openssl", "req"),
                 failed, before, now)]
        for n, (where, seam, (sig, rc, output), agent_says, key_says) in enumerate(rows):
            with self.row(ended=where):
                root = os.path.join(self.tmp, "root %d" % n)
                env, reached = seam(os.path.join(self.tmp, "fakebin %d" % n))
                # Its ports for every run: a root ended before it was configured has none of its own yet.
                ports = corv_e2e.free_port(), corv_e2e.free_port()
                with open(output or os.devnull, "wb") as out:
                    ended = corv_run.RunCommand(root, *ports, env=env, stdout=out if output else None)
                    self.runs.append(ended)
                    ended.start()
                if sig:
                    self.assertTrue(corv_e2e.wait_until(lambda: os.path.exists(reached), 120), ended.output)
                    ended.proc.send_signal(sig)
                self.assertEqual(rc, ended.wait(STOP_TIMEOUT), ended.output)
                self.assertEqual([], ended.wait_gone(30), ended.output)
                self.assertEqual("run-root", lay_root.root_state(root))

                password = ended.password()
                key = os.path.join(root, "bin", "nginx", "conf", "server.key")
                # A run that shows passwords made now changes what the root records: the run after it is asked too.
                laters = ("the next run", "the run after") if now in (agent_says, key_says) else ("the next run",)
                for later in laters:
                    run = self.run_command(root, *ports)
                    self.assertTrue(run.wait_ready(), run.output)
                    if later == "the run after":
                        agent_says, key_says = (before if says == now else says for says in (agent_says, key_says))
                    if agent_says == now:
                        password = run.password()
                    else:
                        self.assertIsNone(run.password(), run.output)
                        self.assertIn(agent_lines[agent_says], run.output)
                    if agent_says == never:
                        advice = re.search(r"To start afresh, stop this run and remove the root \(rm -rf (.+?)\)",
                                           run.output)
                        self.assertEqual([root], advice and shlex.split(advice.group(1)), run.output)
                    else:
                        # The password shown is the root's.
                        self.assertEqual(0, corv_run.run_example(run.example(), password).returncode, run.output)
                    if key_says == now:
                        self.assertTrue(corv_run.key_opens(key, run.key_password()), run.output)
                    else:
                        self.assertIsNone(run.key_password(), run.output)
                        self.assertEqual(key_says == never, key_never in run.output, run.output)
                    self.stop_and_check(run)

if __name__ == "__main__":
    corv_e2e.main()
