"""A small lab program, as a caller writes one: the lamp on digital output 2
goes on while analog input 0 is above a threshold."""

from __future__ import annotations

import kdr

THRESHOLD_VOLTS = 1.5
LAMP = 2


def update_lamp(board: kdr.Board) -> bool:
    """Switches the lamp by the input's voltage and says whether it is on."""
    on = board.read_analog(0) > THRESHOLD_VOLTS
    board.write_digital(LAMP, on)
    return on
