#!/usr/bin/env bash
# kdr sample --view in a real terminal (tmux), on a live simulated board: it
# draws the inputs and outputs, redraws when an input of the live board changes
# (kdrsim --set), and gives the terminal back as it was (its modes, its own
# screen, the cursor) after q, after the interrupt key, after the quit key and
# after a failed read in the middle of the view; the report of the quit key and
# of the failure stays on the screen. Ctrl-Z gives the terminal and the board
# back, fg takes the terminal again; the quit key gives the board back before a
# stopped terminal (Ctrl-S) holds the view up; a terminal too small for the frame
# gets one line that says so, and the frame once it grows; a slow scan shows as
# the scans it made the view skip.
#
#   kdr_view_test.sh BUILD_DIR
# Status 0 when every case passed, 1 when one failed, 77 (skipped) without tmux.
set -uo pipefail
[ $# = 1 ] || { echo "usage: kdr_view_test.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)

# What the view refuses, before the board is touched: status 2 and one line.
usage_failed=0
while IFS='|' read -r expected args; do
    # shellcheck disable=SC2086
    message=$("$build/bin/kdr" sample --view $args 2>&1 < /dev/null > /dev/null)
    status=$?
    if [ "$status" != 2 ] || [ "$message" != "$expected" ]; then
        echo "FAIL kdr sample --view $args: status $status, \"$message\""
        usage_failed=1
    fi
done <<'EOF'
kdr: --view shows every channel; no channel list, not 'ea0' (kdr --help tells more)|ea0
kdr: --view writes no records: no -o, not 'x' (kdr --help tells more)|-o x
kdr: --view writes no records: no --format, not '--format' (kdr --help tells more)|--format csv
kdr: -r 121: too fast for these channels; the board reaches at most 120.4 Hz|-r 121
kdr: --view draws on a terminal, and standard output is not one (kdr --help tells more)|-n 1
EOF
if ! command -v tmux >/dev/null; then
    [ "$usage_failed" = 0 ] || exit 1
    echo "SKIP: the cases in a terminal: tmux is missing (Debian package tmux)"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kdr-view.XXXXXX")
# A tmux server of each case's own: one that loses its last session exits, and a
# new session can race with that exit.
socket=
trap 'tmux -S "$socket" kill-server 2>/dev/null; rm -rf "$work"' EXIT
t() { tmux -S "$socket" "$@"; }

passed=0 failed=0 problems=()
problem() { problems+=("$*"); }

# until SECONDS COMMAND...: true once COMMAND succeeds, tried every 0.1 s.
until_true() {
    local tries=$(($1 * 10)); shift
    while ! "$@"; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || return 1
        sleep 0.1
    done
}
pane() { t capture-pane -p -t view; }
shows() { pane | grep -qF -- "$1"; }
line_of() { pane | grep -F -- "$1" | head -1; }

# The line of lights that the view draws for the given lines on, of 16.
lights() {
    local label=$1 line cells=""
    shift
    for line in $(seq 0 15); do
        if [[ " $* " == *" $line "* ]]; then cells+="  #"; else cells+="  ."; fi
    done
    printf '%-9s%s' "$label" "$cells"
}

# What kdrio answers for ead 3 on the live board, without its padding.
volts() { "$build/bin/kdrsim" --board "$2" --state "$1" "$build/bin/kdrio" ead 3 | tr -d ' '; }

# One case: the view on a fresh board, ended by KEY (a tmux key name) or, with
# KEY "-", by the board file's failure; it must then show END.
view_case() {
    local name=$1 key=$2 end=$3 board_lines=$4
    problems=()
    local state=$work/$name.bin board=$work/$name.txt
    socket=$work/$name.tmux
    { printf '%s\n' 'ea 3 = 0.50 V' 'eb 5 = on' 'sb 2 = on'; [ -z "$board_lines" ] || echo "$board_lines"; } > "$board"
    t new-session -d -s view -x 100 -y 30 \
        "env -i PATH=/usr/bin:/bin HOME=$work TERM=xterm LC_ALL=C PS1='$ ' bash --norc --noprofile"
    until_true 5 shows '$' || problem "no shell prompt"
    t send-keys -t view "stty -g > $work/before; echo BEFORE-THE-VIEW" Enter
    until_true 5 shows BEFORE-THE-VIEW
    t send-keys -t view "$build/bin/kdrsim --board $board --state $state $build/bin/kdr sample --view -r 20" Enter

    if [ "$key" != - ]; then
        local first
        first=$(volts "$state" "$board")
        until_true 10 shows "ead3   " || problem "the view never drew: $(pane | head -5 | tr '\n' '|')"
        [[ $(line_of "ead3   ") == *" $first V" ]] || problem "ead3 shows \"$(line_of "ead3   ")\", not $first V"
        [ "$(line_of "eb   ")" = "$(lights eb 5)" ] || problem "eb lights \"$(line_of "eb   ")\""
        [ "$(line_of "sb   ")" = "$(lights sb 2)" ] || problem "sb lights \"$(line_of "sb   ")\""
        [ "$(t display -p -t view '#{alternate_on} #{cursor_flag}')" = "1 0" ] ||
            problem "the view is not on the full-screen screen with the cursor hidden"
        "$build/bin/kdrsim" --set "$state" 'ea 3 = 1.20 V' 'eb 5 = off' 'eb 9 = on'
        local second
        second=$(volts "$state" "$board")
        until_true 5 eval '[[ $(line_of "ead3   ") == *" $second V" ]]' ||
            problem "no redraw with ead3 at $second V: \"$(line_of "ead3   ")\""
        until_true 5 eval '[ "$(line_of "eb   ")" = "$(lights eb 9)" ]' ||
            problem "no redraw of the eb lights: \"$(line_of "eb   ")\""
        t send-keys -t view "$key"
    fi
    until_true 10 shows "$end" || problem "\"$end\" is not on the screen: $(pane | grep . | tail -4 | tr '\n' '|')"
    until_true 5 eval '[ "$(t display -p -t view "#{alternate_on} #{cursor_flag}")" = "0 1" ]' ||
        problem "the terminal's own screen or the cursor is not back"
    shows "ead3   " && problem "the frame is left on the terminal's own screen"
    shows BEFORE-THE-VIEW || problem "what was on the screen before the view is gone"
    t send-keys -t view "stty -g > $work/after" Enter
    until_true 5 test -s "$work/after" || problem "the shell does not answer after the view"
    cmp -s "$work/before" "$work/after" ||
        problem "the terminal's modes differ: before $(cat "$work/before"), after $(cat "$work/after" 2>/dev/null)"
    rm -f "$work/before" "$work/after"
    t kill-server 2>/dev/null
    if [ ${#problems[@]} = 0 ]; then
        passed=$((passed + 1)); echo "PASS $name"
    else
        failed=$((failed + 1)); echo "FAIL $name"; printf '     %s\n' "${problems[@]}"
    fi
}

# A case of its own terminal (COLUMNS x ROWS) and board, the view started in it
# with a trace whose lines carry its process number; end_case reports it.
start_case() {
    local name=$1 columns=$2 rows=$3 board_lines=$4
    problems=()
    state=$work/$name.bin board=$work/$name.txt trace=$work/$name.trace
    socket=$work/$name.tmux
    { printf '%s\n' 'ea 3 = 0.50 V' 'eb 5 = on' 'sb 2 = on'; [ -z "$board_lines" ] || echo "$board_lines"; } > "$board"
    t new-session -d -s view -x "$columns" -y "$rows" \
        "env -i PATH=/usr/bin:/bin HOME=$work TERM=xterm LC_ALL=C PS1='$ ' bash --norc --noprofile"
    until_true 5 shows '$' || problem "no shell prompt"
    t send-keys -t view "$build/bin/kdrsim --board $board --state $state --trace $trace --tag 'view.%p' $build/bin/kdr sample --view -r 20" Enter
}
end_case() {
    t kill-server 2>/dev/null
    if [ ${#problems[@]} = 0 ]; then
        passed=$((passed + 1)); echo "PASS $1"
    else
        failed=$((failed + 1)); echo "FAIL $1"; printf '     %s\n' "${problems[@]}"
    fi
}
screen_is() { [ "$(t display -p -t view '#{alternate_on} #{cursor_flag}')" = "$1" ]; }
# kdrio on the live board while the view is stopped or ending: it must get the
# board at once, not after its 2 s of waiting.
board_is_free() {
    local started answer
    started=$(date +%s%N)
    answer=$("$build/bin/kdrsim" --board "$board" --state "$state" "$build/bin/kdrio" sb 7 2 2>&1)
    local ms=$((($(date +%s%N) - started) / 1000000))
    [ "$answer" = 0 ] && [ $ms -lt 1000 ] || problem "$1: kdrio answered \"$answer\" after $ms ms"
}

# Ctrl-Z: the view gives the terminal back and the board is free while it is
# stopped; fg takes the terminal again and draws at once; q still ends it.
start_case suspend-key 100 30 ""
until_true 10 shows "ead3   " || problem "the view never drew"
t send-keys -t view C-z
until_true 5 screen_is "0 1" || problem "Ctrl-Z left the view's screen or the hidden cursor"
until_true 5 shows Stopped || problem "the shell does not say the view stopped"
board_is_free "stopped view"
t send-keys -t view clear Enter "fg" Enter
until_true 5 screen_is "1 0" || problem "fg did not take the view's screen again"
until_true 5 shows "ead3   " || problem "no frame after fg"
t send-keys -t view q
until_true 10 shows "kdr sample: " || problem "q after fg did not end the view"
end_case suspend-key

# The quit key while the terminal's output is stopped (Ctrl-S) and a scan holds the
# board (its 100th read held 4 s): the board is given back before the terminal
# writes that wait for Ctrl-Q.
start_case quit-on-a-stopped-terminal 100 30 "hold read 100 4000"
until_true 10 grep -qs "hold read 100" "$trace" || problem "the scan never reached its held read"
t send-keys -t view C-s
sleep 0.3
pid=$(sed -n 's/^view\.\([0-9]*\): hold read 100$/\1/p' "$trace" | head -1)
kill -QUIT "$pid"
sleep 0.3
board_is_free "the quit key on a stopped terminal"
t send-keys -t view C-q
until_true 10 shows "Frappes de la touche de sortie." || problem "no report of the quit key after Ctrl-Q"
until_true 5 screen_is "0 1" || problem "the terminal's own screen or the cursor is not back"
end_case quit-on-a-stopped-terminal

# A terminal smaller than the frame: one line that says so, no frame scrolled; the
# frame once the terminal is large enough.
start_case small-terminal 60 10 ""
until_true 10 eval "pane | grep -qE '^kdr view: needs [0-9]+x15, terminal is 60x10$'" ||
    problem "no word of the size: $(pane | grep . | head -3 | tr '\n' '|')"
shows "ead3   " && problem "a frame in a terminal too small for it"
[ "$(pane | grep -c .)" = 1 ] || problem "more than the one line: $(pane | grep . | tr '\n' '|')"
t resize-window -t view -x 100 -y 30
until_true 5 shows "ead3   " || problem "no frame once the terminal grew"
shows "kdr view: needs" && problem "the size's line is left on the screen"
t send-keys -t view q
until_true 10 shows "kdr sample: " || problem "q did not end the view"
end_case small-terminal

# A scan held up for 1 s at 20 scans a second: the view counts the scans it could
# not make, those skipped alone (some 19), not the ones made after.
start_case missed-count 100 30 "hold read 100 1000"
until_true 10 shows "ead3   " || problem "the view never drew"
shows "missed 0" || problem "no missed count of 0 before the slow scan: $(pane | grep -F missed)"
until_true 10 grep -qs "hold read 100" "$trace" || problem "the scan never reached its held read"
missed_shown() { pane | grep -oE 'missed [0-9]+' | head -1 | cut -d' ' -f2; }
until_true 5 eval '[ "$(missed_shown)" -gt 0 ] 2>/dev/null' || problem "the missed count stays at $(missed_shown)"
sleep 1
count=$(missed_shown)
[ "${count:-0}" -ge 15 ] && [ "${count:-0}" -le 22 ] || problem "missed $count after a scan held 1 s at 20 Hz"
t send-keys -t view q
until_true 10 shows "kdr sample: " || problem "q did not end the view"
end_case missed-count

# A scan reads 48 times: the 120th read fails in the third scan.
view_case quit-key q "kdr sample: " ""
view_case interrupt-key C-c "kdr sample: " ""
view_case quit-signal-key 'C-\' "Frappes de la touche de sortie." ""
view_case failed-read - "Erreur E/S 11." "fail read 120 errno 11"

if [ "$usage_failed" = 0 ]; then passed=$((passed + 1)); echo "PASS usage-errors"; else failed=$((failed + 1)); fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
