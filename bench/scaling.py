#!/usr/bin/env python3
"""Shows how natjoin's time grows with its input: the fk workload at 10^5,
10^6 and 10^7 employee rows, a header of 100,000 columns, a row of 100,000
values and a line of 50 MB.

    python3 bench/scaling.py [--runs 3] [--no-build]

Time should grow in proportion to the input: a tenfold input, about tenfold
time. Uses the release build; the generated files go under bench/data/.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import workloads  # noqa: E402
from run import median, release_binary, timed  # noqa: E402


def write(path, make):
    if not os.path.exists(path):
        with open(path + ".tmp", "w") as f:
            make(f)
        os.rename(path + ".tmp", path)
    return path


def fk_file(d, scale):
    def make(f):
        names, tables = workloads.generate("fk", scale)
        f.write(workloads.query_text(names, tables))
    return write(os.path.join(d, "fk-%g.txt" % scale), make)


def wide_header(d, columns=100_000):
    def make(f):
        f.write("join(t, t)\n\nt(%s)\n" % ", ".join("c%d int" % i for i in range(columns)))
        for r in range(3):
            f.write(", ".join(str(r + i % 7) for i in range(columns)) + "\n")
    return write(os.path.join(d, "header-100k.txt"), make)


def long_line(d, size=50_000_000):
    def make(f):
        f.write("join(t, u)\n\nt(k int, s char(1))\n1, '%s'\n\nu(k int, n int)\n1, 2\n" % ("x" * size))
    return write(os.path.join(d, "line-50mb.txt"), make)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    binary = release_binary(not args.no_build)
    d = os.path.join(HERE, "data", "scaling")
    os.makedirs(d, exist_ok=True)
    cases = [("fk 10^5 rows", fk_file(d, 0.1)), ("fk 10^6 rows", fk_file(d, 1.0)),
             ("fk 10^7 rows", fk_file(d, 10.0)), ("header 100k cols", wide_header(d)),
             ("line 50 MB", long_line(d))]
    out = os.path.join(d, "out.txt")
    print("%-18s %10s %10s %10s %10s" % ("input", "query MB", "natjoin s", "s per MB", "peak MB"))
    for name, path in cases:
        runs = [timed([binary, path, out], output=out) for _ in range(args.runs)]
        wall, rss = median([r[0] for r in runs]), max(r[1] for r in runs)
        mb = os.path.getsize(path) / 1e6
        print("%-18s %10.1f %10.3f %10.4f %10.1f" % (name, mb, wall, wall / mb, rss / 1024 * 1.048576))
    os.remove(out)


if __name__ == "__main__":
    main()
