#!/bin/bash
# Checks the bash completions, sourced together as bash-completion may load
# them into one shell:
# - the drivers': what it offers for both programs, and that its names are
#   exactly those of the command table (printed by NAMES_PROGRAM), of the
#   manual page, and those the driver answers to;
# - kdr's: its subcommands, options, format words, file names after -o and
#   channel names, in lists and ranges.
# usage: test-completion.sh DRIVERS_COMPLETION MANPAGE KDRIO NAMES_PROGRAM KDR_COMPLETION
set -u
# Absolute, as the checks of file names run in a scratch directory.
drivers_completion=$(realpath "$1") manpage=$2 kdrio=$3 names_program=$4
kdr_completion=$(realpath "$5")
status=0

fail() {
    echo "FAIL: $*" >&2
    status=1
}

# complete COMMAND WORD...: the candidates that the completion registered for
# COMMAND offers for the last WORD, sorted, one per line.
complete_words() {
    bash --norc --noprofile -c '
        source "$1" && source "$2" || exit 3
        shift 2
        registered=$(complete -p "$1" 2>/dev/null) || { echo "no completion for $1"; exit 3; }
        function=${registered#*-F }
        function=${function%% *}
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        if [ ${#COMPREPLY[@]} -gt 0 ]; then printf "%s\n" "${COMPREPLY[@]}"; fi
    ' complete "$drivers_completion" "$kdr_completion" "$@" | sort
}

expect_words() {
    local expected=$1
    shift
    local got
    got=$(complete_words "$@")
    [ "$got" = "$(printf '%s\n' $expected | sort)" ] ||
        fail "completing '$*' gave [$(tr '\n' ' ' <<<"$got")], expected [$expected]"
}

# The drivers.
names=$("$names_program") || fail "$names_program ended with status $?"
[ -n "$names" ] || fail "$names_program printed no command names"
[ -z "$(sort <<<"$names" | uniq -d)" ] || fail "the command table repeats $(sort <<<"$names" | uniq -d)"
first_name=${names%%$'\n'*}
for program in kdrio kdriof; do
    expect_words "$names" "$program" ""
    for prefix in std ns ti; do
        expect_words "$(grep "^$prefix" <<<"$names")" "$program" "$prefix"
    done
    # Numbers are not completed.
    expect_words "" "$program" "$first_name" ""
done

all=$(complete_words kdrio "")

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

# kdr.
channels=$(echo ead{0..7} ea{0..7} eb{0..15} sb{0..15})
options="-r -n -t -o --format --end-with-input --view"
expect_words "session sample --help --version" kdr ""
expect_words "session sample" kdr s
expect_words "--help --version" kdr --
for words in "session" "--help" "--version" "sample -r" "sample -n" "sample -t" "sample ea0"; do
    expect_words "" kdr $words ""
done
expect_words "$channels" kdr sample ""
expect_words "" kdr sample -r 100 -n 5 --view ""
expect_words "$(echo ea{0..7} ead{0..7})" kdr sample ea
expect_words "eb1 $(echo eb1{0..5})" kdr sample eb1
# After a comma, the items before it stay in front of every candidate.
expect_words "$(echo ea0,sb{0..15})" kdr sample ea0,s
expect_words "$(echo ead0-3,eb2,{ea,ead}{0..7})" kdr sample ead0-3,eb2,ea
# A range ends above its start, within the family.
expect_words "ead5-6 ead5-7" kdr sample ead5-
expect_words "$(echo ead0,sb3-1{0..5})" kdr sample ead0,sb3-1
expect_words "" kdr sample ead7-
expect_words "" kdr sample xx0
expect_words "$options" kdr sample -
expect_words "-r -n -t -o --format --end-with-input" kdr sample ea0 -
expect_words "--format --end-with-input --view" kdr sample --
# Given once, an option is not offered again; -n and -t exclude each other.
# The view takes no channels, -o, --format or --end-with-input; records take no --view.
expect_words "-r" kdr sample -n 10 --view -
expect_words "-n -t -o --end-with-input" kdr sample -r 50 --format csv -
expect_words "-r -n -t --format --end-with-input" kdr sample -o out.csv -
expect_words "-r -n -t -o --format" kdr sample --end-with-input -
expect_words "csv jsonl" kdr sample --format ""
expect_words "jsonl" kdr sample -t 2 --format j
# After -o, the file names of the working directory, each whole.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/runs" && touch "$scratch/run 1.csv" "$scratch/notes.txt"
cd "$scratch" || exit 1
files=$(complete_words kdr sample -o "")
[ "$files" = "$(printf '%s\n' notes.txt 'run 1.csv' runs)" ] ||
    fail "completing 'kdr sample -o' gave [$(tr '\n' '|' <<<"$files")]"
expect_words "notes.txt" kdr sample -o n
expect_words "$channels" kdr sample -o notes.txt ""
cd - >/dev/null || exit 1

[ $status -eq 0 ] && echo "completion: all checks passed"
exit $status
