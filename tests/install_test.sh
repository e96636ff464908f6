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
test -f "$prefix/share/bash-completion/completions/natjoin-csv"
test -f "$prefix/share/man/man1/natjoin-csv.1.gz"
# The completion for zsh and fish, where those shells are (CI installs them).
zsh_dir=$prefix/share/zsh/vendor-completions
fish_dir=$prefix/share/fish/vendor_completions.d
test -f "$zsh_dir/_natjoin" && test -f "$zsh_dir/_natjoin-csv"
test -f "$fish_dir/natjoin.fish" && test -f "$fish_dir/natjoin-csv.fish"
if command -v zsh >/dev/null; then zsh -n "$zsh_dir/_natjoin" && zsh -n "$zsh_dir/_natjoin-csv"; fi
if command -v fish >/dev/null; then
  fish --no-config -c "source '$fish_dir/natjoin.fish'; complete -C 'natjoin --'" |
    grep -q -- '^--version'
  fish --no-config -c "source '$fish_dir/natjoin-csv.fish'; complete -C 'natjoin-csv '" |
    grep -q '^import'
fi
# The bridge on the installed example's output: its result as CSV.
"$prefix/bin/natjoin-csv" export "$doc/examples/company.out.txt" -o "$prefix/r.csv"
head -1 "$prefix/r.csv" | grep -q ,
man=$prefix/share/man/man1/natjoin.1.gz
test -f "$man"
test -f "$doc/copyright"
test -f "$doc/changelog.gz"
if command -v groff >/dev/null; then
  for page in "$man" "$prefix/share/man/man1/natjoin-csv.1.gz"; do
    warnings=$(gzip -dc "$page" | groff -ww -man -z 2>&1)
    [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
  done
fi
"$prefix/bin/natjoin" --version | grep -q '^natjoin [0-9]'
"$prefix/bin/natjoin-csv" --version | grep -q '^natjoin-csv [0-9]'
# The changelog's version is the program's.
version=$("$prefix/bin/natjoin" --version | cut -d' ' -f2)
gzip -dc "$doc/changelog.gz" | head -1 | grep -qF "natjoin ($version)"
echo "installed and ran: 1 passed, 0 failed"
