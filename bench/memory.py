#!/usr/bin/env python3
"""Runs natjoin on folds whose memory a join could make grow, and prints the
peak resident memory of each beside the bound natjoin keeps: twice the
query's bytes and 64 MiB; for a join so far held for `result`, 16 bytes a
row of it more; for a self-join of one wide row, whose output holds every
column twice, and for that row held for `result` and joined with it, four
times the query and the output, and 64 MiB.

    python3 bench/memory.py [--no-build] [--binary PATH] [--scale 1.0] [--fk] [--only NAME,...]

The folds: a blow-up (10,000 x 10,000 rows on one key, then a table that
keeps none of them), a right table of distinct integers, right tables of
many rows on few integer or text keys, joins so far of several tables held
for `result`; with --fk, fk's tables (bench/run.py)
at 10^7 rows as well. Generated files are kept under bench/data/ and
reused. Each run starts with its output file absent.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import release_binary, timed, prepare  # noqa: E402

MIB = 1 << 20


def blow_up(f, scale):
    n = int(10_000 * scale)
    f.write("join(a, b, c)\n\na(k int, x int)\n")
    f.writelines("1, %d\n" % i for i in range(n))
    f.write("\nb(k int, y int)\n")
    f.writelines("1, %d\n" % i for i in range(n))
    f.write("\nc(x int, z int)\n%d, 0\n" % n)  # an x no row of a has


def distinct_ints(f, scale):
    n = int(5_000_000 * scale)
    f.write("join(a, b)\n\na(k int)\n")
    f.writelines("%d\n" % i for i in range(n))
    f.write("\nb(k int)\n")
    # A stride prime to n: every key once, out of order.
    f.writelines("%d\n" % (i * 7_919 % n) for i in range(n))


def repeated_ints(f, scale):
    n = int(5_000_000 * scale)
    f.write("join(a, b)\n\na(k int, x int)\n")
    f.writelines("%d, %d\n" % (i, i) for i in range(1000))
    f.write("\nb(k int, v int)\n")
    f.writelines("%d, %d\n" % (i % 1000, i) for i in range(n))


def repeated_texts(f, scale):
    n = int(4_000_000 * scale)
    f.write("join(a, b)\n\na(k char(8), x int)\n")
    f.writelines("'k%07d', %d\n" % (i, i) for i in range(100))
    f.write("\nb(k char(8))\n")
    f.writelines("'k%07d'\n" % (i % 100) for i in range(n))


def result_operand(n):
    def make(f, scale):
        m = int(n * scale)
        f.write("join(a, b, result)\n\na(x int)\n")
        f.writelines("%d\n" % i for i in range(m))
        f.write("\nb(y int)\n")
        f.writelines("%d\n" % i for i in range(m))
    return make


def result_of_repeated_pairs(f, scale):
    # A join so far whose index has a group for each of its 2^22 keys, of
    # four rows each: more groups than their numbers take 2 bytes for.
    n = int(4096 * scale)
    column = "".join("%d\n" % (i % (n // 2)) for i in range(n))
    f.write("join(a, b, result)\n\na(x int)\n" + column + "\nb(y int)\n" + column)


def tables_of(scale, k, m):
    # Rows a table of the k that make m^k * scale^2 rows together.
    return max(1, round(m * scale ** (2 / k)))


def result_of_tables(k, m):
    # k tables without a common column: the rows multiply at every step.
    def make(f, scale):
        n = tables_of(scale, k, m)
        names = ["t%d" % i for i in range(k)]
        f.write("join(%s, result)\n" % ", ".join(names))
        for name in names:
            f.write("\n%s(%s int)\n" % (name, name))
            f.writelines("%d\n" % i for i in range(n))
    return make


def result_of_lookups(f, scale):
    # Two tables joined pair by pair, and six looked up by the first's key.
    n = int(4096 * scale)
    column = "".join("%d\n" % i for i in range(n))
    f.write("join(a, b, %s, result)\n\na(k int)\n%s\nb(b int)\n%s"
            % (", ".join("l%d" % i for i in range(6)), column, column))
    for i in range(6):
        f.write("\nl%d(k int, x%d int)\n" % (i, i))
        f.writelines("%d, %d\n" % (j, j + i) for j in range(n))


def unreached_clash(f, scale):
    n = int(10_000 * scale)
    f.write("join(a, b, c)\n\na(k int, x int)\n")
    f.writelines("%d, %d\n" % (i, i) for i in range(n))
    f.write("\nb(k int, y int)\n")
    f.writelines("%d, %d\n" % (n + i, i) for i in range(n))  # no k of a
    f.write("\nc(x char(4), z int)\n'x', 1\n")


def late_wide_table(f, scale):
    k = int(3000 * scale)
    f.write("join(%s, w)\n" % ", ".join("t%d" % i for i in range(k)))
    f.writelines("\nt%d(c%d int)\n%d\n" % (i, i, i) for i in range(k))
    f.write("\nw(%s)\n%s\n" % (", ".join("c%d int" % i for i in range(k)),
                                 ", ".join("%d" % i for i in range(k))))


def long_chain(f, scale):
    steps, n = 60, int(100_000 * scale)
    f.write("join(%s)\n" % ", ".join("t%d" % i for i in range(steps + 1)))
    for t in range(steps + 1):
        f.write("\nt%d(c%d int, c%d int)\n" % (t, t, t + 1))
        f.writelines("%d, %d\n" % (i, (i * 7_919 + t) % n) for i in range(n))


def long_chain_far_keys(f, scale):
    # The same chain on keys far apart: its indexes are slots, not a place
    # for each value.
    steps, n = 60, int(100_000 * scale)
    f.write("join(%s)\n" % ", ".join("t%d" % i for i in range(steps + 1)))
    for t in range(steps + 1):
        f.write("\nt%d(c%d int, c%d int)\n" % (t, t, t + 1))
        f.writelines("%d, %d\n" % (i * 9, (i * 7_919 + t) % n * 9) for i in range(n))


def wide_self_join(f, scale):
    k = int(1_000_000 * scale)
    f.write("join(t, t)\nt(%s)\n" % ", ".join("c%d int" % i for i in range(k)))
    f.write(", ".join("1" for _ in range(k)) + "\n")


def wide_result(f, scale):
    # One row of a million columns held for `result`, and joined with it
    # on every column.
    k = int(1_000_000 * scale)
    f.write("join(w, one, result)\nw(%s)\n" % ", ".join("c%d int" % i for i in range(k)))
    f.write(", ".join("1" for _ in range(k)) + "\n\none(x int)\n1\n")


def one_letter_texts(f, scale):
    n = int(10_000_000 * scale)
    f.write("join(a, b)\n\na(k char(1), x int)\n'z', 1\n\nb(k char(1))\n")
    f.writelines("'%s'\n" % "abcdefghijklmnopqrstuvwxy"[i % 25] for i in range(n))


# Each fold with its bound: twice the query and 64 MiB, but for a self-join
# of one wide row (whose output holds every column twice), and for that row
# held for `result` and joined with it, four times the query and the output,
# and for a fold that holds the join so far 16 bytes for each of its rows.
def twice_query(query, out, _rows):
    return 2 * query + 64 * MIB


def hostile(query, out, _rows):
    return 4 * (query + out) + 64 * MIB


def held_rows(query, out, rows):
    return 2 * query + 64 * MIB + 16 * rows


FOLDS = [("blow-up", blow_up, twice_query, 0),
         ("distinct ints", distinct_ints, twice_query, 0),
         ("repeated ints", repeated_ints, twice_query, 0),
         ("repeated texts", repeated_texts, twice_query, 0),
         ("result 2500", result_operand(2_500), held_rows, 2_500 ** 2),
         ("result 10000", result_operand(10_000), held_rows, 10_000 ** 2),
         ("result of pairs", result_of_repeated_pairs, held_rows, 4096 ** 2),
         ("result of 3", result_of_tables(3, 256), held_rows,
          lambda scale: tables_of(scale, 3, 256) ** 3),
         ("result of 8", result_of_tables(8, 8), held_rows,
          lambda scale: tables_of(scale, 8, 8) ** 8),
         ("result lookups", result_of_lookups, held_rows, 4096 ** 2),
         ("unreached clash", unreached_clash, twice_query, 0),
         ("late wide", late_wide_table, twice_query, 0),
         ("chain of 60", long_chain, twice_query, 0),
         ("far chain", long_chain_far_keys, twice_query, 0),
         ("wide self-join", wide_self_join, hostile, 0),
         ("wide result", wide_result, hostile, 0),
         ("letter texts", one_letter_texts, twice_query, 0)]


def query_file(data, name, make, scale):
    d = os.path.join(data, "memory-%s-%g" % (name.replace(" ", "-"), scale))
    path = os.path.join(d, "query.txt")
    if not os.path.exists(os.path.join(d, "ready")):
        os.makedirs(d, exist_ok=True)
        with open(path, "w") as f:
            make(f, scale)
        open(os.path.join(d, "ready"), "w").close()
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--binary", help="a natjoin to measure instead of the release build")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--fk", action="store_true", help="fk at 10^7 rows too (a 398 MB query)")
    parser.add_argument("--only", help="comma-separated fold names")
    args = parser.parse_args()
    binary = args.binary or release_binary(build=not args.no_build)
    data = os.path.join(HERE, "data")
    folds = [f for f in FOLDS if not args.only or f[0] in args.only.split(",")]
    # Held rows: a count at scale 1 that grows as its square, or their count at a scale.
    queries = [(name, query_file(data, name, make, args.scale), bound,
                rows(args.scale) if callable(rows) else rows * args.scale ** 2)
               for name, make, bound, rows in folds]
    if args.fk:
        queries.append(("fk 10^7", os.path.join(prepare("fk", 10, data), "query.txt"),
                        twice_query, 0))
    print("%-15s %9s %9s %9s %9s %8s %5s" % ("fold", "query MB", "out MB", "peak MB",
                                             "bound MB", "s", "kept"))
    for name, query, bound_of, held in queries:
        out = os.path.join(os.path.dirname(query), "natjoin.out")
        wall, peak_kib = timed([binary, query, out], output=out)
        query_bytes = os.path.getsize(query)
        bound = bound_of(query_bytes, os.path.getsize(out), held)
        peak = peak_kib * 1024
        print("%-15s %9.1f %9.1f %9.1f %9.1f %8.2f %5s" % (
            name, query_bytes / 1e6, os.path.getsize(out) / 1e6, peak / 1e6, bound / 1e6, wall,
            "yes" if peak <= bound else "NO"), flush=True)
        os.remove(out)


if __name__ == "__main__":
    main()
