#!/usr/bin/env python3
"""Checks with clang's front end every translation unit of a clang build tree that
the given targets do not compile: the unit tests, the tools, the test plug-ins and
the benchmarks, beside the fuzz targets that the fuzz build compiles for real.

Each unit is parsed and analysed with its own command from the tree's
compile_commands.json, -fsyntax-only in place of the object file: every check of
the front end runs (the lock contracts of -Wthread-safety, every warning made an
error), no code is generated. That costs about a tenth of compiling the unit at
the fuzz build's -O2 under the sanitizers, which the fuzzing does not need.

    clang_check.py BUILD JOBS TARGET...

BUILD: a Ninja tree configured with clang; JOBS: units checked at once;
TARGET...: the targets already built (their units are not checked again; the
precompiled header the tests use must be among them). Exit 0 when clang accepts
every unit, 1 otherwise, with clang's messages of each unit it refused.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def built_objects(build, targets):
    """Object files the targets are built from (Ninja lists inputs recursively)."""
    out = subprocess.run(["ninja", "-C", build, "-t", "inputs", *targets], check=True,
                         capture_output=True, text=True).stdout
    return {os.path.abspath(os.path.join(build, line)) for line in out.splitlines() if line.endswith(".o")}


def object_of(entry):
    """The object file the unit's command writes."""
    args = shlex.split(entry["command"])
    return os.path.abspath(os.path.join(entry["directory"], args[args.index("-o") + 1]))


def syntax_only(command):
    """The unit's compile command, checking only: no object file, no dependency file.
    A compiler launcher put before the compiler is left out."""
    args = shlex.split(command)
    start = next(i for i, a in enumerate(args) if os.path.basename(a).startswith("clang"))
    args = args[start:]
    checked = []
    skip = 0
    for a in args:
        if skip:
            skip -= 1
        elif a in ("-o", "-MT", "-MF"):
            skip = 1
        elif a == "-MD":
            pass
        elif a == "-c":
            checked.append("-fsyntax-only")
        else:
            checked.append(a)
    return checked


def check(entry):
    proc = subprocess.run(syntax_only(entry["command"]), cwd=entry["directory"], capture_output=True, text=True,
                          errors="replace")
    return entry["file"], proc.returncode, proc.stdout + proc.stderr


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    build, jobs, targets = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    done = built_objects(build, targets)
    todo = [e for e in entries if object_of(e) not in done]
    refused = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for source, rc, text in pool.map(check, todo):
            if rc != 0:
                refused.append(source)
                print(f"== clang refuses {source}:\n{text}", flush=True)
    if refused:
        print(f"clang refused {len(refused)} of the {len(todo)} units it checked.")
        return 1
    print(f"clang accepts all {len(todo)} units checked beside the fuzz targets' {len(done)}.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
