"""The caller's own tests, with the fixtures the installed module brings."""

from __future__ import annotations

import pytest

import kdr
from kdr.testing import Simulation

import lamp


@pytest.mark.kdr_board(board="ea 0 = 2.00 V")
def test_lamp_goes_on_above_the_threshold(kdr_board: kdr.Board,
                                          kdr_simulation: Simulation) -> None:
    assert lamp.update_lamp(kdr_board) is True
    assert kdr_simulation.digital_output(lamp.LAMP) is True


def test_lamp_stays_off_below_it(kdr_board: kdr.Board, kdr_simulation: Simulation) -> None:
    assert lamp.update_lamp(kdr_board) is False
    assert kdr_simulation.digital_output(lamp.LAMP) is False
    assert [r for r in kdr_simulation.trace() if r.operation == "write"][-1].port == 0x303
