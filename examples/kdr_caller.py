#!/usr/bin/env python3
"""A short tour of the KDR board through the kdr module.

The module runs one `kdr session` for the Board and speaks its line protocol
(doc/callers.md describes it for other languages); this script holds no
right on the port device.  Run it on the simulated board:

    kdrsim --board board.txt --state /tmp/kdr-state.bin ./kdr_caller.py

The exit status is 1 when the board could not be used; the message says why.
"""

from __future__ import annotations

import sys

import kdr


def on_off(state: bool) -> str:
    return "on" if state else "off"


def tour(board: kdr.Board) -> None:
    print(f"board: {board.title()} ({board.detail()})")
    print(f"analog input 0: {board.read_analog(0):.5f} V")
    print(f"analog input 4: {board.read_analog_raw(4)} raw")
    print(f"digital inputs 0 and 1: {on_off(board.read_digital(0))}, "
          f"{on_off(board.read_digital(1))}")
    print(f"digital inputs: 0x{board.read_digital_all():04x}")
    board.write_digital(3, True)
    print(f"digital output 3 set: {on_off(board.digital_output(3))}")
    # The board drives the nearest byte: 4.5 V is byte 128, 4.51765 V.
    print(f"analog output 0 asked 4.5 V: took {board.write_analog(0, 4.5):.5f} V")
    try:
        board.read_analog(9)
    except ValueError as refused:
        print(f"analog input 9: refused: {refused}")
    with board.sample("eb0,sb3", rate=20, count=3) as records:
        for record in records:
            print(f"scan {record.seq}: digital input 0 {on_off(bool(record.values['eb0']))}, "
                  f"output 3 {on_off(bool(record.values['sb3']))}")


def main() -> int:
    try:
        with kdr.Board() as board:
            tour(board)
    except kdr.BoardError as error:
        # The message says what happened and what to do (kdr-access check...).
        print(f"kdr_caller.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
