#!/usr/bin/env python3
"""Times natjoin on the benchmark workloads beside peers doing the same join
from CSV files, and checks natjoin's output against a plainly computed digest.

    python3 bench/run.py [--scale 1.0] [--runs 5] [--only fk,chain] [--no-build]
                         [--no-duckdb] [--no-polars] [--binary PATH]

Builds the release preset first; needs GNU time (/usr/bin/time). Generated
files are kept under bench/data/ (per workload and scale) and reused. The
peers: sqlite3; an awk hash join (the right table into an array, the left
streamed); DuckDB and Polars, whose npm packages the bench installs under
bench/work/ on first use (needs node and npm; --no-duckdb and --no-polars
leave them out).

Prints one table: median wall time over the runs, peak resident memory, the
query and output sizes, each peer's median, natjoin / fastest peer, and the
I/O floor: what a process pays to produce a file of the output's size with no
work at all (`cat query > out; head -c REST /dev/zero >> out`, REST being the
output's bytes after the copy), with natjoin / floor; and natjoin's whole
pipe from the same CSV files to CSV, as the peers run (`natjoin-csv import
... | natjoin - - | natjoin-csv export -`), with pipe / fastest peer, its rows
checked against every peer's, columns taken by name. Each run starts with
its output file absent, and the programs run each after the others, round
after round, as on a working machine: none runs against a page cache and
free memory that its own last run left. Peers: DuckDB's Node package
@duckdb/node-api 2.0.0-r.1 and nodejs-polars 0.26.1.
"""
import argparse
import csv
import hashlib
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import workloads  # noqa: E402


def timed(argv, stdin=None, output=None):
    """Wall seconds and peak RSS (KiB) of one run of argv. GNU time reports the
    peak: a child forked from this Python process would count Python's own
    memory as its peak."""
    if output and os.path.exists(output):
        # Dropping the previous run's output is the file system's work, not
        # the tool's; it is done before the clock starts, for every tool.
        os.remove(output)
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdin=stdin,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("failed: %s (status %d)" % (" ".join(argv), proc.returncode))
    return wall, int(proc.stderr.split()[-1])


def release_binary(build=True):
    """Builds the release preset (unless `build` is false) and returns the
    path of its natjoin."""
    if build:
        subprocess.run(["cmake", "--workflow", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
    return os.path.join(ROOT, "build", "release", "natjoin")


def median(values):
    s = sorted(values)
    return s[len(s) // 2]


def prepare(name, scale, data):
    """Writes the query file, the CSV files and the expected digest once."""
    d = os.path.join(data, "%s-%g" % (name, scale))
    done = os.path.join(d, "ready")
    if os.path.exists(done):
        return d
    os.makedirs(d, exist_ok=True)
    names, tables = workloads.generate(name, scale)
    with open(os.path.join(d, "query.txt"), "w") as f:
        f.write(workloads.query_text(names, tables))
    for tname, cols, rows in tables:
        with open(os.path.join(d, tname + ".csv"), "w") as f:
            f.write(",".join(c for c, _ in cols) + "\n")
            f.writelines(",".join(str(v).strip("'") for v in row) + "\n" for row in rows)
    expected = workloads.expected_output(names, tables).encode("latin-1")
    with open(os.path.join(d, "expected.sha256"), "w") as f:
        f.write(hashlib.sha256(expected).hexdigest())
    cols, _ = workloads.reference_join(names, tables)
    sql = [".mode csv"]
    sql += [".import %s %s" % (os.path.join(d, t + ".csv"), t) for t, _, _ in tables]
    sql += [".output %s" % os.path.join(d, "sqlite.csv"),
            "SELECT %s FROM %s;" % (", ".join(c for c, _ in cols), " NATURAL JOIN ".join(names))]
    with open(os.path.join(d, "sqlite.sql"), "w") as f:
        f.write("\n".join(sql) + "\n")
    with open(os.path.join(d, "awk.sh"), "w") as f:
        f.write(awk_pipeline(d, names, tables) + "\n")
    open(done, "w").close()
    return d


def awk_join_step(left_cols, right_cols, right_csv, left_source):
    """One hash join in awk: the right CSV into a multimap by key, then the
    left rows streamed in order. Returns (shell command, joined columns)."""
    common = [c for c in left_cols if c in right_cols]
    right_only = [c for c in right_cols if c not in left_cols]
    rkey = " SUBSEP ".join("$%d" % (right_cols.index(c) + 1) for c in common) or '""'
    lkey = " SUBSEP ".join("$%d" % (left_cols.index(c) + 1) for c in common) or '""'
    rest = ' "," '.join("$%d" % (right_cols.index(c) + 1) for c in right_only) or '""'
    header = ",".join(left_cols + right_only)
    program = (
        'BEGIN { FS = OFS = "," } '
        'NR == FNR { if (FNR > 1) { k = %s; v = %s; if (k in m) m[k] = m[k] SUBSEP v; else m[k] = v } next } '
        'FNR == 1 { print "%s"; next } '
        '{ k = %s; if (k in m) { n = split(m[k], a, SUBSEP); for (j = 1; j <= n; j++) print $0, a[j] } }'
        % (rkey, rest, header, lkey))
    return "awk '%s' %s %s" % (program, right_csv, left_source), left_cols + right_only


def awk_pipeline(d, names, tables):
    cols = {t: [c for c, _ in cs] for t, cs, _ in tables}
    current = cols[names[0]]
    source = os.path.join(d, names[0] + ".csv")
    commands = []
    for name in names[1:]:
        command, current = awk_join_step(current, cols[name], os.path.join(d, name + ".csv"), source)
        commands.append(command)
        source = "-"
    return " | ".join(commands) + " > " + os.path.join(d, "awk.csv")


DUCKDB_PACKAGE = "@duckdb/node-api@2.0.0-r.1"
DUCKDB_SCRIPT = """import { DuckDBInstance } from '@duckdb/node-api';
const [out, ...tables] = process.argv.slice(2);
const db = await DuckDBInstance.create(':memory:');
const connection = await db.connect();
const from = tables.map((t, i) => `read_csv('${t}') AS t${i}`).join(' NATURAL JOIN ');
await connection.run(`COPY (SELECT * FROM ${from}) TO '${out}' (HEADER)`);
"""


# Polars' natural join, step by step as natjoin folds: an inner join on the
# common columns, a cross join where there are none.
POLARS_PACKAGES = ["nodejs-polars@0.26.1", "nodejs-polars-linux-x64-gnu@0.26.1"]
POLARS_SCRIPT = """import pl from 'nodejs-polars';
const [out, ...tables] = process.argv.slice(2);
let joined = pl.readCSV(tables[0]);
for (const t of tables.slice(1)) {
  const right = pl.readCSV(t);
  const common = joined.columns.filter((c) => right.columns.includes(c));
  joined = common.length > 0 ? joined.join(right, { on: common, how: 'inner' })
                             : joined.join(right, { how: 'cross' });
}
joined.writeCSV(out);
"""


def node_peer(name, packages, installed, script_text, script_name="join.mjs"):
    """The argv prefix that runs a peer's script under node (for a join:
    then output CSV, table CSVs), installing its npm packages under
    bench/work/ on first use; None when node or npm is missing or the
    install fails."""
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        return None
    work = os.path.join(HERE, "work", name)
    script = os.path.join(work, script_name)
    if not os.path.isdir(os.path.join(work, "node_modules", installed)):
        os.makedirs(work, exist_ok=True)
        proc = subprocess.run([npm, "install", "--prefix", work, "--no-audit", "--no-fund"]
                              + packages, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
        if proc.returncode != 0:
            print("%s left out: npm install failed:" % name, proc.stderr.strip()[-300:],
                  file=sys.stderr)
            return None
    with open(script, "w") as f:
        f.write(script_text)
    return [node, script]


def duckdb_command():
    return node_peer("duckdb", [DUCKDB_PACKAGE], os.path.join("@duckdb", "node-api"),
                     DUCKDB_SCRIPT)


def polars_command():
    return node_peer("polars", POLARS_PACKAGES, "nodejs-polars", POLARS_SCRIPT)


def floor_command(query, out, output_bytes):
    rest = output_bytes - os.path.getsize(query)
    return ["sh", "-c", 'cat "$1" > "$2"; head -c %d /dev/zero >> "$2"' % rest, "sh", query, out]


def csv_rows(path, names, header):
    """The rows of a CSV file, each a line of its values in the order of
    `names`, sorted; None where its columns are others. With `header`, the
    file's first line names its columns; without (sqlite3's), they stand in
    the order of `names`."""
    with open(path, newline="") as f:
        records = csv.reader(f)
        own = next(records, []) if header else names
        if sorted(own) != sorted(names):
            return None
        order = [own.index(n) for n in names]
        return sorted(",".join(r[k] for k in order) for r in records if r)


def same_rows(pipe_csv, peer_csvs):
    """Whether the pipe's CSV holds the rows of each peer's CSV, columns
    taken by name: (path, whether it has a header) pairs."""
    with open(pipe_csv, newline="") as f:
        names = next(csv.reader(f), [])
    ours = csv_rows(pipe_csv, names, True)
    return all(csv_rows(path, names, header) == ours for path, header in peer_csvs)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default=",".join(workloads.WORKLOADS))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--binary", help="a natjoin to time instead of the release build")
    ap.add_argument("--no-duckdb", action="store_true")
    ap.add_argument("--no-polars", action="store_true")
    args = ap.parse_args()
    args.binary = args.binary or release_binary(not args.no_build)
    data = os.path.join(HERE, "data")
    sqlite = shutil.which("sqlite3")
    duckdb = None if args.no_duckdb else duckdb_command()
    polars = None if args.no_polars else polars_command()
    rows = []
    for name in args.only.split(","):
        d = prepare(name, args.scale, data)
        query, out = os.path.join(d, "query.txt"), os.path.join(d, "natjoin.out")
        with open(query) as f:  # the join line names the tables
            joined = f.readline().strip()[len("join("):-1].split(", ")
        tables = [os.path.join(d, t + ".csv") for t in joined]
        # Every program of the workload, each run after the others, round
        # after round: each meets the state of the machine (its page cache,
        # its free memory) that the others leave, as on a working machine,
        # not the one its own last run left.
        programs = [("natjoin", lambda: timed([args.binary, query, out], output=out))]
        if sqlite:
            sql = os.path.join(d, "sqlite.sql")

            def run_sqlite(sql=sql, d=d):
                with open(sql) as script:
                    return timed([sqlite, ":memory:"], stdin=script,
                                 output=os.path.join(d, "sqlite.csv"))
            programs.append(("sqlite", run_sqlite))
        if shutil.which("awk"):
            programs.append(("awk", lambda d=d: timed(["sh", os.path.join(d, "awk.sh")],
                                                      output=os.path.join(d, "awk.csv"))))
        if duckdb:
            d_out = os.path.join(d, "duckdb.csv")
            programs.append(("duckdb", lambda d_out=d_out: timed(duckdb + [d_out] + tables,
                                                                 output=d_out)))
        if polars:
            p_out = os.path.join(d, "polars.csv")
            programs.append(("polars", lambda p_out=p_out: timed(polars + [p_out] + tables,
                                                                 output=p_out)))
        # The whole pipe from the same CSV files to CSV, as the peers run:
        # natjoin-csv import, natjoin, natjoin-csv export.
        bridge = os.path.join(os.path.dirname(args.binary), "natjoin-csv")
        pipe_out = os.path.join(d, "pipe.csv")
        pipe = "'%s' import %s | '%s' - - | '%s' export - -o '%s'" % (
            bridge, " ".join("'%s'" % t for t in tables), args.binary, bridge, pipe_out)
        programs.append(("pipe", lambda: timed(["sh", "-c", pipe], output=pipe_out)))
        floor_out = os.path.join(d, "floor.out")
        expected_size = None
        results = {label: [] for label, _ in programs}
        for _ in range(args.runs):
            for label, run in programs:
                results[label].append(run())
            if expected_size is None:
                expected_size = os.path.getsize(out)
            results.setdefault("floor", []).append(
                timed(floor_command(query, floor_out, expected_size), output=floor_out))

        def wall_of(label):
            return median([r[0] for r in results[label]]) if label in results else None

        ok = sha256_of(out) == open(os.path.join(d, "expected.sha256")).read()
        wall, rss = wall_of("natjoin"), max(r[1] for r in results["natjoin"])
        q_mb, o_mb = os.path.getsize(query) / 1e6, os.path.getsize(out) / 1e6
        s_wall, a_wall = wall_of("sqlite"), wall_of("awk")
        d_wall, p_wall = wall_of("duckdb"), wall_of("polars")
        c_wall, floor = wall_of("pipe"), wall_of("floor")
        # Its rows, checked against every peer's that ran.
        peer_csvs = [(os.path.join(d, "sqlite.csv"), False)] if sqlite else []
        peer_csvs += [(os.path.join(d, f), True) for f, ran in (
            ("awk.csv", a_wall), ("duckdb.csv", d_wall), ("polars.csv", p_wall)) if ran]
        c_ok = same_rows(pipe_out, peer_csvs)
        rows.append((name, q_mb, o_mb, wall, rss / 1024, q_mb + o_mb, s_wall, a_wall, d_wall,
                     p_wall, floor, c_wall, ok and c_ok))

    def seconds(value):
        return "%.3f" % value if value else "-"

    print("%-7s %8s %8s %9s %8s %9s %9s %7s %8s %8s %9s %7s %7s %7s %7s %4s" % (
        "work", "query MB", "out MB", "natjoin s", "peak MB", "budget MB", "sqlite3 s", "awk s",
        "duckdb s", "polars s", "/fastest", "floor s", "/floor", "pipe s", "/fastest", "ok"))
    for name, q, o, wall, rss, budget, s_wall, a_wall, d_wall, p_wall, floor, c_wall, ok in rows:
        peers = [p for p in (s_wall, a_wall, d_wall, p_wall) if p]
        fastest = "%.3f" % (wall / min(peers)) if peers else "-"
        pipe_fastest = "%.3f" % (c_wall / min(peers)) if peers else "-"
        print("%-7s %8.1f %8.1f %9.3f %8.1f %9.1f %9s %7s %8s %8s %9s %7.3f %7.2f %7.3f %7s %4s" % (
            name, q, o, wall, rss * 1.048576, budget, seconds(s_wall), seconds(a_wall),
            seconds(d_wall), seconds(p_wall), fastest, floor, wall / floor, c_wall, pipe_fastest,
            "yes" if ok else "NO"))
    if not all(r[-1] for r in rows):
        sys.exit("natjoin's output differs from the expected digest, or the pipe's rows from "
                 "a peer's")


if __name__ == "__main__":
    main()
