#!/usr/bin/env bash
# Builds with coverage, runs every test, and reports line and branch
# coverage of src/ (tests excluded). The HTML report goes to
# build/coverage/html.
set -euo pipefail
cd "$(dirname "$0")/.."
tool() { command -v "$1" || command -v "$1-14" || { echo "missing $1" >&2; exit 1; }; }
profdata=$(tool llvm-profdata)
cov=$(tool llvm-cov)
cmake --preset coverage >/dev/null
cmake --build --preset coverage
rm -rf build/coverage/profiles
LLVM_PROFILE_FILE="$PWD/build/coverage/profiles/%p-%m.profraw" \
  ctest --test-dir build/coverage -j2 --output-on-failure
"$profdata" merge -sparse build/coverage/profiles/*.profraw -o build/coverage/merged.profdata
objects=(build/coverage/natjoin)
for t in build/coverage/tests/natjoin_*_tests build/coverage/tests/natjoin_fuzz_replay; do
  objects+=(-object "$t")
done
ignore='(_test\.cpp|/tests/|/usr/)'
"$cov" report "${objects[@]}" -instr-profile=build/coverage/merged.profdata \
  -ignore-filename-regex="$ignore" -show-branch-summary
"$cov" show "${objects[@]}" -instr-profile=build/coverage/merged.profdata \
  -ignore-filename-regex="$ignore" -show-branches=count -format=html \
  -output-dir=build/coverage/html >/dev/null
echo "HTML report: build/coverage/html/index.html"
