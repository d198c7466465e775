#!/usr/bin/env python3
"""The run command's start and stop (scripts/run.sh), and what its stop's waits cost, beside many idle processes.

Lays out one run root with the programs of a build tree, starts the given number of idle processes (a busy host's
/proc), then for each round starts the run command on that root, times its start (to its ready line) and stops it
with Ctrl-C. In each round the start of nginx is wrapped in a program that ignores SIGTERM, as a program that does not
end would: the stop then waits its whole 15 s for it before it kills it. Printed per round: the start, the stop, and
the CPU time the run command itself (its shell, not its programs) spent in that 15-s wait, read from /proc at the stop
and at its "killing it." line.

Usage: CORV_BUILD_DIR=build/asan bench/run_stop_bench.py [--idle 300] [--rounds 3]
"""
import argparse
import os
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

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU time of the process itself (not of its children)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--idle", type=int, default=300, help="idle processes beside it")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="corv-run-bench-")
    idle = []
    try:
        root = os.path.join(tmp, "root")
        lay_root.run_root(root, corv_e2e.BUILD, corv_e2e.free_port(), corv_e2e.free_port())
        fake = os.path.join(tmp, "fakebin")
        os.mkdir(fake)
        setpriv = shutil.which("setpriv")
        with open(os.path.join(fake, "setpriv"), "w") as f:
            f.write("#!/bin/bash\ncase \" $* \" in\n"
                    "  *\" startnginx \"*) trap '' TERM; %s \"$@\" & while :; do sleep 1; done ;;\n"
                    "esac\nexec %s \"$@\"\n" % (setpriv, setpriv))
        os.chmod(os.path.join(fake, "setpriv"), 0o755)
        idle = [subprocess.Popen(["sleep", "100000"]) for _ in range(args.idle)]
        print("%d idle processes beside it; %d processes on the host" %
              (args.idle, sum(1 for n in os.listdir("/proc") if n.isdigit())))
        print("round  start (s)  stop (s)  its CPU in the 15-s wait (s)")
        for n in range(args.rounds):
            run = corv_run.RunCommand(root, env={"PATH": fake + os.pathsep + os.environ["PATH"]}).start()
            try:
                if not run.wait_ready():
                    raise SystemExit("the run command ended before it ran:\n" + run.output)
                started = time.monotonic() - run.started_at
                cpu_at_stop = cpu_seconds(run.proc.pid)
                stopped_at = time.monotonic()
                run.ctrl_c()
                cpu_at_kill = None
                while run.proc.poll() is None and cpu_at_kill is None:
                    if any("did not end on SIGTERM; killing it." in line for line in run.lines):
                        cpu_at_kill = cpu_seconds(run.proc.pid)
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
