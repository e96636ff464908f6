# bash completion for natjoin-csv: a verb, then its options and files.
# Values are offered quoted for the shell (comma=\;), and an option's value
# is completed after "=" as after a space.
_natjoin_csv() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  # bash cuts "--delimiter=x" at the "=": the option is the word before it.
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD-2]}
  fi
  local verb=${COMP_WORDS[1]} values=
  if [[ $COMP_CWORD -eq 1 ]]; then
    mapfile -t COMPREPLY < <(compgen -W 'import export -h --help --version' -- "$cur")
    return
  fi
  case $prev in
    --replace) values=$'space=_\ncomma=;\n(=[\n)=]\nnewline=_' ;;
    --delimiter) values=$'tab\n;\n|' ;;
    --encoding) values=$'UTF-8\nUTF-16LE\nUTF-16BE\nWINDOWS-1252\nISO-8859-1' ;;
    --skip-lines | --missing | --name) COMPREPLY=(); return ;;
    -o | --output)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      compopt -o filenames 2>/dev/null
      return
      ;;
  esac
  if [[ -n $values ]]; then
    local value
    cur=${cur//\\/}  # as typed, quoted: comma=\; is comma=;
    COMPREPLY=()
    while IFS= read -r value; do
      [[ $value == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$value")")
    done <<<"$values"
    return
  fi
  if [[ $cur == -* && $verb == import ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-o --output= --delimiter= --encoding= --skip-lines=
      --no-header --name= --replace= --missing= --drop-bad-rows --fix-names --help' -- "$cur")
    [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
  elif [[ $cur == -* && $verb == export ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-o --output= --help' -- "$cur")
    [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames 2>/dev/null
  fi
}
complete -F _natjoin_csv natjoin-csv
