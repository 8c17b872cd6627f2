#!/bin/sh
# The C caller against a port device that it may not open: the board
# functions fail with a report and exit status 1, the functions that need no
# port still answer, and kdriof's result file is not taken for an answer.
# usage: no-access.sh KDR_CALLER   (KDRIO and KDRIOF name the drivers)
caller=$1
"$caller" --one "$KDRIO" ea 0
echo "status $?"
"$caller" --one "$KDRIO" titre
echo "status $?"
"$caller" --one "$KDRIOF" ea 0
echo "status $?"
# A tour whose programs cannot be found ends with exit status 1.
"$caller" no-such-kdrio no-such-kdriof >/dev/null
echo "status $? for a tour without its programs"
