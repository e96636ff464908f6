#!/usr/bin/env python3
"""Runs natjoin on inputs shaped to hurt it, each beside an honest input of
the same size, and prints time and peak memory of both. A hostile input
should cost about what the honest one does.

    python3 bench/hostile.py [--no-build] [--only NAME,...]

The colliding texts and clustered integers are computed against the join
hash natjoin used before its hash took a key drawn for each run (a fixed,
public function): they show what such inputs did then and do now. Files go
under bench/data/hostile/. Needs GNU time (/usr/bin/time).
"""
import argparse
import os
import re
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import release_binary  # noqa: E402

M64 = (1 << 64) - 1
K_MUL = 0x9E3779B97F4A7C15
K_MUL_INV = pow(K_MUL, -1, 1 << 64)


# The former fixed hash of a key, as a sequence of 64-bit words.
def combine(h, word):
    return ((((h << 5) | (h >> 59)) & M64) ^ word) * K_MUL & M64


def mix(h):
    h ^= h >> 33
    h = h * 0xff51afd7ed558ccd & M64
    h ^= h >> 33
    h = h * 0xc4ceb9fe1a85ec53 & M64
    return h ^ (h >> 33)


BAD = set(b"\n\r ,()'")


def colliding_texts(n, seed=1):
    """n distinct 16-byte texts whose former hashes are all equal: the first
    word is free, the second undoes it (the combine step is invertible)."""
    rng = random.Random(seed)
    target = 0x0123456789ABCDEF
    texts = set()
    while len(texts) < n:
        first = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(8))
        h = combine(combine(0, 16), int.from_bytes(first, "little"))
        rot = ((h << 5) | (h >> 59)) & M64
        second = ((target * K_MUL_INV) & M64) ^ rot
        tail = second.to_bytes(8, "little")
        if any(b in BAD for b in tail):
            continue
        texts.add(first + tail)
    return sorted(texts)


def clustered_ints(n, capacity):
    """n distinct non-negative ints whose former home slots in a table of
    `capacity` slots fall in one narrow range."""
    width = capacity // 32
    keys, x = [], 0
    while len(keys) < n:
        if mix(combine(0, x)) & (capacity - 1) < width:
            keys.append(x)
        x += 1
    return keys


def random_texts(n, seed=2):
    rng = random.Random(seed)
    return [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(16)) for _ in range(n)]


def text_join(left, right):
    out = [b"join(l, r)\nl(k char(16), a int)\n"]
    out += [b"'%s', %d\n" % (t, i) for i, t in enumerate(left)]
    out.append(b"\nr(k char(16), b int)\n")
    out += [b"'%s', %d\n" % (t, i) for i, t in enumerate(right)]
    return b"".join(out)


def int_join(keys):
    out = ["join(l, r)\nl(k int, a int)\n"] + ["%d, %d\n" % (k, i) for i, k in enumerate(keys)]
    out += ["\nr(k int, b int)\n"] + ["%d, %d\n" % (k, i) for i, k in enumerate(keys)]
    return "".join(out).encode()


def many_names(n):
    return ("join(%s)\n" % ", ".join("t%d" % i for i in range(n)) + "".join(
        "\nt%d(c%d int)\n%d\n" % (i, i, i) for i in range(n))).encode()


def chain(n, rows=1001):
    """n tables on one key column; each has one key twice, so that every
    step pairs some left row twice and the row maps must be composed."""
    rng = random.Random(3)
    out = ["join(%s)\n" % ", ".join("t%d" % i for i in range(n))]
    for i in range(n):
        keys = list(range(rows - 1)) + [rng.randrange(rows - 1)]
        rng.shuffle(keys)
        out.append("\nt%d(k int, v%d int)\n" % (i, i))
        out += ["%d, %d\n" % (k, j) for j, k in enumerate(keys)]
    return "".join(out).encode()


def junk_after_wide_row(columns=2000, junk=300_000):
    header = "join(t)\nt(%s)\n" % ", ".join("c%d int" % i for i in range(columns))
    return (header + ", ".join("1" for _ in range(columns)) + "\n" + "x\n" * junk).encode()


def unknown_names(n):
    return ("join(%s)\n" % ", ".join("n%d" % i for i in range(n))).encode()


def one_row_blocks(n):
    return ("join(t0, t1)\n" + "".join("\nt%d(k int)\n%d\n" % (i, i) for i in range(n))).encode()


def wide_self_join(n, kind="int", value="1"):
    return ("join(t, t)\nt(%s)\n%s\n" % (", ".join("c%d %s" % (i, kind) for i in range(n)),
                                         ", ".join(value for _ in range(n)))).encode()


def held_names(n):
    """join(t0, ..., result) of n one-row tables: a join so far of one row
    that reads through a map for each of its tables."""
    return ("join(%s, result)\n" % ", ".join("t%d" % i for i in range(n)) + "".join(
        "\nt%d(c%d int)\n%d\n" % (i, i, i) for i in range(n))).encode()


def power_product():
    return b"join(t, t, result, result, result, result)\nt(k int)\n1\n1\n"


def repeated_pairs(values, rows=4096):
    """join(a, b, result) over two columns of `values` values each: the join
    so far holds every pair `rows` / `values` times squared, and its index as
    many groups as pairs, 2^22 when `values` is 2048, which fills the array of
    groups to its last place before the rest of their rows come."""
    column = "".join("%d\n" % (i % values) for i in range(rows))
    return ("join(a, b, result)\n\na(x int)\n" + column + "\nb(y int)\n" + column).encode()


CASES = [
    ("colliding texts 30k", lambda: text_join(colliding_texts(30_000), colliding_texts(30_000)),
     lambda: text_join(random_texts(30_000), random_texts(30_000))),
    ("clustered ints 100k", lambda: int_join(clustered_ints(100_000, 1 << 18)),
     lambda: int_join(random.Random(4).sample(range(1 << 31), 100_000))),
    ("4096 colliding, 300k misses",
     lambda: text_join(colliding_texts(300_000 + 4096)[4096:], colliding_texts(4096)),
     lambda: text_join(random_texts(300_000), random_texts(4096))),
    ("join line of 20k names", lambda: many_names(20_000), lambda: many_names(2_000)),
    ("chain of 1000 tables", lambda: chain(1000), lambda: chain(100)),
    ("wide row, 300k junk lines", junk_after_wide_row, None),
    ("1M unknown names", lambda: unknown_names(1_000_000), None),
    ("1M one-row blocks", lambda: one_row_blocks(1_000_000), None),
    ("1M columns self-joined", lambda: wide_self_join(1_000_000), None),
    ("2^32-row product", power_product, None),
    ("1M text columns self-joined", lambda: wide_self_join(1_000_000, "char(1)", "'a'"), None),
    ("100k names held for result", lambda: held_names(100_000), lambda: many_names(100_000)),
    ("2^22 groups filling their array", lambda: repeated_pairs(2048), lambda: repeated_pairs(2047)),
]


def measure(binary, path):
    out = path + ".out"
    if os.path.exists(out):
        os.remove(out)
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", binary, path, out],
                          capture_output=True, text=True)
    wall = time.perf_counter() - start
    peak = proc.stderr.split()[-1]
    qmb = os.path.getsize(path) / 2**20
    omb = os.path.getsize(out) / 2**20 if os.path.exists(out) else 0
    if os.path.exists(out):
        os.remove(out)
    outcome = "ok" if proc.returncode == 0 else (proc.stdout.strip() or "status %d" % proc.returncode)
    return float(wall), int(peak) / 1024, qmb, omb, outcome


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--binary")
    ap.add_argument("--only")
    args = ap.parse_args()
    binary = args.binary or release_binary(not args.no_build)
    d = os.path.join(HERE, "data", "hostile")
    os.makedirs(d, exist_ok=True)
    print("%-28s %8s %9s %9s %10s  %-22s %8s %9s" % (
        "input", "s", "peak MB", "query MB", "budget MB", "outcome", "honest s", "peak MB"))
    for name, hostile, honest in CASES:
        if args.only and not any(o in name for o in args.only.split(",")):
            continue
        row = []
        for k, make in enumerate((hostile, honest)):
            if make is None:
                row.append(None)
                continue
            # Kept under the case's name, so that a case added or moved
            # reads no other's file.
            path = os.path.join(d, "%s-%d.txt" % (re.sub(r"[^A-Za-z0-9]+", "-", name), k))
            if not os.path.exists(path):
                with open(path + ".tmp", "wb") as f:
                    f.write(make())
                os.rename(path + ".tmp", path)
            row.append(measure(binary, path))
        s, peak, qmb, omb, outcome = row[0]
        budget = 4 * (qmb + omb) + 64
        honest = "%8.3f %9.1f" % row[1][:2] if row[1] else ""
        print("%-28s %8.3f %9.1f %9.1f %10.1f  %-22s %s" % (
            name, s, peak, qmb, budget, outcome[:22], honest), flush=True)


if __name__ == "__main__":
    main()
