#!/usr/bin/env bash
# Runs the code that works on several threads under ThreadSanitizer: the
# unit tests (the joins on one, two and fifteen threads, the query and its
# tables read in parts, the output written by pieces, the early copy of the
# query), then natjoin itself on two bench workloads, its output checked,
# and natjoin-csv's import on every thread.
# Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset tsan >/dev/null
cmake --build --preset tsan
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
build/tsan/tests/natjoin_unit_tests --gtest_brief=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# fk: the threads probe one index through an int key; strkey: the same
# through a text key, from a query large enough to be read in parts.
for workload in fk strkey; do
  python3 - "$workload" "$work" <<'PY'
import hashlib, os, sys
sys.path.insert(0, "bench")
import workloads
name, work = sys.argv[1], sys.argv[2]
names, tables = workloads.generate(name, 0.4 if name == "strkey" else 0.3)
with open(os.path.join(work, name + ".q"), "w") as f:
    f.write(workloads.query_text(names, tables))
with open(os.path.join(work, name + ".want"), "w") as f:
    f.write(hashlib.sha256(workloads.expected_output(names, tables).encode()).hexdigest())
PY
  build/tsan/natjoin "$work/$workload.q" "$work/$workload.out"
  [ "$(sha256sum < "$work/$workload.out" | cut -d' ' -f1)" = "$(cat "$work/$workload.want")" ] ||
    { echo "tsan: $workload: wrong output"; exit 1; }
  echo "tsan: $workload: no report, output as expected"
done
# natjoin-csv's import: a CSV file surveyed and written in pieces on every
# thread, its query file checked against that of one thread.
python3 - "$work" <<'PY'
import os, sys
with open(os.path.join(sys.argv[1], "t.csv"), "w") as f:
    f.write("id,name,n\n")
    for k in range(200000):
        f.write('%d,"name_%d",%d\n' % (k, k, k % 97))
PY
build/tsan/natjoin-csv import "$work/t.csv" -o "$work/all.q"
taskset -c 0 build/tsan/natjoin-csv import "$work/t.csv" -o "$work/one.q"
cmp -s "$work/all.q" "$work/one.q" || { echo "tsan: import: query files differ"; exit 1; }
echo "tsan: import: no report, output as expected"
echo "ThreadSanitizer: clean"
