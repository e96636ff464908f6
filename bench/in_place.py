#!/usr/bin/env python3
"""Times the two ways natjoin puts a complete output in place: renamed over
an old output, and copied over one that has a second hard link (in place,
with a backup of its old bytes). Prints the median and the least wall time
of each, for this build and, given, another, their runs alternated.

    python3 bench/in_place.py [OTHER] [--runs 9] [--rows 600000] [--old-mb 9]
                              [--no-build]

The query joins a table of ROWS rows of an int and a short text with one of
22 ints on no common column: about 11 MB of query and 280 MB of output. The
old output is OLD_MB megabytes.
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import median, release_binary  # noqa: E402
import subprocess  # noqa: E402


def run_once(binary, query, out, linked):
    """Wall seconds of one run over a fresh old output."""
    for path in (out, out + ".link"):
        if os.path.exists(path):
            os.remove(path)
    with open(out, "wb") as f:
        f.write(OLD)
    if linked:
        os.link(out, out + ".link")
    start = time.perf_counter()
    status = subprocess.run([binary, query, out], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("failed: %s (status %d)" % (binary, status))
    return wall


def main():
    global OLD
    ap = argparse.ArgumentParser()
    ap.add_argument("other", nargs="?", help="a natjoin to compare with")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--rows", type=int, default=600000)
    ap.add_argument("--old-mb", type=int, default=9)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    binaries = [release_binary(not args.no_build)] + ([args.other] if args.other else [])
    OLD = b"o" * (args.old_mb * 1000000)
    with tempfile.TemporaryDirectory() as work:
        query = os.path.join(work, "q")
        with open(query, "w") as f:
            f.write("join(a, b)\na(x int, p char(8))\n")
            f.write("".join("%d, 'abcdefgh'\n" % i for i in range(args.rows)))
            f.write("\nb(y int)\n" + "".join("%d\n" % i for i in range(22)))
        times = {(b, linked): [] for b in binaries for linked in (False, True)}
        for _ in range(args.runs):
            for b in binaries:
                for linked in (False, True):
                    times[(b, linked)].append(run_once(b, query, os.path.join(work, "out"),
                                                       linked))
    for (b, linked), t in times.items():
        print("%-40s %-9s median %6.1f ms  least %6.1f ms" %
              (b, "in place" if linked else "renamed", median(t) * 1000, min(t) * 1000))


if __name__ == "__main__":
    main()
