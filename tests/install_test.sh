#!/usr/bin/env bash
# Installs a build into a temporary prefix and runs the installed natjoin on
# the installed example. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
doc=$prefix/share/doc/natjoin
"$prefix/bin/natjoin" "$doc/examples/company.txt" "$prefix/out"
cmp "$prefix/out" "$doc/examples/company.out.txt"
test -f "$doc/README.md"
test -f "$prefix/share/bash-completion/completions/natjoin"
man=$prefix/share/man/man1/natjoin.1.gz
test -f "$man"
test -f "$doc/copyright"
test -f "$doc/changelog.gz"
if command -v groff >/dev/null; then
  warnings=$(gzip -dc "$man" | groff -ww -man -z 2>&1)
  [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
fi
"$prefix/bin/natjoin" --version | grep -q '^natjoin [0-9]'
echo "installed and ran: 1 passed, 0 failed"
