"""Sampling at a set rate through kdr sample: the records and the summary."""

from __future__ import annotations

import datetime
import json
import os
import re
import signal
import subprocess
from dataclasses import dataclass
from decimal import Decimal
from types import TracebackType
from typing import IO, Generator, Mapping, Optional, Sequence, Type, Union

from . import _failures, _program
from ._channels import SampleChannel, positive
from .errors import BoardError, SessionEnded

Value = Union[float, int, bool]


@dataclass(frozen=True)
class SampleRecord:
    """One scan of the channels.

    ``seq`` counts the records from 0; ``monotonic`` is the scan's start on
    the system's monotonic clock (seconds, as :func:`time.monotonic` reads
    it) and ``time`` the same moment on the wall clock (UTC); ``missed``
    counts the scans that could not keep the rate since the record before.
    ``values`` maps each channel's name (``ead0``, ``eb3``...) to its value,
    in the order given: volts (float) for ``ead``, the raw byte (int) for
    ``ea``, on or off (bool) for ``eb`` and ``sb``."""

    seq: int
    monotonic: float
    time: datetime.datetime
    missed: int
    values: Mapping[str, Value]


@dataclass(frozen=True)
class SampleSummary:
    """What a sampling run reported at its end: the scans made, the seconds
    taken, the rate asked and the rate reached (scans per second), and the
    scans missed."""

    scans: int
    seconds: float
    rate_asked: float
    rate_reached: float
    missed: int


_SUMMARY = re.compile(r"kdr sample: (\d+) scans in ([0-9.]+) s, ([0-9.eE+-]+) Hz asked, "
                      r"([0-9.eE+-]+) Hz reached, (\d+) missed")


def _decimal(number: float) -> str:
    """A number as plain decimals, without an exponent."""
    return format(Decimal(repr(number)), "f")


def schedule(rate: object, count: object, duration: object) -> list[str]:
    """The options of the rate and the length of a run, checked."""
    options = ["-r", _decimal(positive(rate, "sampling rate"))]
    if count is not None and duration is not None:
        raise ValueError("give either a count of scans or a duration, not both")
    if count is not None:
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ValueError(f"the count of scans must be a whole number from 1, not {count!r}")
        options += ["-n", str(count)]
    if duration is not None:
        options += ["-t", _decimal(positive(duration, "duration"))]
    return options


def _channel_list(channels: Sequence[SampleChannel]) -> str:
    return ",".join(channel.name for channel in channels)


def _typed(channel: SampleChannel, value: Union[int, float]) -> Value:
    if channel.function == "ead":
        return float(value)
    if channel.function == "ea":
        return int(value)
    return value == 1


def _record(line: bytes, channels: Sequence[SampleChannel]) -> SampleRecord:
    fields = json.loads(line)
    names = list(fields["values"])
    if names != [channel.name for channel in channels]:
        raise BoardError(f"a sampling record holds the channels {', '.join(names)}, not "
                         f"{_channel_list(channels)}", report=line.decode("utf-8", "replace"))
    values = fields["values"].values()
    time = datetime.datetime.strptime(fields["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
    return SampleRecord(
        seq=int(fields["seq"]), monotonic=float(fields["monotonic"]),
        time=time.replace(tzinfo=datetime.timezone.utc), missed=int(fields["missed"]),
        values={channel.name: _typed(channel, value) for channel, value in zip(channels, values)})


def _summary(errors: str) -> Optional[SampleSummary]:
    found = None
    for found in _SUMMARY.finditer(errors):
        pass
    if found is None:
        return None
    return SampleSummary(scans=int(found.group(1)), seconds=float(found.group(2)),
                         rate_asked=float(found.group(3)), rate_reached=float(found.group(4)),
                         missed=int(found.group(5)))


def _outcome(process: "subprocess.Popen[bytes]", errors: IO[bytes]) -> Optional[SampleSummary]:
    """The summary of an ended run, or the exception of its failure."""
    status = process.wait()
    text = _program.read_errors(errors)
    if status == 0:
        return _summary(text)
    if status == 1:
        raise _failures.failure_from_report(text, "sampling")
    if status < 0:
        failure_class, message = _failures.parse_report(text)
        raise SessionEnded(f"the sampling run was killed by signal {-status}",
                           status=status, failure_class=failure_class, message=message,
                           report=text)
    raise BoardError(f"the sampling run ended with status {status}: {text.strip()}",
                     report=text)


def whole(summary: Optional[SampleSummary]) -> SampleSummary:
    """The summary of a run into a file, which always ends with one."""
    if summary is None:
        raise BoardError("the sampling run ended without its summary", report="")
    return summary


class SamplingInterrupted(KeyboardInterrupt):
    """Ctrl-C ended a :meth:`~kdr.Board.sample_to` run before its count or
    its duration: the run ended after its scan, the file holds whole records,
    and ``summary`` is the run's summary (None when it ended without one)."""

    def __init__(self, summary: Optional[SampleSummary]) -> None:
        super().__init__("the sampling run was interrupted; its file holds whole records")
        self.summary = summary


class Run:
    """A kdr sample run started by this process.  Its standard input is a
    pipe that only this process holds (``--end-with-input``), so the run
    ends after its scan when this process ends, however it ends."""

    def __init__(self, command: Sequence[str], env: Mapping[str, str],
                 stdout: Union[int, IO[bytes]]) -> None:
        lifeline_read, self._lifeline = os.pipe()
        try:
            self.process, self.errors = _program.start(
                [*command, "--end-with-input"], env, stdin=lifeline_read, stdout=stdout)
        except BaseException:
            _program.close_quietly(self._lifeline)
            raise
        finally:
            _program.close_quietly(lifeline_read)
        self.owner = os.getpid()
        _program.let_go_after_fork(self)

    def outcome(self) -> Optional[SampleSummary]:
        """The summary of the ended run, or the exception of its failure."""
        return _outcome(self.process, self.errors)

    def end_early(self) -> Optional[SampleSummary]:
        """Ends the run after its scan (SIGINT), reads its records to their
        end and returns its summary, or None when it failed."""
        process = self.process
        try:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
            if process.stdout is not None:
                for _ in process.stdout:
                    pass
            status = process.wait()
        except BaseException:
            # Interrupted again: the run is ended at once.
            process.kill()
            process.wait()
            raise
        return _summary(_program.read_errors(self.errors)) if status == 0 else None

    def close(self) -> None:
        if self.owner != os.getpid():
            self.after_fork_in_child()
            return
        self._close_pipes()

    def _close_pipes(self) -> None:
        if self._lifeline >= 0:
            _program.close_quietly(self._lifeline)
            self._lifeline = -1
            if self.process.stdout is not None:
                self.process.stdout.close()
            self.errors.close()

    def after_fork_in_child(self) -> None:
        """A child's copies of the run's pipes are closed: the run ends with
        the process that started it, not with the last of its children."""
        if self._lifeline >= 0:
            self._close_pipes()
            _program.leave_to_parent(self.process)


class Sampling:
    """The records of a sampling run, as an iterator.  Closing it (at the end
    of its ``with`` block) ends the run.  After the last record ``summary``
    holds the run's summary; a failure of the run is raised after the records
    written before it.  Ended early (closed, or interrupted by Ctrl-C), the
    run ends after its scan and ``summary`` still holds its summary."""

    def __init__(self, command: Sequence[str], env: Mapping[str, str],
                 channels: Sequence[SampleChannel], options: Sequence[str]) -> None:
        self.channels = list(channels)
        self.summary: Optional[SampleSummary] = None
        # The run starts at the first record asked for.
        self.command = [*command, *options, "--format", "jsonl", _channel_list(channels)]
        self.environment = env
        self._records = self._run(self.command, env)

    def _run(self, command: Sequence[str],
             env: Mapping[str, str]) -> Generator[SampleRecord, None, None]:
        run = Run(command, env, subprocess.PIPE)
        output = run.process.stdout
        assert output is not None
        try:
            try:
                for line in output:
                    if line.endswith(b"\n"):
                        yield _record(line, self.channels)
            except BaseException:
                self.summary = run.end_early()
                raise
            self.summary = run.outcome()
        finally:
            run.close()

    def __iter__(self) -> "Sampling":
        return self

    def __next__(self) -> SampleRecord:
        return next(self._records)

    def close(self) -> None:
        """Ends the sampling run."""
        self._records.close()

    def __enter__(self) -> "Sampling":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()


def to_file_command(command: Sequence[str], path: str, channels: Sequence[SampleChannel],
                    options: Sequence[str]) -> list[str]:
    """The kdr sample command that writes a CSV file."""
    return [*command, *options, "-o", path, "--format", "csv", _channel_list(channels)]


def ended_by_interrupt(options: Sequence[str]) -> bool:
    """Whether a run with these options ends only when interrupted."""
    return not {"-n", "-t"} & set(options)


def sample_to_file(command: Sequence[str], env: Mapping[str, str], path: str,
                   channels: Sequence[SampleChannel],
                   options: Sequence[str]) -> SampleSummary:
    """Runs kdr sample into a CSV file and waits for its end.  Ctrl-C ends the
    run after its scan: a run without a count or a duration then returns its
    summary, as that is how it ends; another raises SamplingInterrupted."""
    run = Run(to_file_command(command, path, channels, options), env, subprocess.DEVNULL)
    try:
        try:
            run.process.wait()
        except KeyboardInterrupt as interrupt:
            summary = run.end_early()
            if summary is not None and ended_by_interrupt(options):
                return summary
            raise SamplingInterrupted(summary).with_traceback(interrupt.__traceback__) from None
        except BaseException:
            run.end_early()
            raise
        summary = run.outcome()
    finally:
        run.close()
    return whole(summary)
