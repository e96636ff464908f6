#!/usr/bin/env bash
# The completion of natjoin and natjoin-csv, asked of each shell as a user's
# Tab would ask it: bash through the completion function, zsh on a
# pseudo-terminal, fish with `complete -C`; zsh and fish where they are
# installed (CI installs them). Values that the shell would run as syntax
# (comma=;) must come quoted.
#   tests/completion/completion_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch emp.csv out.txt
mkdir zfuncs
cp "$src/completion/natjoin.zsh" zfuncs/_natjoin
cp "$src/completion/natjoin-csv.zsh" zfuncs/_natjoin-csv
failures=0

# expect SHELL LINE WANT: the completions SHELL offers for LINE, one a line.
expect() {
  local shell=$1 line=$2 want=$3 got
  case $shell in
    bash) got=$(bash_completions "$line") ;;
    zsh)
      got=$(timeout 20 zsh -f "$src/tests/completion/zsh_completions.zsh" "$work/zfuncs" "$line")
      # The line as completion left it, only where it is asked for.
      [[ $want == *"line: "* ]] || got=$(grep -v '^line: ' <<<"$got" || true)
      ;;
    fish) got=$(fish --no-config -c "source '$src/completion/natjoin.fish'; source '$src/completion/natjoin-csv.fish'; complete -C '$line'" | cut -f1) ;;
  esac
  if [[ $got != "$want" ]]; then
    printf '%s: %q\n  want: %q\n  got:  %q\n' "$shell" "$line" "$want" "$got" >&2
    failures=$((failures + 1))
  fi
}

# The completions bash's function gives for LINE, split as bash splits it
# (COMP_WORDBREAKS cuts at "=").
bash_completions() {
  bash -c '
    source "$1/completion/natjoin.bash"; source "$1/completion/natjoin-csv.bash"
    compopt() { :; }
    line=$2
    words=()
    while [[ $line =~ ^[[:space:]]*([^[:space:]=]+|=) ]]; do
      words+=("${BASH_REMATCH[1]}"); line=${line:${#BASH_REMATCH[0]}}
    done
    [[ $2 == *" " || $2 == *= ]] && words+=("")
    COMP_WORDS=("${words[@]}"); COMP_CWORD=$((${#words[@]} - 1))
    "$(complete -p "${words[0]}" | sed "s/.*-F \([^ ]*\) .*/\1/")" "${words[0]}" "${words[-1]}" "${words[-2]:-}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$src" "$1"
}

for shell in bash zsh fish; do
  command -v $shell >/dev/null || { echo "$shell is not installed: not checked"; continue; }
  expect $shell 'natjoin-csv im' 'import'
  expect $shell 'natjoin-csv export o' 'out.txt'
  expect $shell 'natjoin-csv import e' 'emp.csv'
  expect $shell 'natjoin q' ''
  expect $shell 'natjoin e' 'emp.csv'
done
# Values, and how each shell writes them: bash and zsh give them quoted,
# fish lists them plain and quotes them as it inserts them.
replace_quoted=$'space=_\ncomma=\\;\n\\(=\\[\n\\)=\\]\nnewline=_'
expect bash 'natjoin-csv import --de' '--delimiter='
expect bash 'natjoin-csv import --replace ' "$replace_quoted"
expect bash 'natjoin-csv import --replace=' "$replace_quoted"
expect bash 'natjoin-csv import --replace=co' 'comma=\;'
expect bash 'natjoin-csv import --delimiter ' $'tab\n\\;\n\\|'
if command -v zsh >/dev/null; then
  expect zsh 'natjoin-csv import --de' '--delimiter'
  expect zsh 'natjoin-csv import --replace ' "$replace_quoted"$'\nline: natjoin-csv import --replace '
  expect zsh 'natjoin-csv import --replace=co' $'comma=\\;\nline: natjoin-csv import --replace=comma=\\; '
  expect zsh 'natjoin-csv export o' $'out.txt\nline: natjoin-csv export out.txt '
fi
if command -v fish >/dev/null; then
  expect fish 'natjoin-csv import --de' '--delimiter'
  expect fish 'natjoin-csv import --replace ' $'(=[\n)=]\ncomma=;\nnewline=_\nspace=_'
  expect fish 'natjoin-csv import --replace=' $'--replace=(=[\n--replace=)=]\n--replace=comma=;\n--replace=newline=_\n--replace=space=_'
  expect fish 'natjoin --' $'--help\n--version'
fi
[[ $failures -eq 0 ]]
