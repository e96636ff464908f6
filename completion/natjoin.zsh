#compdef natjoin
# zsh completion for natjoin: a query file, then an output file.
_arguments -s \
  '(- :)'{-h,--help}'[show the format in brief]' \
  '(- :)--version[show the version]' \
  '1:query file:_files' \
  '2:output file:_files'
