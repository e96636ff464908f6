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
# The completion for zsh and fish, where those shells are (CI installs them).
test -f "$prefix/share/zsh/vendor-completions/_natjoin"
test -f "$prefix/share/fish/vendor_completions.d/natjoin.fish"
if command -v zsh >/dev/null; then zsh -n "$prefix/share/zsh/vendor-completions/_natjoin"; fi
if command -v fish >/dev/null; then
  fish --no-config -c "source '$prefix/share/fish/vendor_completions.d/natjoin.fish'
    complete -C 'natjoin --'" | grep -q -- '^--version'
fi
man=$prefix/share/man/man1/natjoin.1.gz
test -f "$man"
test -f "$doc/copyright"
test -f "$doc/changelog.gz"
if command -v groff >/dev/null; then
  warnings=$(gzip -dc "$man" | groff -ww -man -z 2>&1)
  [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
fi
"$prefix/bin/natjoin" --version | grep -q '^natjoin [0-9]'
# The changelog's version is the program's.
version=$("$prefix/bin/natjoin" --version | cut -d' ' -f2)
gzip -dc "$doc/changelog.gz" | head -1 | grep -qF "natjoin ($version)"
echo "installed and ran: 1 passed, 0 failed"
