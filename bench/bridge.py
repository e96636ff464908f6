#!/usr/bin/env python3
"""Times natjoin-csv's two verbs on the bench workloads' files: import of
each workload's CSV files into a query file, export of natjoin's output file
to CSV. Prints the median wall time, the input's megabytes per second and
the peak resident memory of each; then export of an output file shaped to
hurt it, 100,000 blocks of the query named result ("blocks").

    python3 bench/bridge.py [--no-build] [--runs 5] [--only fk,strkey]
                            [--scale 1] [--no-duckdb] [--no-round-trip]

Beside import, DuckDB's CSV reader reads the same files into tables
("duckdb" lines, less the time DuckDB takes to start with no file, which
is printed; its npm package is installed under bench/work/ as bench/run.py
installs it). Each export is then read back by Python's csv
module and by sqlite3's .import, which must give the rows of natjoin's
result ("round trip: same rows"). Run it under `taskset -c 0` for one
core. The workloads' files are those of bench/run.py, made on first use
under bench/data/.
"""
import argparse
import csv
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import workloads  # noqa: E402
from run import release_binary, timed, prepare, median, node_peer, DUCKDB_PACKAGE  # noqa: E402

# DuckDB's CSV reader alone: each file read into a table of its own.
DUCKDB_READ = """import { DuckDBInstance } from '@duckdb/node-api';
const db = await DuckDBInstance.create(':memory:');
const connection = await db.connect();
let k = 0;
for (const t of process.argv.slice(2)) {
  await connection.run(`CREATE TABLE t${k++} AS SELECT * FROM read_csv('${t}')`);
}
"""


def result_rows(output_file):
    """The rows of the result of a natjoin output file, each a list of its
    values as text (a text without its quotes)."""
    with open(output_file, newline="") as f:
        lines = f.read().split("\n")
    start = max(k for k in range(2, len(lines))
                if lines[k].startswith("result(") and lines[k - 1] == "" and lines[k - 2] == "")
    rows = []
    for line in lines[start + 1:]:
        if line == "":
            break
        rows.append([v[1:-1] if v.startswith("'") else v for v in line.split(",")])
    return rows


def read_back(csv_file, sqlite):
    """The records of `csv_file` after its header as Python's csv module
    reads them, and as sqlite3's .import does (None without sqlite3)."""
    with open(csv_file, newline="") as f:
        python = list(csv.reader(f))[1:]
    if not sqlite:
        return python, None
    proc = subprocess.run([sqlite, ":memory:", ".mode csv", ".import %s t" % csv_file,
                           ".mode csv", ".headers off", "select * from t"],
                          stdout=subprocess.PIPE, check=True, text=True)
    return python, list(csv.reader(proc.stdout.splitlines()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default=",".join(workloads.WORKLOADS))
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--no-duckdb", action="store_true")
    ap.add_argument("--no-round-trip", action="store_true")
    args = ap.parse_args()
    duckdb = None if args.no_duckdb else node_peer(
        "duckdb", [DUCKDB_PACKAGE], os.path.join("@duckdb", "node-api"), DUCKDB_READ, "read.mjs")
    sqlite = shutil.which("sqlite3")
    start = 0.0
    if duckdb:
        start = median([timed(duckdb)[0] for _ in range(args.runs)])
        print("duckdb starts in %.3f s" % start)
    natjoin = release_binary(not args.no_build)
    bridge = os.path.join(os.path.dirname(natjoin), "natjoin-csv")
    data = os.path.join(HERE, "data")
    print("%-7s %-7s %9s %8s %8s %8s" % ("work", "verb", "input MB", "s", "MB/s", "peak MB"))
    for name in args.only.split(","):
        d = prepare(name, args.scale, data)
        with open(os.path.join(d, "query.txt")) as f:
            tables = f.readline().strip()[len("join("):-1].split(", ")
        csvs = [os.path.join(d, t + ".csv") for t in tables]
        query, csv_out = os.path.join(d, "bridge.query"), os.path.join(d, "bridge.csv")
        out = os.path.join(d, "bridge.out")
        for verb, argv, inputs, output in (
                ("import", [bridge, "import"] + csvs + ["-o", query], csvs, query),
                ("export", [bridge, "export", out, "-o", csv_out], [out], csv_out)):
            if verb == "export":
                timed([natjoin, query, out], output=out)
            runs = [timed(argv, output=output) for _ in range(args.runs)]
            wall, rss = median([r[0] for r in runs]), max(r[1] for r in runs)
            mb = sum(os.path.getsize(p) for p in inputs) / 1e6
            print("%-7s %-7s %9.1f %8.3f %8.0f %8.1f" % (name, verb, mb, wall, mb / wall,
                                                        rss / 1024 * 1.048576))
            if verb == "import" and duckdb:
                runs = [timed(duckdb + csvs, output=None) for _ in range(args.runs)]
                wall, rss = median([r[0] for r in runs]) - start, max(r[1] for r in runs)
                print("%-7s %-7s %9.1f %8.3f %8.0f %8.1f" % (name, "duckdb", mb, wall, mb / wall,
                                                            rss / 1024 * 1.048576))
        if not args.no_round_trip:
            want = result_rows(out)
            python, sq = read_back(csv_out, sqlite)
            same = python == want and (sq is None or sq == want)
            print("%-7s round trip: %s (%d rows; Python's csv%s)" % (
                name, "same rows" if same else "ROWS DIFFER", len(want),
                " and sqlite3" if sq is not None else ""))
    # An output file shaped to hurt export: 100,000 blocks of the query named
    # result, each a result until the empty line after it.
    d = os.path.join(data, "hostile")
    os.makedirs(d, exist_ok=True)
    out, csv_out = os.path.join(d, "result-blocks.out"), os.path.join(d, "result-blocks.csv")
    with open(out, "w") as f:
        f.write("join(a)\n" + "\n\n\nresult(a int)\n1\n" * 100_000 + "\n\n\nresult(a int)\n5\n")
    runs = [timed([bridge, "export", out, "-o", csv_out], output=csv_out) for _ in range(args.runs)]
    wall, rss = median([r[0] for r in runs]), max(r[1] for r in runs)
    mb = os.path.getsize(out) / 1e6
    print("%-7s %-7s %9.1f %8.3f %8.0f %8.1f" % ("blocks", "export", mb, wall, mb / wall,
                                                rss / 1024 * 1.048576))


if __name__ == "__main__":
    main()
