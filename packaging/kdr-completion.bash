# Bash completion for the KDR board drivers kdrio and kdriof.
#
# The first argument of both programs is one of the 34 function names; the
# numbers that may follow are not completed.  Installed under both program
# names so that bash-completion finds it for either on first use.

_kdr_functions='ea nea ead nead sa nsa rsa sad nsad rsad eb neb sb nsb rsb titre detail
stdea stdnea stdead stdnead stdsa stdnsa stdrsa stdsad stdnsad stdrsad
stdeb stdneb stdsb stdnsb stdrsb stdtitre stddetail'

_kdr_complete()
{
    COMPREPLY=()
    if [[ $COMP_CWORD -eq 1 ]]; then
        local IFS=$' \t\n'
        COMPREPLY=($(compgen -W "$_kdr_functions" -- "${COMP_WORDS[1]}"))
    fi
}

complete -F _kdr_complete kdrio kdriof
