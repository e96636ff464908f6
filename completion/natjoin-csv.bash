# bash completion for natjoin-csv: a verb, then its options and files.
_natjoin_csv() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  if [[ $COMP_CWORD -eq 1 ]]; then
    mapfile -t COMPREPLY < <(compgen -W 'import export -h --help --version' -- "$cur")
  elif [[ $prev == --replace ]]; then
    mapfile -t COMPREPLY < <(compgen -W 'space=_ comma=; (=[ )=] newline=_' -- "$cur")
  elif [[ $cur == -* && ${COMP_WORDS[1]} == import ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-o --replace --drop-bad-rows --fix-names --no-header' -- "$cur")
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-o' -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames 2>/dev/null
  fi
}
complete -F _natjoin_csv natjoin-csv
