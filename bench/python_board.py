#!/usr/bin/env python3
"""Digital operations per second through the Python module's Board (one kdr
session for all of them) against the same loop that starts kdrio once per
operation, in one run on one live simulated board.  Bound: the Board makes at
least 20 times as many.  Then, side by side, the time of one read_digital, of
one line's round trip through cat from Python (the floor of any helper
process) and of Board.read("eb0-15"), sixteen readings in one batch.  Bounds:
one call takes at most 1.5 times the floor, the sixteen readings at most 3
times one call.  A script run by hand, not a timed test; the figures are
quoted in doc/performance.md.

usage: bench/python_board.py [BUILD_DIR [SECONDS]]
BUILD_DIR holds bin/kdr, bin/kdrio and bin/kdrsim (default: build beside
bench/); each loop runs for SECONDS (default 3).  Exit status 1 when the bound
is missed.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

SOURCE = Path(__file__).resolve().parents[1]
BOUND = 20
CALL_OVER_FLOOR = 1.5
SIXTEEN_OVER_CALL = 3.0


def rate(operation: Callable[[int], None], seconds: float) -> tuple[int, float]:
    """Operations per second of operation(i), i counting from 0, for seconds."""
    count, started = 0, time.monotonic()
    deadline = started + seconds
    while time.monotonic() < deadline:
        operation(count)
        count += 1
    return count, count / (time.monotonic() - started)


def pipe_round_trips(seconds: float, line: bytes = b"sb 3 1\n") -> float:
    """The machine's floor: line round trips per second through cat."""
    cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    assert cat.stdin is not None and cat.stdout is not None
    to_cat, from_cat = cat.stdin.fileno(), cat.stdout.fileno()

    def round_trip(_: int) -> None:
        os.write(to_cat, line)
        os.read(from_cat, 64)

    _, per_second = rate(round_trip, seconds)
    cat.stdin.close()
    cat.wait()
    return per_second


def loops(bin_dir: Path, seconds: float) -> float:
    """Both loops, with their table; returns the ratio."""
    sys.path.insert(0, str(SOURCE / "python"))
    import kdr  # the module of this source tree

    kdrio = str(bin_dir / "kdrio")
    # The same operations both ways: set, then clear, digital output 3.
    def by_kdrio(i: int) -> None:
        subprocess.run([kdrio, "sb", "3", str(1 - i % 2)], stdout=subprocess.DEVNULL, check=True)

    with kdr.Board(bin_dir / "kdr") as board:
        def by_board(i: int) -> None:
            board.write_digital(3, i % 2 == 0)

        board_ops, board_rate = rate(by_board, seconds)
    kdrio_ops, kdrio_rate = rate(by_kdrio, seconds)
    ratio = board_rate / kdrio_rate
    print(f"  {'Board.write_digital (kdr session)':<34} {board_ops:>10} {board_rate:>11.0f}")
    print(f"  {'kdrio sb, one run per operation':<34} {kdrio_ops:>10} {kdrio_rate:>11.0f}")
    print(f"  {'pipe round trips through cat':<34} {'':>10} {pipe_round_trips(seconds):>11.0f}")
    verdict = "ok" if ratio >= BOUND else "MISSED"
    print(f"  ratio {ratio:.1f} (bound: at least {BOUND}): {verdict}")
    return ratio


def batch_loops(bin_dir: Path, seconds: float) -> bool:
    """One call, the pipe's floor and sixteen readings in one read, side by
    side, in microseconds each; returns whether both bounds hold."""
    import kdr

    with kdr.Board(bin_dir / "kdr") as board:
        _, call_rate = rate(lambda _: board.read_digital(0), seconds)
        _, sixteen_rate = rate(lambda _: board.read("eb0-15"), seconds)
    floor_rate = pipe_round_trips(seconds, b"eb 0\n")
    call, sixteen, floor = 1e6 / call_rate, 1e6 / sixteen_rate, 1e6 / floor_rate
    print(f"  {'Board.read_digital(0)':<34} {call:>10.1f} us")
    print(f"  {'one line through cat and back':<34} {floor:>10.1f} us")
    print(f"  {'Board.read(eb0-15)':<34} {sixteen:>10.1f} us")
    call_ok, sixteen_ok = call <= CALL_OVER_FLOOR * floor, sixteen <= SIXTEEN_OVER_CALL * call
    print(f"  one call / floor {call / floor:.2f} (bound: at most {CALL_OVER_FLOOR}): "
          f"{'ok' if call_ok else 'MISSED'}")
    print(f"  sixteen / one call {sixteen / call:.2f} (bound: at most {SIXTEEN_OVER_CALL}): "
          f"{'ok' if sixteen_ok else 'MISSED'}")
    return call_ok and sixteen_ok


def measure(bin_dir: Path, seconds: float) -> int:
    """The loops as the scheduler spreads the processes, then with all of them
    on one processor, where a request and its answer need no wake-up of
    another processor.  The bound against kdrio is held on the second; those
    of the batch on the first, where the round trip is what a batch saves
    (on one processor the sixteen board operations themselves outweigh it)."""
    print(f"{'loop':<36} {'operations':>10} {'per second':>11}")
    print("processes spread by the scheduler:")
    loops(bin_dir, seconds)
    batched = batch_loops(bin_dir, seconds)
    processor = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {processor})
    print(f"every process on processor {processor}:")
    held = loops(bin_dir, seconds) >= BOUND
    batch_loops(bin_dir, seconds)
    return 0 if held and batched else 1


def main() -> int:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    bin_dir = build / "bin"
    if "KDRSIM_STATE" in os.environ:
        return measure(bin_dir, seconds)
    # Both loops on one live simulated board: this script runs under kdrsim,
    # so that kdr and kdrio, its children, reach the simulator.
    with tempfile.TemporaryDirectory(prefix="kdr-bench.") as work:
        return subprocess.run([str(bin_dir / "kdrsim"), "--state", f"{work}/state.bin", "--",
                               sys.executable, __file__, str(build), str(seconds)]).returncode


if __name__ == "__main__":
    sys.exit(main())
