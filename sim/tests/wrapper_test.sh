#!/bin/bash
# The kdrsim wrapper as its manual page describes it: statuses, messages, the
# environment it hands on, and the rights it takes from the command.
#
#   wrapper_test.sh WRAPPER KDRIO [STATIC_PROGRAM]
#
# WRAPPER is the build tree's bin/kdrsim, with the library and kdrsim-confine where
# it finds them; KDRIO a dynamically linked driver; STATIC_PROGRAM a statically
# linked program, for --check. Cases that need root or capsh say so on a SKIP line.
set -u
export LC_ALL=C
# absolute PATH: PATH from the root, links left as they are.
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
wrapper=$(absolute "$1") kdrio=$(absolute "$2") static=${3:+$(absolute "$3")}
library_line=$(sed -n "s/^library='\(.*\)'\$/\1/p" "$wrapper")
case $library_line in
  /*) library=$library_line ;;
  *) library=$(dirname "$wrapper")/$library_line ;;
esac
library=$(readlink -f "$library")
confine=$(dirname "$library")/kdrsim-confine
# Readable by every user, so that a run as another user can start the copies here.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kdrsim-wrapper-XXXXXX")
chmod 755 "$tmp"
failures=0

fail() {
  echo "FAIL: $case_name: $*"
  failures=$((failures + 1))
}

# run COMMAND...: standard output in $out, standard error in $err, status in $status.
run() {
  "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  status=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

# expect STATUS OUT ERR: ERR is a text the one line of standard error must hold,
# or empty for none; OUT the exact standard output, or '*' for any.
expect() {
  [ "$status" = "$1" ] || fail "status $status, expected $1 (stderr: $err)"
  [ "$2" = '*' ] || [ "$out" = "$2" ] || fail "stdout \"$out\", expected \"$2\""
  if [ -z "$3" ]; then
    [ -z "$err" ] || fail "stderr \"$err\", expected nothing"
  else
    case $err in *"$3"*) ;; *) fail "stderr \"$err\", expected it to hold \"$3\"" ;; esac
    [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "stderr has more than one line: $err"
  fi
}

# A copy of the wrapper with the library and the helpers beside it, as installed:
# WHERE/bin and WHERE/lib; without kdrsim-confine when the second argument says so.
copy_tree() {
  mkdir -p "$1/bin" "$1/lib"
  cp "$wrapper" "$1/bin/kdrsim"
  cp "$(dirname "$library")"/* "$1/lib/"
  [ "${2-}" != without-confine ] || rm "$1/lib/kdrsim-confine"
  chmod -R a+rX "$1"
}

# The capability sets of the command, as a command under kdrsim prints them.
caps_script='grep -E "^(Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs):" /proc/self/status'
rawio=$((1 << 17)) setpcap=$((1 << 8))

# set_of NAME: the hexadecimal set NAME of the lines in $out, as a number.
set_of() {
  local line
  line=$(printf '%s\n' "$out" | grep "^$1:")
  echo $((0x${line##*[[:space:]]}))
}

# expect_confined KEPT BOUNDING: no set but the bounding one holds CAP_SYS_RAWIO and
# the flag is set; the command holds the rights KEPT; with BOUNDING "dropped" the
# bounding set lacks CAP_SYS_RAWIO too, with "kept" (a caller who cannot change it)
# it still has it.
expect_confined() {
  local kept=$1 set
  for set in CapInh CapPrm CapEff CapAmb; do
    [ $(($(set_of $set) & rawio)) = 0 ] || fail "$set holds CAP_SYS_RAWIO: $out"
  done
  if [ "$2" = dropped ]; then
    [ $(($(set_of CapBnd) & rawio)) = 0 ] || fail "CapBnd holds CAP_SYS_RAWIO: $out"
  else
    [ $(($(set_of CapBnd) & rawio)) != 0 ] || fail "the bounding set changed without CAP_SETPCAP: $out"
  fi
  [ $(($(set_of CapEff) & kept)) = $((kept)) ] || fail "rights lost: $out"
  printf '%s\n' "$out" | grep -q '^NoNewPrivs:[[:space:]]*1$' || fail "no-new-privileges not set: $out"
}

cd "$tmp" || exit 2
mkdir work

case_name="the command keeps the process and its exit status"
run bash -c 'echo $$; exec "$1" sh -c "echo \$\$; exit 7"' - "$wrapper"
[ "$status" = 7 ] || fail "status $status, expected 7"
[ "$(printf '%s\n' "$out" | sed -n 1p)" = "$(printf '%s\n' "$out" | sed -n 2p)" ] ||
  fail "the command runs in another process: $out"
run bash -c 'exec 2>/dev/null; "$1" sh -c "kill -TERM \$\$"; echo $?' - "$wrapper"
expect 0 143 ""

case_name="the caller's LD_PRELOAD is kept behind the library, for what the command starts too"
for preload in libm.so.6 "libm.so.6:libdl.so.2"; do
  run env LD_PRELOAD="$preload" "$wrapper" sh -c 'sh -c "echo \"\$LD_PRELOAD\""'
  expect 0 '*' ""
  [ "$(readlink -f "${out%%:*}")" = "$library" ] || fail "the library is not first: $out"
  [ "${out#*:}" = "$preload" ] || fail "LD_PRELOAD \"$out\", expected the library, then $preload"
done
run env -u LD_PRELOAD "$wrapper" sh -c 'echo "$LD_PRELOAD"'
expect 0 '*' ""
[ "$(readlink -f "$out")" = "$library" ] || fail "LD_PRELOAD \"$out\", expected the library alone"

case_name="127 for a command that is not found, 126 for one that cannot be run"
: >plain
mkdir folder
run "$wrapper" "$tmp/none"
expect 127 "" "kdrsim: $tmp/none: No such file or directory"
run env PATH=/usr/bin:/bin "$wrapper" no-such-command-of-kdrsim
expect 127 "" "kdrsim: no-such-command-of-kdrsim: No such file or directory"
run "$wrapper" "$tmp/plain"
expect 126 "" "kdrsim: $tmp/plain: Permission denied"
run "$wrapper" "$tmp/folder"
expect 126 "" "kdrsim: $tmp/folder: Permission denied"

# The statuses, and the start of each answer; the self-test holds the whole texts.
case_name="--check: 0 simulated, 1 not simulated, 2 cannot be run"
run "$wrapper" --check "$kdrio"
expect 0 '*' ""
[ "$(printf '%s\n' "$out" | sed -n 1p)" = "kdrsim: the simulator takes effect for $kdrio" ] ||
  fail "the answer for $kdrio: $out"
[ "$(printf '%s\n' "$out" | wc -l)" = 2 ] || fail "no second line states the guarantee: $out"
if [ -n "$static" ]; then
  run "$wrapper" --check "$static"
  expect 1 '*' ""
  case $out in
    "kdrsim: the simulator does NOT take effect for $static"*) ;;
    *) fail "the answer for $static: $out" ;;
  esac
else
  echo "SKIP: --check of a statically linked program: none was built"
fi
for command in "$tmp/none" "$tmp/plain"; do
  run "$wrapper" --check "$command"
  expect 2 "" "kdrsim: cannot run $command"
done

case_name="a library path with a blank or a colon is refused"
for where in "with blank" "with:colon"; do
  copy_tree "$tmp/$where"
  run "$tmp/$where/bin/kdrsim" sh -c ': >ran'
  expect 2 "" "kdrsim: LD_PRELOAD cannot carry the library path $tmp/$where/"
  [ ! -e ran ] || fail "the command ran from \"$where\""
  rm -f ran
done

case_name="the library and kdrsim-confine are found beside the wrapper, also through a link"
copy_tree "$tmp/tree"
ln -s "$tmp/tree/bin/kdrsim" "$tmp/link"
run "$tmp/link" sh -c 'echo "$LD_PRELOAD"'
expect 0 '*' ""
[ "$(readlink -f "$out")" = "$tmp/tree/lib/libkdrsim.so" ] || fail "LD_PRELOAD \"$out\" through the link"
copy_tree "$tmp/bare" without-confine
run "$tmp/bare/bin/kdrsim" sh -c ': >ran'
expect 2 "" "kdrsim: $tmp/bare/bin/../lib/kdrsim-confine is missing"
[ ! -e ran ] || fail "the command ran without kdrsim-confine"

case_name="board, trace and state paths are made absolute, in both forms of the options"
printf 'read 0x301 = 0x00 0x80\n' >work/board.txt
for form in blank equals; do
  rm -f work/trace.txt work/state.bin
  if [ $form = blank ]; then
    options=(--board board.txt --trace trace.txt --state state.bin)
  else
    options=(--board=board.txt --trace=trace.txt --state=state.bin)
  fi
  run bash -c 'cd work && exec "$@"' - "$wrapper" "${options[@]}" sh -c \
    'cd / && echo "$KDRSIM_BOARD|$KDRSIM_TRACE|$KDRSIM_STATE" && exec "$0" ea 0' "$kdrio"
  expect 0 "$tmp/work/board.txt|$tmp/work/trace.txt|$tmp/work/state.bin
128" ""
  grep -qx 'read 0x301 0x80' work/trace.txt 2>/dev/null || fail "no trace in the caller's folder ($form)"
  [ -s work/state.bin ] || fail "no state file in the caller's folder ($form)"
done

case_name="an option not given leaves its variable as the environment has it"
run env -u KDRSIM_STATE KDRSIM_TRACE=/given/trace KDRSIM_BOARD= "$wrapper" --board work/board.txt sh -c \
  'echo "$KDRSIM_BOARD|$KDRSIM_TRACE|${KDRSIM_STATE-unset}"'
expect 0 "$tmp/work/board.txt|/given/trace|unset" ""
run env KDRSIM_BOARD= KDRSIM_STATE=/given/state "$wrapper" sh -c 'echo "${KDRSIM_BOARD-unset}|$KDRSIM_STATE"'
expect 0 "|/given/state" ""

case_name="usage: --help, and a usage error with status 2"
run "$wrapper" --help
expect 0 '*' ""
case $out in "usage: kdrsim [--board FILE]"*) ;; *) fail "--help printed \"$out\"" ;; esac
run "$wrapper" --board work/board.txt
expect 2 "" "kdrsim: no command given (kdrsim --help shows the usage)"
run "$wrapper" --trace
expect 2 "" "kdrsim: --trace needs a file name"

case_name="the command runs with no-new-privileges and without CAP_SYS_RAWIO in any set"
run "$wrapper" sh -c "$caps_script"
expect 0 '*' ""
caller_rights=$(sed -n 's/^CapEff:[[:space:]]*/0x/p' /proc/$$/status)
caller_bounding=$(sed -n 's/^CapBnd:[[:space:]]*/0x/p' /proc/$$/status)
if [ $((caller_rights & (rawio | setpcap))) != 0 ] || [ $((caller_bounding & rawio)) = 0 ]; then
  expect_confined $((caller_rights & ~rawio)) dropped
else
  expect_confined "$caller_rights" kept
fi

# A caller that holds only some of the rights that removing CAP_SYS_RAWIO needs:
# capsh starts the wrapper as the user nobody with the given ambient capabilities.
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: kdrsim with reduced capability sets, kdrsim-board that cannot confine itself: needs root (running as $(id -un))"
elif ! command -v capsh >/dev/null; then
  echo "SKIP: kdrsim with reduced capability sets: capsh (libcap2-bin) is not installed"
elif ! id nobody >/dev/null 2>&1; then
  echo "SKIP: kdrsim with reduced capability sets: no user nobody"
else
  # as_nobody AMBIENT COMMAND: runs COMMAND with sh as nobody holding AMBIENT.
  as_nobody() {
    run capsh --caps="$1,cap_setuid,cap_setgid+eip" --keep=1 --user=nobody --addamb="$1" -- -c "$2"
  }
  case_name="a caller with CAP_SYS_RAWIO and CAP_SETPCAP: removed from every set, CAP_SETPCAP kept"
  as_nobody cap_sys_rawio,cap_setpcap "'$tmp/tree/bin/kdrsim' sh -c '$caps_script'"
  expect 0 '*' ""
  expect_confined $setpcap dropped
  case_name="a caller with CAP_SETPCAP alone: CAP_SYS_RAWIO leaves the bounding set"
  as_nobody cap_setpcap "'$tmp/tree/bin/kdrsim' sh -c '$caps_script'"
  expect 0 '*' ""
  expect_confined $setpcap dropped
  case_name="a caller with CAP_SYS_RAWIO but not CAP_SETPCAP: nothing is run, status 2"
  mkdir -m 1777 "$tmp/drop"
  as_nobody cap_sys_rawio "'$tmp/tree/bin/kdrsim' sh -c ': >$tmp/drop/ran'"
  expect 2 "" "kdrsim: cannot remove CAP_SYS_RAWIO from the bounding set (Operation not permitted); the command is not run"
  [ ! -e "$tmp/drop/ran" ] || fail "the command ran"
  # kdrsim-board takes the same confinement for itself before it reads any file.
  case_name="kdrsim-board that cannot confine itself stops with status 2, reading nothing"
  : >"$tmp/drop/empty.bin"
  chmod 666 "$tmp/drop/empty.bin"
  confine_message="kdrsim: cannot remove CAP_SYS_RAWIO from the bounding set (Operation not permitted); no file is read"
  as_nobody cap_sys_rawio "'$tmp/tree/bin/kdrsim' --show '$tmp/drop/empty.bin'"
  expect 2 "" "$confine_message"
  as_nobody cap_sys_rawio "'$tmp/tree/bin/kdrsim' --set '$tmp/drop/empty.bin' 'eb 0 = on'"
  expect 2 "" "$confine_message"
  [ ! -s "$tmp/drop/empty.bin" ] || fail "the state file was written"
  case_name="a caller with neither: the bounding set stays, no-new-privileges is the guarantee"
  as_nobody cap_chown "'$tmp/tree/bin/kdrsim' sh -c '$caps_script'"
  expect 0 '*' ""
  expect_confined $((1 << 0)) kept
fi

# ---- the files kdrsim is given ----------------------------------------------

mkdir "$tmp/files" && cd "$tmp/files" || exit 2
printf 'port 0x300 = 1\n' >good.txt
printf 'secret\n' >target.txt
: >empty-target
ln -s good.txt board-link
ln -s target.txt trace-link
ln -s empty-target state-link
mkfifo board-fifo
mkdir folder
head -c 1048577 /dev/zero | tr '\0' '#' >big.txt
printf 'ea 0 = sinus 1 2 3\n' >wave.txt
printf 'junk\n' >junk.bin
head -c 65536 /dev/zero >old.bin

# preloaded VARIABLE=VALUE... COMMAND...: the library as the wrapper preloads it, without
# the wrapper (a driver built with the address sanitizer accepts it so).
preloaded() {
  env ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" LD_PRELOAD="$library" "$@"
}

# Every refused file, and every file behind a refused link, keeps its bytes.
untouched() {
  [ "$(cat target.txt)" = secret ] || fail "the file behind a link was written: $(cat target.txt)"
  [ ! -s empty-target ] || fail "the empty file behind a link became a board"
  [ "$(cat junk.bin)" = junk ] || fail "junk.bin was changed"
  head -c 65536 /dev/zero | cmp -s - old.bin || fail "old.bin was changed"
}

# unusable KIND FILE MESSAGE: FILE given with --KIND stops kdrsim with status 2 and
# MESSAGE before the command runs; given through the environment alone, it stops
# the driver at its first port access with status 97.
unusable() {
  local variable=KDRSIM_$(printf '%s' "$1" | tr a-z A-Z)
  case_name="--$1 $2 is refused before the command runs"
  rm -f ran
  run timeout 10 "$wrapper" "--$1" "$2" sh -c ': >ran'
  expect 2 "" "kdrsim: $3"
  [ ! -e ran ] || fail "the command ran"
  untouched
  case_name="$variable=$2 stops the driver at its first port access"
  run preloaded "$variable=$2" timeout 10 "$kdrio" sb 1 1
  expect 97 "" "kdrsim: $3"
  untouched
}
link_refused="it is a symbolic link, which kdrsim does not follow; name the file itself"
left_alone="it is left as it is: remove it to start a new board"
unusable board board-link "board file board-link cannot be read: $link_refused"
unusable board board-fifo "board file board-fifo cannot be read: it is a FIFO; name a text file"
unusable board folder "board file folder cannot be read: it is a folder; name a text file"
unusable board big.txt "board file big.txt cannot be read: it holds 1048577 bytes, and a board file holds at most 1 MiB"
unusable board nowhere.txt "board file nowhere.txt cannot be read: No such file or directory"
unusable board wave.txt "board file wave.txt, line 1: unknown wave: expected sine, square, triangle, ramp or noise, a byte from 0 to 255, or volts from 0 to 2.46 V: ea 0 = sinus 1 2 3"
unusable state state-link "state file state-link cannot be used: $link_refused"
unusable state folder "state file folder cannot be used: Is a directory"
unusable state junk.bin "state file junk.bin is not a kdrsim board (5 bytes); $left_alone"
unusable state old.bin "state file old.bin is not a kdrsim board (65536 bytes); $left_alone"
unusable trace trace-link "trace file trace-link cannot be written: $link_refused"
unusable trace folder "trace file folder cannot be written: Is a directory"

# Opening and closing it in the check would end the reader's input before the run.
case_name="a FIFO as trace is checked without an open: its reader gets the run's lines"
mkfifo trace-fifo
timeout 10 cat trace-fifo >fifo-lines &
reader=$!
run timeout 10 "$wrapper" --trace trace-fifo "$kdrio" sb 1 1
expect 0 1 ""
wait $reader
grep -qx 'write 0x303 0x02' fifo-lines || fail "the reader got: $(cat fifo-lines)"

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: root refuses another user's trace and state files and shows their board: needs root (running as $(id -un))"
else
  printf 'theirs\n' >their-trace
  : >their-state
  chown 65534:65534 their-trace their-state
  for kind in trace state; do
    message="kdrsim: $kind file their-$kind belongs to user 65534, and kdrsim run by root writes only root's own files: name another file, or run kdrsim as that user"
    case_name="run by root, --$kind of another user's file is refused"
    run "$wrapper" "--$kind" "their-$kind" sh -c ': >ran'
    expect 2 "" "$message"
    variable=KDRSIM_$(printf '%s' $kind | tr a-z A-Z)
    case_name="run by root, $variable of another user's file stops the driver"
    run preloaded "$variable=their-$kind" "$kdrio" sb 1 1
    expect 97 "" "$message"
  done
  # --show only reads: root may look at a user's board.
  case_name="run by root, --show of another user's board shows it"
  rm -f their-board.bin
  run "$wrapper" --state their-board.bin --board good.txt "$kdrio" sb 4 1
  expect 0 1 ""
  chown 65534:65534 their-board.bin
  run "$wrapper" --show --plain their-board.bin
  expect 0 '*' ""
  printf '%s\n' "$out" | grep -qx 'sb4 1 - -' || fail "the board shown: $out"
  [ "$(printf '%s\n' "$out" | wc -l)" = 45 ] || fail "not every row shown: $out"
  [ "$(stat -c %u their-board.bin)" = 65534 ] || fail "the shown file changed owner"
  [ "$(cat their-trace)" = theirs ] || fail "another user's trace was written"
  [ ! -s their-state ] || fail "another user's empty file became a board"
fi

# Each --set reads the board, changes it and writes it back: two at once on
# different channels must both be kept. Many lines per --set widen the time
# between the read and the write, so a change lost without the lock shows.
case_name="two kdrsim --set at once never lose a change"
rm -f sets.bin
run "$wrapper" --state sets.bin "$kdrio" eb 0
expect 0 0 ""
lost=0
for round in $(seq 1 40); do
  first=() second=()
  for repeat in $(seq 300); do first+=("ea 0 = $round"); second+=("ea 1 = $round"); done
  "$wrapper" --set sets.bin "${first[@]}" 2>>sets.err &
  one=$!
  "$wrapper" --set sets.bin "${second[@]}" 2>>sets.err &
  two=$!
  wait $one && wait $two || fail "a --set failed: $(cat sets.err)"
  run "$wrapper" --show --plain sets.bin
  [ "$(printf '%s\n' "$out" | awk '$1 == "ea0" || $1 == "ea1" { printf "%s ", $2 }')" = "$round $round " ] ||
    lost=$((lost + 1))
done
[ "$lost" = 0 ] || fail "$lost of 40 rounds lost a change"

case_name="a new state file is 0600, or 0660 with --state-mode 0660, whatever the umask"
for row in "022 - 600" "000 - 600" "077 0660 660" "002 660 660"; do
  read -r mask mode want <<<"$row"
  rm -f mode.bin
  options=(--state mode.bin)
  [ "$mode" = - ] || options+=(--state-mode "$mode")
  run bash -c 'umask "$1"; shift; exec "$@"' - "$mask" "$wrapper" "${options[@]}" "$kdrio" sb 1 1
  expect 0 1 ""
  [ "$(stat -c %a mode.bin)" = "$want" ] || fail "umask $mask, mode $mode: $(stat -c %a mode.bin)"
done
rm -f mode.bin
run preloaded KDRSIM_STATE=mode.bin KDRSIM_STATE_MODE=0660 bash -c 'umask 077; exec "$0" sb 1 1' "$kdrio"
expect 0 1 ""
[ "$(stat -c %a mode.bin)" = 660 ] || fail "made by the library: $(stat -c %a mode.bin)"
# The joined form, as the other long options take it.
rm -f mode.bin
run bash -c 'umask 077; exec "$@"' - "$wrapper" --state=mode.bin --state-mode=0660 "$kdrio" sb 1 1
expect 0 1 ""
[ "$(stat -c %a mode.bin 2>/dev/null)" = 660 ] || fail "--state-mode=0660: $(stat -c %a mode.bin 2>&1)"
run "$wrapper" --state-mode=0644 true
expect 2 "" "kdrsim: --state-mode takes 0600"
run "$wrapper" --state-mode 0644 true
expect 2 "" "kdrsim: --state-mode takes 0600 (the owner alone) or 0660 (the owner and the file's group)"

case_name="without a live board a wave follows the wall clock; --clock fixes it"
printf 'ea 0 = ramp 127.5 127.5 100\n' >ramp.txt
before=$(date +%s.%N)
run "$wrapper" --board ramp.txt "$kdrio" ea 0
after=$(date +%s.%N)
expect 0 '*' ""
# The ramp climbs from 0 to 255 in each 100 s since 1970.
read -r low high < <(awk -v a="$before" -v b="$after" '
  function at(t) { p = t / 100 - int(t / 100); return int(255 * p + 0.5) }
  BEGIN { if (int(a / 100) != int(b / 100)) print 0, 255; else print at(a), at(b) }')
[ "$out" -ge "$low" ] 2>/dev/null && [ "$out" -le "$high" ] ||
  fail "read $out; the wall clock gives $low to $high"
run "$wrapper" --board ramp.txt --clock 25 "$kdrio" ea 0
expect 0 64 ""

case_name="where the guarantee is stated, root's limit is stated with it"
source_root=$(cd "$(dirname "$0")/../.." && pwd)
run "$wrapper" --help
for where in help README.md sim/README.md doc/kdrsim.1; do
  if [ $where = help ]; then text=$out; else text=$(tr '\n' ' ' <"$source_root/$where"); fi
  case $text in *"kernel module"*) ;; *) fail "$where does not say that root keeps other ways to the board" ;; esac
done

# The attack: a user who can write the board file's folder swaps the file for a link
# to the port device while root runs kdrsim. The device's stand-in, on a /dev of a
# private mount namespace, is a regular file whose line would show in the board
# file's message if anything read it.
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: a board file swapped for a link to the port device: needs root (running as $(id -un))"
elif ! unshare -m --propagation private true 2>/dev/null; then
  echo "SKIP: a board file swapped for a link to the port device: unshare -m is not permitted here"
else
  case_name="root's kdrsim never reads the port device through a board file swapped for a link"
  race_script='
    race=$1 wrapper=$2 kdrio=$3
    : >"$race/null"
    mount --bind /dev/null "$race/null" && mount -t tmpfs -o mode=755 kdrsim-race /dev &&
      : >/dev/null && mount --bind "$race/null" /dev/null || exit 3
    printf "STAND-IN OF THE PORT DEVICE\n" >/dev/port
    printf "port 0x300 = 1\n" >"$race/good"
    while :; do
      ln -sfn /dev/port "$race/link" && mv -fT "$race/link" "$race/board.txt"
      cp "$race/good" "$race/regular" && mv -fT "$race/regular" "$race/board.txt"
    done &
    swapper=$!
    read=0 ran=0 refused=0
    for try in $(seq 200); do
      if "$wrapper" --board "$race/board.txt" "$kdrio" ea 0 >/dev/null 2>"$race/err"; then
        ran=$((ran + 1))
      else
        refused=$((refused + 1))
      fi
      grep -q STAND-IN "$race/err" && read=$((read + 1))
    done
    kill $swapper
    echo "$read $ran $refused"'
  mkdir "$tmp/race"
  run timeout 120 unshare -m --propagation private bash -c "$race_script" - "$tmp/race" "$wrapper" "$kdrio"
  if [ "$status" = 3 ]; then
    echo "SKIP: $case_name: no stand-in could be mounted over /dev ($err)"
  else
    expect 0 '*' ""
    read -r read ran refused <<<"$out"
    [ "$read" = 0 ] || fail "$read of 200 runs read the stand-in of the port device"
    echo "race: of 200 runs, ${ran:-?} used the regular board file and ${refused:-?} were refused the link"
  fi
fi
cd "$tmp" || exit 2

if [ "$failures" = 0 ]; then
  rm -rf "$tmp"
  echo "kdrsim wrapper: all cases passed"
  exit 0
fi
echo "kdrsim wrapper: $failures failures; files in $tmp"
exit 1
