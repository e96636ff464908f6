#!/usr/bin/env bash
# Fails on any formatting difference (clang-format) or clang-tidy finding in
# the sources. Needs a configured dev build for the compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."
tool() { command -v "$1" || command -v "$1-14" || { echo "missing $1" >&2; exit 1; }; }
format=$(tool clang-format)
tidy=$(tool clang-tidy)
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
"$format" --dry-run --Werror "${sources[@]}"
[ -f build/dev/compile_commands.json ] || cmake --preset dev >/dev/null
mapfile -t units < <(git ls-files 'src/*.cpp' 'tests/*.cpp')
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 "$tidy" -p build/dev --quiet 2>/dev/null
echo "format and tidy: clean"
