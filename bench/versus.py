#!/usr/bin/env python3
"""Times two natjoin builds side by side on the benchmark workloads, their
runs alternated so that both see the same state of a shared machine, and
prints the median and the least of each: wall time, and processor time
(user and system, all threads).

    python3 bench/versus.py OTHER [--binary PATH] [--runs 15] [--only chain,fk]
                            [--scale 1.0] [--no-build]

OTHER is the natjoin to compare with, for example the release build of an
earlier commit:

    git worktree add /tmp/earlier COMMIT && cmake --workflow --preset release
    (in /tmp/earlier), then python3 bench/versus.py /tmp/earlier/build/release/natjoin

Both outputs of the first runs are checked against the workload's expected
digest. Each run starts with its output file absent.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import workloads  # noqa: E402
from run import median, prepare, release_binary, sha256_of  # noqa: E402


def run_once(binary, query, out):
    """Wall and processor seconds of one run."""
    if os.path.exists(out):
        os.remove(out)
    start = time.perf_counter()
    child = subprocess.Popen([binary, query, out], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("failed: %s %s %s (status %d)" % (binary, query, out, status))
    return wall, usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("other", help="the natjoin to compare with")
    ap.add_argument("--binary", help="a natjoin to time instead of the release build")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--only", default=",".join(workloads.WORKLOADS))
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    binary = args.binary or release_binary(not args.no_build)
    data = os.path.join(HERE, "data")
    print("%-7s %-8s %10s %10s %10s %10s %5s" % (
        "work", "build", "wall med", "wall min", "cpu med", "cpu min", "ok"))
    for name in args.only.split(","):
        d = prepare(name, args.scale, data)
        query = os.path.join(d, "query.txt")
        expected = open(os.path.join(d, "expected.sha256")).read()
        builds = [("this", binary), ("other", args.other)]
        times = {label: [] for label, _ in builds}
        ok = {label: True for label, _ in builds}
        for run in range(args.runs):
            for label, path in builds:
                out = os.path.join(d, "versus-%s.out" % label)
                times[label].append(run_once(path, query, out))
                if run == 0:  # reading the output back would stir the next runs
                    ok[label] = sha256_of(out) == expected
        for label, _ in builds:
            walls = [t[0] for t in times[label]]
            cpus = [t[1] for t in times[label]]
            print("%-7s %-8s %10.1f %10.1f %10.1f %10.1f %5s" % (
                name, label, 1e3 * median(walls), 1e3 * min(walls), 1e3 * median(cpus),
                1e3 * min(cpus), "yes" if ok[label] else "NO"), flush=True)
            os.remove(os.path.join(d, "versus-%s.out" % label))
    print("(milliseconds)")


if __name__ == "__main__":
    main()
