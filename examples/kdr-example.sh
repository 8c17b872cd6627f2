#!/bin/sh
# How a shell script calls the KDR board drivers: run one command per board
# operation, read its one line, and tell an answer from a failure.
#
# KDRIO and KDRIOF name the two programs (default: kdrio and kdriof, found
# through PATH).  FRENCH_LOCALE names a locale whose decimal mark is the comma
# (default fr_FR.UTF-8), for the part about numbers.
set -u
KDRIO=${KDRIO:-kdrio}
KDRIOF=${KDRIOF:-kdriof}
FRENCH_LOCALE=${FRENCH_LOCALE:-fr_FR.UTF-8}

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# kdr COMMAND...: runs one driver command and sets
#   status  its exit status: 0 normal end, 1 failure, 128+N killed by signal N
#   lines   the number of lines written: 1, or 0 when the name matched nothing
#   line    the result line without its line feed (empty for an empty text)
#   class   the failure class from the report on standard error, or empty
#   message the second line of the report, or empty
kdr() {
    "$@" >"$work/out" 2>"$work/err"
    status=$?
    # $(...) drops the line feed, so an empty line and no line look alike;
    # counting the line feeds tells them apart.
    lines=$(($(wc -l <"$work/out")))
    line=$(cat "$work/out")
    class=$(sed -n 's/^Exception \([^ ]*\) dans le module .*/\1/p' "$work/err")
    message=$(sed -n 2p "$work/err")
}

# A failure is a status other than 0, with its report on standard error.
failure() {
    if [ "$status" -gt 128 ]; then
        echo "killed by signal $((status - 128)): $class: $message"
    else
        echo "failed with status $status: $class: $message"
    fi
}

# Real results are right-aligned in 10 bytes: drop the blanks.
trim() {
    printf '%s\n' "$1" | sed 's/^ *//'
}

kdr "$KDRIO" titre
echo "board: $line"

# An integer: ea answers the raw reading 0 to 255, or -777 out of range.
for channel in 0 9; do
    kdr "$KDRIO" ea "$channel"
    if [ "$status" -ne 0 ]; then
        echo "analog input $channel: $(failure)"
    elif [ "$line" -eq -777 ]; then
        echo "analog input $channel: out of range (-777)"
    else
        echo "analog input $channel: raw $line"
    fi
done

# A real: ead answers volts; out of range it answers -7.49576, not -777.
for channel in 0 9; do
    kdr "$KDRIO" ead "$channel"
    volts=$(trim "$line")
    if [ "$status" -ne 0 ]; then
        echo "analog input $channel in volts: $(failure)"
    else
        case $volts in
            -*) echo "analog input $channel in volts: out of range ($volts)" ;;
            *) echo "analog input $channel in volts: $volts V" ;;
        esac
    fi
done

# A text: the name functions answer an empty line out of range, while a name
# that is no function gives no line at all.
show_text() {
    kdr "$KDRIO" "$1" "$2"
    if [ "$status" -ne 0 ]; then
        echo "$1 $2: $(failure)"
    elif [ "$lines" -eq 0 ]; then
        echo "$1 $2: no line: not a function name"
    elif [ -z "$line" ]; then
        echo "$1 $2: out of range (empty line)"
    else
        echo "$1 $2: \"$line\""
    fi
}
show_text nea 0
show_text nea 9
show_text EA 0

# Digital inputs and outputs: sb 3 1 sets output 3, sb 3 2 queries it.
kdr "$KDRIO" eb 0
echo "digital input 0: $line"
kdr "$KDRIO" sb 3 1
echo "set digital output 3: $line"
kdr "$KDRIO" sb 3 2
echo "query digital output 3: $line"

# A failure: an argument that is not a number.  Nothing is written on
# standard output; the exit status is 1 and the report says why.
kdr "$KDRIO" ea x
echo "ea x: $(failure)"

# kdriof writes its line into fdll32.txt in the directory of the program path
# it was started with: started through a symbolic link, beside the link.  A
# directory of our own keeps other callers from truncating the file while we
# use it, and the file is read only after the run has ended, and only after a
# normal end.
program=$(command -v "$KDRIOF") || exit 1
case $program in
    /*) ;;
    *) program=$(pwd)/$program ;;
esac
mkdir "$work/result"
ln -s "$program" "$work/result/kdriof"
kdr "$work/result/kdriof" ead 0
if [ "$status" -eq 0 ]; then
    echo "kdriof ead 0: $(trim "$(cat "$work/result/fdll32.txt")") V (from fdll32.txt)"
else
    echo "kdriof ead 0: $(failure)"
fi
# After a failure the file is no answer: here it still holds the line of the
# run before, since the argument was refused before the file was emptied.
kdr "$work/result/kdriof" ead x
echo "kdriof ead x: $(failure)"
echo "fdll32.txt after that failure: \"$(cat "$work/result/fdll32.txt")\", the line of the run before"

# Numbers: the driver reads them with the decimal mark of its locale, and
# always writes results with a full stop.  Ask the driver which mark a locale
# gives: rsad reads its number and answers without touching the board.  A
# locale that is not installed leaves the driver in the C locale, with the
# full stop; `locale` complains on standard error about such a one.
has_locale() {
    [ -z "$(env LC_ALL="$1" locale 2>&1 >/dev/null)" ]
}
for locale in C "$FRENCH_LOCALE"; do
    if ! has_locale "$locale"; then
        echo "locale $locale is not installed: the driver would read numbers with the full stop"
    elif env LC_ALL="$locale" "$KDRIO" rsad 0,5 >/dev/null 2>&1; then
        echo "decimal mark under $locale: comma"
        kdr env LC_ALL="$locale" "$KDRIO" sad 0 2,5
        echo "sad 0 2,5 under $locale: $(trim "$line") V"
    else
        echo "decimal mark under $locale: full stop"
        kdr env LC_ALL="$locale" "$KDRIO" sad 0 2.5
        echo "sad 0 2.5 under $locale: $(trim "$line") V"
    fi
done
# Under a locale with the comma, a full stop makes no number at all.
if has_locale "$FRENCH_LOCALE"; then
    kdr env LC_ALL="$FRENCH_LOCALE" "$KDRIO" sad 0 2.5
    if [ "$status" -eq 0 ]; then
        echo "sad 0 2.5 under $FRENCH_LOCALE: $(trim "$line") V"
    else
        echo "sad 0 2.5 under $FRENCH_LOCALE: $(failure)"
    fi
fi
