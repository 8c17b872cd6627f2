"""Board.sample_array: a sampling run into numpy arrays, its values against a
simulated wave, its memory for a million scans, and its refusal without numpy."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

import kdr
from conftest import SOURCE
from kdr.testing import Simulation
from support import need_set

np = pytest.importorskip("numpy", reason="numpy is not installed (Debian package python3-numpy)")

AMPLITUDE, OFFSET, PERIOD = 1.0, 1.23, 1.0
RATE, COUNT = 50, 60


def test_sampled_sine_into_arrays(kdr_board: kdr.Board, kdr_simulation: Simulation) -> None:
    need_set()
    kdr_simulation.set_wave(0, "sine", AMPLITUDE, OFFSET, PERIOD)
    kdr_simulation.set_digital_input(5, True)
    block = kdr_board.sample_array("EAD0,ea0,eb5,sb5", rate=RATE, count=COUNT)

    assert len(block) == COUNT
    assert list(block.values) == ["ead0", "ea0", "eb5", "sb5"]
    assert [block[name].dtype for name in block.values] == [np.float64, np.uint8, bool, bool]
    assert block.seq.tolist() == list(range(COUNT))
    assert block["eb5"].all() and not block["sb5"].any()
    # The raw byte, read a settling pause after the volts, is the same input.
    assert np.abs(block["ead0"] - block["ea0"] / 255 * 2.46).max() <= 2 * 2.46 / 255
    # The rate and the times: the records come a period apart on both clocks.
    assert block.summary is not None and block.summary.scans == COUNT
    assert (block.rate_asked, block.missed, int(block.missed_per_scan.sum())) == (RATE, 0, 0)
    assert block.rate_reached == pytest.approx(RATE, rel=0.02)
    assert np.allclose(np.diff(block.monotonic), 1 / RATE, atol=0.008)
    wall = (block.time - block.time[0]) / np.timedelta64(1, "s")
    assert np.allclose(wall, block.monotonic - block.monotonic[0], atol=0.005)

    # The wave at the records' wall times: its phase (the board's start) is
    # fitted, then every reading lies within two bytes of it.
    assert np.ptp(block["ead0"]) > AMPLITUDE
    phases = np.linspace(0, PERIOD, 1000, endpoint=False)[:, None]
    waves = OFFSET + AMPLITUDE * np.sin(2 * np.pi * (wall[None, :] + phases) / PERIOD)
    assert np.abs(waves - block["ead0"][None, :]).max(axis=1).min() <= 2 * 2.46 / 255


def test_sample_array_for_a_duration(kdr_board: kdr.Board) -> None:
    block = kdr_board.sample_array("eb0", rate=100, duration=0.3)
    assert len(block) == 30 and block.seq.tolist() == list(range(30))
    with pytest.raises(ValueError, match="count of scans or a duration"):
        kdr_board.sample_array("eb0", rate=100)


# A million records parsed from a stream in a fresh process, its peak resident
# size measured before and after: the growth must be the arrays themselves.
MILLION = textwrap.dedent("""\
    import itertools, resource, sys
    sys.path.insert(0, sys.argv[1])
    import numpy
    from kdr import _arrays, _channels
    channels = _channels.sample_channels("ead0,ea0,eb0,sb1")
    header = b"seq,monotonic,time,missed,ead0,ea0,eb0,sb1\\n"
    record = b"%d,1192.289961,2027-01-03T23:02:00.866632Z,0,1.35059,140,1,0\\n"
    scans = 10 ** 6
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # Each line a text of its own, as a pipe's reader makes them.
    lines = (record % seq for seq in range(scans))
    arrays = _arrays.fill_columns(numpy, itertools.chain([header], lines), channels,
                                  int(sys.argv[2]))
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert all(len(array) == scans for array in arrays)
    assert (arrays[0] == numpy.arange(scans)).all()
    assert arrays[4][-1] == 1.35059 and arrays[5][-1] == 140 and arrays[6][-1] and not arrays[7][-1]
    print(sum(array.nbytes for array in arrays), (after - before) * 1024)
    """)


@pytest.mark.parametrize("capacity", [10 ** 6, 1000], ids=["foreseen", "grown"])
def test_a_million_scans_cost_the_arrays(capacity: int) -> None:
    done = subprocess.run([sys.executable, "-c", MILLION, str(SOURCE / "python"), str(capacity)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    arrays, growth = map(int, done.stdout.split())
    assert arrays == 10 ** 6 * (8 * 5 + 1 + 1 + 1)
    # Growing copies at most the arrays once more while they grow.
    allowed = arrays * (1.1 if capacity == 10 ** 6 else 2.6) + 8 * 2 ** 20
    assert growth < allowed, f"{growth} bytes grown for {arrays} bytes of arrays"


def test_without_numpy_the_call_says_what_to_install(kdr_board: kdr.Board,
                                                     kdr_simulation: Simulation,
                                                     monkeypatch: pytest.MonkeyPatch) -> None:
    modules: dict[str, object] = sys.modules  # type: ignore[assignment]
    monkeypatch.setitem(modules, "numpy", None)  # import numpy now fails
    kdr_simulation.clear_trace()
    with pytest.raises(ImportError, match="python3-numpy.*pip install numpy"):
        kdr_board.sample_array("ead0", rate=10, count=3)
    assert kdr_simulation.trace() == []  # nothing was run
    # The rest of the module does not need it.
    assert kdr_board.read("eb0") == {"eb0": False}
