#!/usr/bin/env python3
"""The run command's start and stop (scripts/run.sh), and what its stop's waits cost, beside many idle processes;
with --build-stops, its stops during a real build.

Lays out one run root with the programs of a build tree, starts the given number of idle processes (a busy host's
/proc), then for each round starts the run command on that root, times its start (to its ready line) and stops it
with Ctrl-C. In each round the start of nginx is wrapped in a program that ignores SIGTERM, as a program that does not
end would: the stop then waits its whole 15 s for it before it kills it. Printed per round: the start, the stop, and
the CPU time the run command itself (its shell, not its programs) spent in that 15-s wait, read from /proc at the stop
and at its "killing it." line.

--build-stops N: clones the checkout's committed tree, then N times starts the run command of the clone, which builds
its Release tree (JOBS from the environment, default 2 here) on from where the last round stopped, and once the
build has run --into seconds sends it SIGTERM, SIGHUP, SIGINT and SIGKILL in turn. Printed per round: how long the
run command took to end, and how long until nothing of it ran (one pass over /proc for the members of its sessions),
both from the signal; and its line saying that the build was stopped.

Usage: CORV_BUILD_DIR=build/asan bench/run_stop_bench.py [--idle 300] [--rounds 3]
       CORV_BUILD_DIR=build/asan bench/run_stop_bench.py --build-stops 4 [--into 20]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import corv_e2e  # noqa: E402
import corv_run  # noqa: E402
import lay_root  # noqa: E402


def build_stops(rounds, into):
    tmp = tempfile.mkdtemp(prefix="corv-run-bench-")
    try:
        clone = os.path.join(tmp, "src")
        subprocess.run(["git", "clone", "--quiet", corv_e2e.SRC, clone], check=True)
        # The run command of the clone, which builds the clone's own Release tree.
        corv_run.RUN_SH = os.path.join(clone, "scripts", "run.sh")
        env = {"CORV_RUN_BUILD_DIR": "", "JOBS": os.environ.get("JOBS", "2")}
        signals = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGKILL]
        print("round  signal   into the build (s)  ended (s)  nothing left (s)  its line")
        for n in range(rounds):
            sig = signals[n % len(signals)]
            run = corv_run.RunCommand(os.path.join(tmp, "root"), env=env).start()
            try:
                # The build runs once ninja reports its first step.
                if not corv_e2e.wait_until(lambda: any(re.match(r"\[\d+/\d+\] ", line) for line in run.lines) or
                                           run.proc.poll() is not None, 600):
                    raise SystemExit("no build step within 600 s:\n" + run.output)
                if run.proc.poll() is not None:
                    raise SystemExit("the run command ended before a stop (its build done?):\n" + run.output)
                building = time.monotonic()
                time.sleep(into)
                sent = time.monotonic()
                run.proc.send_signal(sig)
                run.wait(600)
                ended = time.monotonic() - sent
                left = run.wait_gone(600)
                gone = time.monotonic() - sent
                line = next((line for line in run.lines if line.startswith("The build was stopped")), "-")
                print("%5d  %-7s  %18.1f  %9.2f  %16s  %s" % (n, sig.name, sent - building, ended,
                                                              "%.2f" % gone if not left else "left: %s" % left, line))
            finally:
                run.kill_everything()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--idle", type=int, default=300, help="idle processes beside it")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build-stops", type=int, default=0, help="stops during a real build instead")
    ap.add_argument("--into", type=float, default=20, help="seconds into the build that a stop comes")
    args = ap.parse_args()
    if args.build_stops:
        build_stops(args.build_stops, args.into)
        return

    tmp = tempfile.mkdtemp(prefix="corv-run-bench-")
    idle = []
    try:
        root = os.path.join(tmp, "root")
        lay_root.run_root(root, corv_e2e.BUILD, corv_e2e.free_port(), corv_e2e.free_port())
        env, _ = corv_run.nginx_start_ignoring_sigterm(os.path.join(tmp, "fakebin"))
        idle = [subprocess.Popen(["sleep", "100000"]) for _ in range(args.idle)]
        print("%d idle processes beside it; %d processes on the host" %
              (args.idle, sum(1 for n in os.listdir("/proc") if n.isdigit())))
        print("round  start (s)  stop (s)  its CPU in the 15-s wait (s)")
        for n in range(args.rounds):
            run = corv_run.RunCommand(root, env=env).start()
            try:
                if not run.wait_ready():
                    raise SystemExit("the run command ended before it ran:\n" + run.output)
                started = time.monotonic() - run.started_at
                cpu_at_stop = corv_run.cpu_seconds(run.proc.pid)
                stopped_at = time.monotonic()
                run.ctrl_c()
                cpu_at_kill = None
                while run.proc.poll() is None and cpu_at_kill is None:
                    if any("did not end on SIGTERM; killing it." in line for line in run.lines):
                        cpu_at_kill = corv_run.cpu_seconds(run.proc.pid)
                    time.sleep(0.01)
                run.wait(180)
                stop = time.monotonic() - stopped_at
                print("%5d  %9.1f  %8.1f  %s" % (n, started, stop, "-" if cpu_at_kill is None
                                                else "%.2f" % (cpu_at_kill - cpu_at_stop)))
            finally:
                run.kill_everything()
    finally:
        for p in idle:
            p.kill()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
