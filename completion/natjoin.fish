# fish completion for natjoin: a query file, then an output file.
complete -c natjoin -s h -l help -d 'Show the format in brief'
complete -c natjoin -l version -d 'Show the version'
complete -c natjoin -F
