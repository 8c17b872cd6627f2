"""Sampling through kdr sample: the records follow a simulated wave at their
times, and the CSV file reads back."""

from __future__ import annotations

import csv
import datetime
import json
import math
import subprocess
from pathlib import Path

import pytest

import kdr
from kdr.testing import Simulation

AMPLITUDE, OFFSET, PERIOD = 1.0, 1.23, 2.0
VOLTS_PER_BYTE = 2.46 / 255


@pytest.mark.kdr_board(board=f"ea 0 = sine {AMPLITUDE}V {OFFSET}V {PERIOD}\neb 3 = on\n")
def test_sampled_sine_follows_the_wave(kdr_board: kdr.Board) -> None:
    with kdr_board.sample("ead0,ea0,eb3,sb3", rate=25, count=40) as sampling:
        records = list(sampling)
    assert [r.seq for r in records] == list(range(40))
    assert all(r.missed == 0 for r in records)
    assert sampling.summary is not None and sampling.summary.scans == 40
    for record in records:
        assert isinstance(record.values["ead0"], float)
        assert isinstance(record.values["ea0"], int) and not isinstance(record.values["ea0"], bool)
        assert record.values["eb3"] is True and record.values["sb3"] is False
        assert record.time.tzinfo == datetime.timezone.utc
    # The wave's phase is the board's start, unknown here: take the best fit of
    # the start, then every record must lie within two bytes of the wave.
    times = [(r.time - records[0].time).total_seconds() for r in records]
    volts = [float(r.values["ead0"]) for r in records]
    assert max(volts) - min(volts) > AMPLITUDE  # the input moved

    def worst(phase: float) -> float:
        return max(abs(v - (OFFSET + AMPLITUDE * math.sin(2 * math.pi * (t + phase) / PERIOD)))
                   for t, v in zip(times, volts))

    best = min(worst(step / 1000 * PERIOD) for step in range(1000))
    assert best <= 2 * VOLTS_PER_BYTE


@pytest.mark.kdr_board(board="ea 2 = 200\neb 0 = on\neb 9 = on\n")
def test_csv_file_reads_back(kdr_board: kdr.Board, tmp_path: Path) -> None:
    path = tmp_path / "log.csv"
    summary = kdr_board.sample_to(path, ["ead2", "ea2", "eb0-1", "eb9"], rate=50, count=5)
    assert (summary.scans, summary.missed, summary.rate_asked) == (5, 0, 50.0)
    with path.open(newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["seq", "monotonic", "time", "missed", "ead2", "ea2", "eb0", "eb1", "eb9"]
    assert [row[0] for row in rows[1:]] == ["0", "1", "2", "3", "4"]
    for row in rows[1:]:
        assert row[3:] == ["0", "1.92941", "200", "1", "0", "1"]
        datetime.datetime.strptime(row[2], "%Y-%m-%dT%H:%M:%S.%fZ")
    monotonic = [float(row[1]) for row in rows[1:]]
    assert all(0.01 < b - a < 0.04 for a, b in zip(monotonic, monotonic[1:]))


@pytest.mark.kdr_board(board="fail open 1 errno 13")
def test_sampling_failure_raises_its_exception(kdr_board: kdr.Board) -> None:
    with pytest.raises(kdr.BoardAccessError, match="kdr-access check"):
        list(kdr_board.sample("eb0", rate=10, count=3))


def test_closing_the_iteration_ends_the_run(kdr_board: kdr.Board) -> None:
    with kdr_board.sample("eb0", rate=100) as sampling:
        first = next(sampling)
    assert first.seq == 0
    with pytest.raises(StopIteration):
        next(sampling)


STILL_BOARD = "ea 1 = 77\nea 6 = 250\neb 4 = on\nsb 12 = on\n"
# Upper case on input; the records name each channel as written in lower case.
MIXED_CHANNELS = "EA6,ead1,eb3-4,SB12,ead6"
NAMES = ["ea6", "ead1", "eb3", "eb4", "sb12", "ead6"]
VALUES = {"ea6": 250, "ead1": 0.74282, "eb3": False, "eb4": True, "sb12": True, "ead6": 2.41176}


def _from_csv(name: str, text: str) -> object:
    """A CSV field read back in the type that sample() gives its channel."""
    if name.startswith("ead"):
        return float(text)
    if name.startswith("ea"):
        return int(text)
    return text == "1"


@pytest.mark.kdr_board(board=STILL_BOARD)
def test_csv_json_and_records_carry_the_same_names(kdr_board: kdr.Board,
                                                   kdr_simulation: Simulation,
                                                   tmp_path: Path) -> None:
    path = tmp_path / "log.csv"
    kdr_board.sample_to(path, MIXED_CHANNELS, rate=100, count=3)
    lines = subprocess.run([*kdr_simulation.launcher("jsonl"), kdr_simulation.kdr, "sample",
                            "-r", "100", "-n", "3", "--format", "jsonl", MIXED_CHANNELS],
                           capture_output=True, check=True).stdout.splitlines()
    records = list(kdr_board.sample(MIXED_CHANNELS, rate=100, count=3))
    with path.open(newline="") as file:
        rows = list(csv.DictReader(file))

    assert [list(json.loads(line)["values"]) for line in lines] == [NAMES] * 3
    assert [list(record.values) for record in records] == [NAMES] * 3
    assert [list(row)[4:] for row in rows] == [NAMES] * 3
    # The CSV reads back into what sample() gives: the same fields, the same values.
    for row, record in zip(rows, records, strict=True):
        assert list(row)[:4] == ["seq", "monotonic", "time", "missed"]
        assert (int(row["seq"]), int(row["missed"])) == (record.seq, record.missed)
        assert {name: _from_csv(name, row[name]) for name in NAMES} == record.values == VALUES
    assert [json.loads(line)["values"] for line in lines] == [
        {name: int(value) if isinstance(value, bool) else value
         for name, value in VALUES.items()}] * 3
