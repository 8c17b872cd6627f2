# Bash completion for kdr-access: its one argument.
complete -W 'check setup' kdr-access
