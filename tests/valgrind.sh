#!/usr/bin/env bash
# Runs the natjoin of a build under valgrind memcheck on every end-to-end
# query and the example; fails on any memory error or leak.
# Usage: valgrind.sh [BUILD_DIR]   (default build/dev)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/dev}/natjoin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
for query in tests/e2e/cases/*/query examples/company.txt; do
  if valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=all \
      "$binary" "$query" "$work/out" >/dev/null 2>"$work/log"; [ $? -ne 99 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "memcheck: $query"; cat "$work/log"
  fi
  rm -f "$work/out"
done
echo "valgrind memcheck: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
