#!/usr/bin/env bash
# Builds the fuzz target and runs it for SECONDS seconds (default 60), seeded
# with the end-to-end queries, the examples, the saved regression inputs and
# the corpus of earlier long runs (tests/fuzz/corpus, merged with -merge=1).
# New inputs go to build/fuzz-run/corpus; a crash leaves its input in
# build/fuzz-run and fails the run: keep it under tests/fuzz/regressions/.
#
# tests/fuzz/run.sh SECONDS csv fuzzes natjoin-csv's reader instead, seeded
# with nothing: each record it reads must read back the same once quoted.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
if [ "${2:-}" = csv ]; then
  mkdir -p build/fuzz-run/csv-corpus
  cd build/fuzz-run
  exec ../fuzz/tests/natjoin_fuzz_csv -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -print_final_stats=1 csv-corpus
fi
mkdir -p build/fuzz-run/corpus build/fuzz-run/seeds
for q in tests/e2e/cases/*/query; do cp "$q" "build/fuzz-run/seeds/$(basename "$(dirname "$q")")"; done
cp examples/*.txt build/fuzz-run/seeds/
find tests/fuzz/regressions tests/fuzz/corpus -type f -exec cp {} build/fuzz-run/seeds/ \;
cd build/fuzz-run
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ../fuzz/tests/natjoin_fuzz -max_total_time="$seconds" \
  -max_len=4096 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -dict=../../tests/fuzz/query.dict corpus seeds
