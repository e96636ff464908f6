#!/usr/bin/env python3
"""Times natjoin-csv's two verbs on the bench workloads' files: import of
each workload's CSV files into a query file, export of natjoin's output file
to CSV. Prints the median wall time, the input's megabytes per second and
the peak resident memory of each; then export of an output file shaped to
hurt it, 100,000 blocks of the query named result ("blocks").

    python3 bench/bridge.py [--no-build] [--runs 5] [--only fk,strkey]

Run it under `taskset -c 0` for one core. The workloads' files are those of
bench/run.py, made on first use under bench/data/.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import workloads  # noqa: E402
from run import release_binary, timed, prepare, median  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default=",".join(workloads.WORKLOADS))
    args = ap.parse_args()
    natjoin = release_binary(not args.no_build)
    bridge = os.path.join(os.path.dirname(natjoin), "natjoin-csv")
    data = os.path.join(HERE, "data")
    print("%-7s %-7s %9s %8s %8s %8s" % ("work", "verb", "input MB", "s", "MB/s", "peak MB"))
    for name in args.only.split(","):
        d = prepare(name, 1.0, data)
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
