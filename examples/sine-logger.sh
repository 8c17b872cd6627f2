#!/bin/sh
# A data logger: reads analog input 0 in volts five times a second for a few
# seconds and prints one line per reading, the seconds since its start and the
# volts, as a logging program on a lab PC does (one driver run per reading).
#
# usage: sine-logger.sh [SECONDS]        (default 3; KDRIO names kdrio if set)
#
# Without the board, against a simulated sine of 1 V around 1.23 V with a
# period of 2 s:
#   kdrsim --board board-sine.txt --state /tmp/sine.bin ./sine-logger.sh
set -eu
kdrio=${KDRIO:-kdrio}
seconds=${1:-3}
case $seconds in ''|*[!0-9]*) echo "usage: sine-logger.sh [SECONDS]" >&2; exit 2 ;; esac

start=$(date +%s.%N)
readings=$((seconds * 5))
while [ "$readings" -gt 0 ]; do
    # The answer comes right-aligned in ten columns; a failure ends the log
    # with the driver's report on standard error and its status.
    volts=$("$kdrio" ead 0)
    now=$(date +%s.%N)
    LC_ALL=C awk -v start="$start" -v now="$now" -v volts="$volts" \
        'BEGIN { sub(/^ +/, "", volts); printf "%6.2f s %s V\n", now - start, volts }'
    readings=$((readings - 1))
    [ "$readings" -eq 0 ] || sleep 0.2
done
