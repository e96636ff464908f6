#compdef natjoin-csv
# zsh completion for natjoin-csv: a verb, then its options and files.
local -a verbs
verbs=('import:write the query file of CSV files' 'export:write the result of an output file as CSV')
if (( CURRENT == 2 )); then
  _describe verb verbs
  _arguments '(- :)'{-h,--help}'[show the usage]' '(- :)--version[show the version]'
elif [[ $words[2] == import ]]; then
  _arguments -s '-o[the query file to write]:query file:_files' \
    '*--replace[replace FROM in texts by TO]:FROM=TO:(space=_ comma=\; \(=\[ \)=\] newline=_)' \
    '--drop-bad-rows[drop rows that cannot be held]' \
    '--fix-names[make names valid]' \
    '--no-header[the first record is a row]' \
    '*:CSV file:_files'
else
  _arguments -s '-o[the CSV file to write]:CSV file:_files' '1:output file:_files'
fi
