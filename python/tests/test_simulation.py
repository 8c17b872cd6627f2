"""The simulated board's handle: inputs set in volts take the nearest byte, a
wave's amplitude and offset are where they belong, and show() gives typed
values."""

from __future__ import annotations

import datetime
import math
from fractions import Fraction

import pytest

from kdr.testing import simulated_board
from support import need_set

AMPLITUDE, OFFSET, PERIOD = 0.5, 1.23, 2.0


def byte_of(volts: float) -> int:
    """The byte whose reading is nearest to volts; halfway takes the higher."""
    return math.floor(Fraction(repr(volts)) * 255 / Fraction("2.46") + Fraction(1, 2))


@pytest.mark.parametrize("volts, raw", [(0.0049, 1), (0.0048, 0), (1.2, 124), (2.46, 255),
                                        (0, 0), (1.72682, 179)])
def test_analog_input_in_volts_takes_the_nearest_byte(volts: float, raw: int) -> None:
    need_set()
    with simulated_board() as (board, sim):
        sim.set_analog_input(5, volts)
        assert board.read_analog_raw(5) == raw
        assert sim.show().analog_inputs_raw[5] == raw


# At a quarter of the period a sine is at offset + amplitude, at three
# quarters at offset - amplitude: swapped, the trough would be clipped to 0.
@pytest.mark.parametrize("clock, volts", [(0.0, OFFSET), (PERIOD / 4, OFFSET + AMPLITUDE),
                                          (3 * PERIOD / 4, OFFSET - AMPLITUDE)],
                         ids=["start", "peak", "trough"])
def test_wave_amplitude_and_offset(clock: float, volts: float) -> None:
    need_set()
    with simulated_board(clock=clock) as (board, sim):
        sim.set_wave(2, "sine", AMPLITUDE, OFFSET, PERIOD)
        assert board.read_analog_raw(2) == byte_of(volts)
        shown = sim.show()
        assert shown.analog_inputs_raw[2] == byte_of(volts)
        assert shown.drives["ea2"] == f"sine {AMPLITUDE:.5f} {OFFSET:.5f} {PERIOD:g}"
        assert shown.seconds == pytest.approx(clock)


def test_show_gives_the_board_typed() -> None:
    board_file = "ea 1 = 77\neb 4 = on\nsa 1 = 128\nsb 15 = 1\n"
    with simulated_board(board=board_file) as (board, sim):
        board.write_digital(0, True)
        shown = sim.show()
    assert shown.analog_inputs_raw == (0, 77, 0, 0, 0, 0, 0, 0)
    assert shown.analog_inputs[1] == round(77 / 255 * 2.46, 5)
    assert shown.analog_outputs_raw == (0, 128)
    assert shown.analog_outputs == (0.0, 128 * 9 / 255)
    assert shown.digital_inputs == tuple(n == 4 for n in range(16))
    assert shown.digital_outputs == tuple(n in (0, 15) for n in range(16))
    assert shown.started.tzinfo == datetime.timezone.utc
    assert abs(datetime.datetime.now(datetime.timezone.utc) - shown.started) < \
        datetime.timedelta(minutes=5)
