#compdef natjoin-csv
# zsh completion for natjoin-csv: a verb, then its options and files. The
# verb's own arguments are completed with the verb as the command word.
local -a verbs
verbs=('import:write the query file of CSV files' 'export:write the result of an output file as CSV')
if (( CURRENT == 2 )); then
  if [[ $PREFIX == -* ]]; then
    _arguments '(- :)'{-h,--help}'[show the usage]' '(- :)--version[show the version]'
  else
    _describe verb verbs
  fi
  return
fi
local verb=$words[2]
shift words
(( CURRENT-- ))
case $verb in
  import)
    _arguments -s -S \
      '(-o --output)'{-o+,--output=}'[write the query file there]:query file:_files' \
      '--delimiter=[fields separated by C]:delimiter:(tab \; \|)' \
      '--encoding=[the files'"'"' encoding]:encoding:(UTF-8 UTF-16LE UTF-16BE WINDOWS-1252 ISO-8859-1)' \
      '--skip-lines=[pass N lines above the header]:lines:' \
      '--no-header[the first record is a row]' \
      '*--name=[the table name of the next file]:table name:' \
      '*--replace=[replace FROM in texts by TO]:FROM=TO:(space=_ comma=\; \(=\[ \)=\] newline=_)' \
      '--missing=[fill the fields a short record lacks]:value:' \
      '--drop-bad-rows[drop rows that cannot be held]' \
      '--fix-names[make names valid]' \
      '(- *)'{-h,--help}'[show the usage of import]' \
      '*:CSV file:_files'
    ;;
  export)
    _arguments -s -S \
      '(-o --output)'{-o+,--output=}'[write the CSV there]:CSV file:_files' \
      '(- *)'{-h,--help}'[show the usage of export]' \
      '1:output file:_files'
    ;;
esac
