# bash completion for natjoin: a query file, then an output file.
_natjoin() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if [[ $COMP_CWORD -eq 1 && $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-h --help --version' -- "$cur")
  elif [[ $COMP_CWORD -le 2 && ${COMP_WORDS[1]} != --* ]]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames 2>/dev/null
  else
    COMPREPLY=()
  fi
}
complete -F _natjoin natjoin
