"""Every call of Board against the simulated board: the values the board
shows come back right, and an argument out of range never reaches it."""

from __future__ import annotations

from typing import Any, Callable

import pytest

import kdr
from kdr.testing import Simulation
from support import need_set

# Eight different bytes on the eight analog inputs, the ends of the range among them.
RAW_INPUTS = [0, 255, 128, 1, 254, 77, 200, 13]
# Digital inputs on: both blocks, their first and last bits.
INPUTS_ON = [0, 2, 7, 8, 13, 15]
BOARD = "".join(f"ea {n} = {raw}\n" for n, raw in enumerate(RAW_INPUTS)) + "".join(
    f"eb {n} = on\n" for n in INPUTS_ON)


def board_volts(raw: int) -> float:
    """A reading in volts as the board's ead answers it, to 5 decimals."""
    return round(raw / 255 * 2.46, 5)


@pytest.mark.kdr_board(board=BOARD)
def test_inputs_read_as_the_board_shows_them(kdr_board: kdr.Board,
                                             kdr_simulation: Simulation) -> None:
    shown = kdr_simulation.show()
    assert shown.analog_inputs_raw == tuple(RAW_INPUTS)
    assert shown.analog_inputs == tuple(board_volts(raw) for raw in RAW_INPUTS)
    assert shown.digital_inputs == tuple(n in INPUTS_ON for n in range(16))
    assert shown.analog_outputs_raw == (0, 0) and shown.digital_outputs == (False,) * 16
    assert set(shown.drives.values()) == {"fixed"}
    for channel, raw in enumerate(RAW_INPUTS):
        assert kdr_board.read_analog_raw(channel) == raw
        assert kdr_board.read_analog(channel) == board_volts(raw)
    for channel in range(16):
        assert kdr_board.read_digital(channel) is (channel in INPUTS_ON)
    assert kdr_board.read_digital_all() == sum(1 << n for n in INPUTS_ON)


def test_identification(kdr_board: kdr.Board) -> None:
    assert kdr_board.title() == "KDR"
    assert kdr_board.detail() == "pilote exécutable pour KDR, R. Quertanne, 20-08-2005"


# Volts, the byte the board writes for them (an exact half goes to the even byte).
VOLTS_TO_BYTE = [(0.0, 0), (9.0, 255), (9, 255), (1.0, 28), (5.0, 142), (8.9, 252),
                 (1.5, 42), (4.5, 128), (7.5, 212)]


@pytest.mark.parametrize("output", [0, 1])
def test_analog_outputs_take_the_nearest_byte(kdr_board: kdr.Board, kdr_simulation: Simulation,
                                              output: int) -> None:
    for volts, raw in VOLTS_TO_BYTE:
        took = kdr_board.write_analog(output, volts)
        assert (took, kdr_simulation.analog_output_raw(output)) == (raw * 9 / 255, raw), volts
        assert kdr_simulation.analog_output(output) == took
    for raw in (0, 255, 100):
        assert kdr_board.write_analog_raw(output, raw) == raw
        assert kdr_simulation.analog_output_raw(output) == raw
    # The other output is left alone.
    assert kdr_simulation.analog_output_raw(1 - output) == 0


def test_digital_outputs_change_one_bit_each(kdr_board: kdr.Board,
                                            kdr_simulation: Simulation) -> None:
    pattern = [n for n in range(16) if n % 3 == 0 or n == 15]
    for channel in pattern:
        kdr_board.write_digital(channel, True)
    kdr_board.write_digital(10, 1)
    kdr_board.write_digital(10, False)
    for channel in range(16):
        on = channel in pattern
        assert kdr_board.digital_output(channel) is on, channel
        assert kdr_simulation.digital_output(channel) is on, channel


def test_live_inputs_set_in_volts_follow(kdr_board: kdr.Board, kdr_simulation: Simulation) -> None:
    need_set()
    kdr_simulation.set_analog_input(3, 1.20)
    kdr_simulation.set_analog_input_raw(4, 201)
    kdr_simulation.set_digital_input(12, True)
    assert kdr_board.read_analog_raw(3) == 124  # the byte nearest to 1.20 V
    assert kdr_board.read_analog(3) == board_volts(124)
    assert kdr_board.read_analog_raw(4) == 201
    assert kdr_board.read_digital(12) is True
    kdr_simulation.set_digital_input(12, False)
    assert kdr_board.read_digital(12) is False


Call = Callable[[kdr.Board], Any]
# Each call with an argument out of range or of the wrong type, and a word
# that the message must hold: the valid range.
REFUSED: list[tuple[str, Call, type[Exception], str]] = [
    ("analog input 8", lambda b: b.read_analog(8), ValueError, "0 to 7"),
    ("analog input -1", lambda b: b.read_analog_raw(-1), ValueError, "0 to 7"),
    ("analog input 256", lambda b: b.read_analog_raw(256), ValueError, "0 to 7"),
    ("analog input 2.0", lambda b: b.read_analog(2.0), TypeError, "integer"),  # type: ignore[arg-type]
    ("analog output 2", lambda b: b.write_analog(2, 1.0), ValueError, "0 to 1"),
    ("analog output -1", lambda b: b.write_analog_raw(-1, 0), ValueError, "0 to 1"),
    ("9.000001 V", lambda b: b.write_analog(0, 9.000001), ValueError, "0 to 9 V"),
    ("-0.001 V", lambda b: b.write_analog(1, -0.001), ValueError, "0 to 9 V"),
    ("NaN volts", lambda b: b.write_analog(0, float("nan")), ValueError, "0 to 9 V"),
    ("volts as text", lambda b: b.write_analog(0, "1"), TypeError, "volts"),  # type: ignore[arg-type]
    ("raw 256", lambda b: b.write_analog_raw(0, 256), ValueError, "0 to 255"),
    ("raw -1", lambda b: b.write_analog_raw(1, -1), ValueError, "0 to 255"),
    ("digital input 16", lambda b: b.read_digital(16), ValueError, "0 to 15"),
    ("digital output 16", lambda b: b.write_digital(16, True), ValueError, "0 to 15"),
    ("digital output -1", lambda b: b.digital_output(-1), ValueError, "0 to 15"),
    ("state 2", lambda b: b.write_digital(3, 2), TypeError, "True or False"),
    ("state as text", lambda b: b.write_digital(3, "off"), TypeError, "True or False"),  # type: ignore[arg-type]
    ("sampling ea8", lambda b: b.sample("ea8", count=1), ValueError, "ea0-ea7"),
    ("sampling eb16", lambda b: b.sample_to("x.csv", "eb0-16", count=1), ValueError, "eb0-eb15"),
    ("sampling sa0", lambda b: b.sample(["sa0"], count=1), ValueError, "sb0-sb15"),
    ("sampling twice", lambda b: b.sample("ead0,ead0-1", count=1), ValueError, "twice"),
    ("sampling rate 0", lambda b: b.sample("ead0", rate=0, count=1), ValueError, "positive"),
    ("count and duration", lambda b: b.sample("eb0", count=1, duration=1), ValueError, "not both"),
]


@pytest.mark.parametrize("call, refused, said", [case[1:] for case in REFUSED],
                         ids=[case[0] for case in REFUSED])
def test_out_of_range_raises_before_any_access(kdr_board: kdr.Board, kdr_simulation: Simulation,
                                               call: Call, refused: type[Exception],
                                               said: str) -> None:
    kdr_simulation.clear_trace()
    with pytest.raises(refused, match=said):
        call(kdr_board)
    assert kdr_simulation.trace() == []
    # And the session still answers.
    assert kdr_board.title() == "KDR"
