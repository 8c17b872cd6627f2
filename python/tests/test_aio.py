"""kdr.aio.Board against the simulated board: every call as kdr.Board makes
it, sampling with async for, eight tasks on one board, and a task cancelled
in the middle of a request."""

from __future__ import annotations

import asyncio
import csv
import threading
from pathlib import Path

import pytest

import kdr
import kdr.aio
from kdr.testing import Simulation

RAW_INPUTS = [11, 222, 33, 144, 55, 166, 77, 188]
INPUTS_ON = [1, 8, 15]
BOARD = "".join(f"ea {n} = {raw}\n" for n, raw in enumerate(RAW_INPUTS)) + "".join(
    f"eb {n} = on\n" for n in INPUTS_ON)


def aio_board(sim: Simulation) -> kdr.aio.Board:
    return kdr.aio.Board(sim.kdr, launcher=sim.launcher("aio"))


@pytest.mark.kdr_board(board=BOARD)
def test_every_call_answers_as_the_board_shows(kdr_board: kdr.Board,
                                               kdr_simulation: Simulation) -> None:
    threads = threading.active_count()

    async def calls() -> None:
        async with aio_board(kdr_simulation) as board:
            for channel, raw in enumerate(RAW_INPUTS):
                assert await board.read_analog_raw(channel) == raw
                assert await board.read_analog(channel) == kdr_board.read_analog(channel)
            assert [await board.read_digital(n) for n in range(16)] == [
                n in INPUTS_ON for n in range(16)]
            assert await board.read_digital_all() == sum(1 << n for n in INPUTS_ON)
            assert await board.write_analog(0, 4.5) == kdr_board.write_analog(0, 4.5)
            assert kdr_simulation.analog_output_raw(0) == 128
            assert await board.write_analog_raw(1, 77) == 77
            assert kdr_simulation.analog_output_raw(1) == 77
            await board.write_digital(9, True)
            assert kdr_simulation.digital_output(9)
            assert await board.digital_output(9) is True
            assert await board.digital_output(8) is False
            assert await board.title() == "KDR"
            assert await board.detail() == kdr_board.detail()
            assert await board.read("ea0-1,eb0,sb9") == kdr_board.read("ea0-1,eb0,sb9")
            snapshot = await board.scan("ea0-1,sb9")
            assert snapshot.values == {"ea0": RAW_INPUTS[0], "ea1": RAW_INPUTS[1], "sb9": True}
            with pytest.raises(ValueError, match="0 to 7"):
                await board.read_analog(8)
            with pytest.raises(TypeError):
                await board.write_digital(1.0, True)  # type: ignore[arg-type]
            # Through the loop: no thread was started for the calls.
            assert threading.active_count() == threads

    asyncio.run(calls())


@pytest.mark.kdr_board(board="fail open 1 errno 13")
def test_failures_raise_the_board_exceptions(kdr_simulation: Simulation) -> None:
    async def call() -> None:
        async with aio_board(kdr_simulation) as board:
            with pytest.raises(kdr.BoardAccessError, match="kdr-access check"):
                await board.read_digital(0)

    asyncio.run(call())


@pytest.mark.kdr_board(board="ea 3 = 200\neb 4 = on\n")
def test_sampling_with_async_for(kdr_simulation: Simulation, tmp_path: Path) -> None:
    async def sample() -> None:
        board = aio_board(kdr_simulation)
        async with board.sample("ea3,eb4", rate=50, count=6) as records:
            seen = [record async for record in records]
        assert [r.seq for r in seen] == list(range(6))
        assert all(r.values == {"ea3": 200, "eb4": True} for r in seen)
        assert records.summary is not None and records.summary.scans == 6
        # Ended early, the run still gives its summary.
        async with board.sample("eb4", rate=50) as endless:
            async for record in endless:
                if record.seq == 2:
                    break
        assert endless.summary is not None and endless.summary.scans >= 3
        summary = await board.sample_to(tmp_path / "log.csv", "ea3", rate=50, count=4)
        assert summary.scans == 4
        await board.close()

    asyncio.run(sample())
    with (tmp_path / "log.csv").open(newline="") as file:
        rows = list(csv.reader(file))
    assert len(rows) == 5 and all(row[-1] == "200" for row in rows[1:])


@pytest.mark.kdr_board(board=BOARD)
def test_eight_tasks_share_one_board(kdr_simulation: Simulation) -> None:
    async def own_channels(board: kdr.aio.Board, number: int) -> list[str]:
        wrong = []
        for round_ in range(30):
            raw = await board.read_analog_raw(number)
            if raw != RAW_INPUTS[number]:
                wrong.append(f"input {number} read {raw}")
            on = round_ % 2 == 0
            await board.write_digital(number + 4, on)
            if await board.digital_output(number + 4) is not on:
                wrong.append(f"output {number + 4} is not {on} after it was set")
        return wrong

    board = aio_board(kdr_simulation)

    async def tasks() -> list[str]:
        async with board:
            found = await asyncio.wait_for(
                asyncio.gather(*(own_channels(board, n) for n in range(8))), 60)
        return [line for lines in found for line in lines]

    assert asyncio.run(tasks()) == []
    # The Board serves the next loop too.
    assert asyncio.run(tasks()) == []


# The session's first request waits 1 s inside the session.
@pytest.mark.kdr_board(board=BOARD + "hold read 1 1000\n")
def test_cancelled_call_leaves_no_answer_behind(kdr_simulation: Simulation) -> None:
    async def cancel() -> None:
        async with aio_board(kdr_simulation) as board:
            session = board.session_pid
            call = asyncio.ensure_future(board.read_analog_raw(0))
            # Another task waits behind it for the session.
            behind = asyncio.ensure_future(board.read_analog_raw(2))
            await asyncio.sleep(0.3)
            call.cancel()
            with pytest.raises(asyncio.CancelledError):
                await call
            assert await behind == RAW_INPUTS[2]
            assert await board.read_analog_raw(1) == RAW_INPUTS[1]
            assert board.session_pid == session

    asyncio.run(cancel())
