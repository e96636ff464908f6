#!/usr/bin/env python3
"""Runs natjoin on inputs at the edges of size, each at two sizes a factor of
ten apart, and prints how long each took and how it ended: time that grows
about tenfold with a tenfold input is linear; a hundredfold would be
quadratic.

    python3 bench/limits.py [--no-build]
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import release_binary  # noqa: E402


def single_line(n):      # one text value of n bytes
    return "join(t)\nt(s char(1))\n'%s'\n" % ("x" * n)


def wide_row(n):         # a header of n columns and a row of n values
    return "join(t, t)\nt(%s)\n%s\n" % (", ".join("c%d int" % i for i in range(n)),
                                         ", ".join(str(i) for i in range(n)))


def many_names(n):       # a join line of n names, each its own one-row table
    return "join(%s)\n" % ", ".join("t%d" % i for i in range(n)) + "".join(
        "\nt%d(c%d int)\n%d\n" % (i, i, i) for i in range(n))


def many_tables(n):      # n tables, two of them joined
    return "join(t0, t1)\n" + "".join("\nt%d(k int, v%d int)\n1, %d\n" % (i, i, i) for i in range(n))


def blank_runs(n):       # n blank lines of spaces and tabs around the blocks
    # A block ends at an empty line; the blank lines after it may hold tabs.
    return "join(a, b)\n" + " \t\n" * n + "a(x int)\n1\n\n" + "\t \n" * n + "b(y int)\n2\n" + "  \n" * n


def char_width(n):       # the widest char(N), n rows
    return "join(t)\nt(s char(2147483647))\n" + "'v'\n" * n


CASES = [("single line", single_line, 5_000_000), ("wide row", wide_row, 10_000),
         ("join line names", many_names, 200), ("tables", many_tables, 1_000),
         ("blank runs", blank_runs, 100_000), ("char(2147483647)", char_width, 100_000)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    binary = release_binary(not args.no_build)
    d = os.path.join(HERE, "data", "limits")
    os.makedirs(d, exist_ok=True)
    print("%-18s %10s %9s %9s %10s %9s %6s  %s" % (
        "input", "size", "MB", "s", "size x10", "s", "ratio", "outcome"))
    for name, make, n in CASES:
        row = []
        for size in (n, 10 * n):
            q, o = os.path.join(d, "q.txt"), os.path.join(d, "o.txt")
            with open(q, "w") as f:
                f.write(make(size))
            if os.path.exists(o):
                os.remove(o)
            start = time.perf_counter()
            proc = subprocess.run([binary, q, o], capture_output=True, text=True)
            wall = time.perf_counter() - start
            outcome = "ok" if proc.returncode == 0 else proc.stdout.strip()
            row.append((size, os.path.getsize(q) / 1e6, wall, outcome))
        (n1, mb1, s1, _), (n2, mb2, s2, outcome) = row
        print("%-18s %10d %9.1f %9.3f %10d %9.3f %6.1f  %s" % (
            name, n1, mb1, s1, n2, s2, s2 / max(s1, 1e-9), outcome))


if __name__ == "__main__":
    main()
