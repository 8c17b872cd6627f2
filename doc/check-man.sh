#!/bin/sh
# Renders manual pages and fails on any warning: with groff for the default,
# UTF-8 and ASCII devices, and with mandoc's checker where it is installed.
# usage: check-man.sh PAGE...
command -v groff >/dev/null || { echo "FAIL: groff is not installed" >&2; exit 1; }
status=0
for page in "$@"; do
    [ -f "$page" ] || { echo "FAIL: $page: no such page" >&2; status=1; continue; }
    for device in ps utf8 ascii; do
        warnings=$(groff -man -T"$device" -ww -z "$page" 2>&1)
        if [ $? -ne 0 ] || [ -n "$warnings" ]; then
            printf 'FAIL: %s (groff -T%s):\n%s\n' "$page" "$device" "$warnings" >&2
            status=1
        fi
    done
    if command -v mandoc >/dev/null; then
        warnings=$(mandoc -Tlint -W warning "$page" 2>&1)
        if [ $? -ne 0 ] || [ -n "$warnings" ]; then
            printf 'FAIL: %s (mandoc -Tlint):\n%s\n' "$page" "$warnings" >&2
            status=1
        fi
    else
        echo "note: mandoc is not installed; only groff checked $page"
    fi
done
exit $status
