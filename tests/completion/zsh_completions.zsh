# Prints the completions zsh offers for a command line, one a line, then
# the line as the completion left it ("line: ..."): zsh run on a
# pseudo-terminal with the completion functions of DIR, its compadd made
# to print what it adds.
zmodload zsh/zpty
dir=$1 line=$2
zpty z zsh -f -i
zpty -w z "PS1='' ; fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'compadd () {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  typeset -a __hits; builtin compadd -A __hits "$@"
  local h; for h in $__hits; do print -r -- "<""<$h>"">"; done
  builtin compadd "$@"
}'
zpty -w z '_nj_line() { print -r -- "<""<line: $BUFFER>"">"; print -r -- "EN""DED"; exit }'
zpty -w z 'zle -N _nj_line; bindkey "^I" complete-word; bindkey "^X" _nj_line'
zpty -n -w z "$line"$'\t\C-x'
zpty -r z out '*ENDED*'
zpty -d z
print -rl -- ${(M)${(f)out}:#*<<*>>*} | sed -e 's/.*<<\(.*\)>>.*/\1/'
