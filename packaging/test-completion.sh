#!/bin/bash
# Checks the bash completion of the function names: what it offers for both
# programs, and that its 34 names are exactly those of the manual page and
# those the driver answers to.
# usage: test-completion.sh COMPLETION MANPAGE KDRIO
set -u
completion=$1 manpage=$2 kdrio=$3
status=0

fail() {
    echo "FAIL: $*" >&2
    status=1
}

# complete COMMAND WORD...: the candidates that the completion registered for
# COMMAND offers for the last WORD, sorted, one per line.
complete_words() {
    bash --norc --noprofile -c '
        source "$1" || exit 3
        shift
        registered=$(complete -p "$1" 2>/dev/null) || { echo "no completion for $1"; exit 3; }
        function=${registered#*-F }
        function=${function%% *}
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        if [ ${#COMPREPLY[@]} -gt 0 ]; then printf "%s\n" "${COMPREPLY[@]}"; fi
    ' complete "$completion" "$@" | sort
}

expect_words() {
    local expected=$1
    shift
    local got
    got=$(complete_words "$@")
    [ "$got" = "$(printf '%s\n' $expected | sort)" ] ||
        fail "completing '$*' gave [$(tr '\n' ' ' <<<"$got")], expected [$expected]"
}

std_names="stdea stdnea stdead stdnead stdsa stdnsa stdrsa stdsad stdnsad stdrsad
stdeb stdneb stdsb stdnsb stdrsb stdtitre stddetail"
for program in kdrio kdriof; do
    expect_words "$std_names" "$program" std
    expect_words "nsa nsad nsb" "$program" ns
    expect_words "titre" "$program" ti
    # Numbers are not completed.
    expect_words "" "$program" ea ""
done

all=$(complete_words kdrio "")
count=$(printf '%s\n' "$all" | grep -c .)
[ "$count" -eq 34 ] || fail "the completion offers $count names, not 34"

# The names of the manual page: the entries of its FUNCTIONS section.
documented=$(sed -n '/^\.SH FUNCTIONS/,/^\.SH /{/^\.TP/{n;p}}' "$manpage" |
    sed -n 's/^\\fB\([a-z]*\)\\fR.*/\1/p; s/^\.B \([a-z]*\)$/\1/p' | sort -u)
[ "$all" = "$documented" ] ||
    fail "completion and manual page differ: $(diff <(echo "$all") <(echo "$documented") | grep '^[<>]' | tr '\n' ' ')"

# Every name is one the driver answers: one line.  With 99 no function
# touches a port (every channel is out of range), so no board is needed.
for name in $all; do
    lines=$("$kdrio" "$name" 99 2>&1 | wc -l)
    [ "$lines" -eq 1 ] || fail "kdrio $name 99 wrote $lines lines, not 1"
done
# A name the driver does not know writes nothing, so the check above means
# something.
[ -z "$("$kdrio" EA 99 2>&1)" ] || fail "kdrio EA 99 wrote something"

[ $status -eq 0 ] && echo "completion: all checks passed"
exit $status
