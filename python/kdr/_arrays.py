"""Sampling into numpy arrays: one array per channel, filled as the records
arrive, so that a long run costs the arrays and nothing more.

numpy is optional for the module: it is imported when an array is asked for."""

from __future__ import annotations

import math
import subprocess
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterable, Iterator, Mapping, Optional, Sequence

from . import _sampling
from ._channels import SampleChannel
from .errors import BoardError

if TYPE_CHECKING:
    # numpy is needed to check the types, not to run the module.
    import numpy.typing

    Array = numpy.typing.NDArray[Any]
else:
    Array = Any

_NO_NUMPY = ("sample_array needs numpy, which is not installed: install the Debian "
             "package python3-numpy (apt install python3-numpy), or pip install numpy")
# Records parsed together: few enough that their text stays small next to the
# arrays, enough that numpy does the work.
_CHUNK_RECORDS = 4096
_TIME_LENGTH = len("2026-12-19T05:30:45.123456")  # the wall time without its Z


def numpy_module() -> Any:
    """numpy, or an ImportError that says which package to install."""
    try:
        import numpy
    except ImportError as missing:
        raise ImportError(_NO_NUMPY, name="numpy") from missing
    return numpy


@dataclass(frozen=True)
class SampleBlock:
    """The scans of one sampling run as arrays, one element per scan.

    ``values`` maps each channel's name to its array, in the order given:
    ``float64`` volts for ``ead``, ``uint8`` raw bytes for ``ea``, ``bool``
    for ``eb`` and ``sb`` (``block["ead0"]`` is ``block.values["ead0"]``).
    ``seq`` holds the records' sequence numbers, ``monotonic`` their starts
    in seconds on the clock of :func:`time.monotonic`, ``time`` the same
    moments on the wall clock (UTC, ``datetime64[us]``).  ``rate_asked`` and
    ``rate_reached`` are the run's scans per second, ``missed`` the scans
    that could not keep the rate (``missed_per_scan`` says after which
    record), and ``summary`` the run's summary."""

    values: Mapping[str, Array]
    seq: Array
    monotonic: Array
    time: Array
    missed_per_scan: Array
    rate_asked: float
    rate_reached: float
    missed: int
    summary: Optional[_sampling.SampleSummary]

    def __getitem__(self, name: str) -> Array:
        return self.values[name.lower()]

    def __len__(self) -> int:
        return len(self.seq)


class _Columns:
    """Preallocated arrays, grown by half again when a run brings more
    records than foreseen, and cut to the records at the end (a view: no copy)."""

    def __init__(self, np: Any, channels: Sequence[SampleChannel], capacity: int) -> None:
        self.np = np
        self.channels = list(channels)
        self.length = 0
        kinds = {"ead": np.float64, "ea": np.uint8, "eb": np.bool_, "sb": np.bool_}
        self.arrays: list[Array] = [
            np.empty(capacity, np.int64), np.empty(capacity, np.float64),
            np.empty(capacity, "datetime64[us]"), np.empty(capacity, np.int64),
            *(np.empty(capacity, kinds[channel.function]) for channel in channels)]

    def _make_room(self, count: int) -> None:
        capacity = len(self.arrays[0])
        if self.length + count <= capacity:
            return
        grown = max(self.length + count, capacity + capacity // 2, 1024)
        for array in self.arrays:
            array.resize(grown, refcheck=False)  # in place where the allocator can

    def add(self, lines: Sequence[bytes]) -> None:
        """Parses a chunk of CSV records into the arrays."""
        np = self.np
        width = 4 + len(self.channels)
        fields = np.array(b",".join(line.rstrip(b"\n") for line in lines).split(b","))
        if fields.size != width * len(lines):
            raise BoardError(f"a sampling record holds other than {width} fields",
                             report=b"".join(lines).decode("utf-8", "replace")[:200])
        fields = fields.reshape(len(lines), width)
        self._make_room(len(lines))
        at = slice(self.length, self.length + len(lines))
        seq, monotonic, time, missed, *values = self.arrays
        seq[at] = fields[:, 0].astype(np.int64)
        monotonic[at] = fields[:, 1].astype(np.float64)
        time[at] = fields[:, 2].astype(f"S{_TIME_LENGTH}").astype("datetime64[us]")
        missed[at] = fields[:, 3].astype(np.int64)
        for column, (channel, array) in enumerate(zip(self.channels, values), start=4):
            if channel.function == "ead":
                array[at] = fields[:, column].astype(np.float64)
            elif channel.function == "ea":
                array[at] = fields[:, column].astype(np.int64)
            else:
                array[at] = fields[:, column] == b"1"
        self.length += len(lines)

    def cut(self) -> list[Array]:
        return [array[:self.length] for array in self.arrays]


def _chunks(lines: Iterable[bytes]) -> Iterator[list[bytes]]:
    chunk: list[bytes] = []
    for line in lines:
        if not line.endswith(b"\n"):
            continue  # a record cut by the run's end is no record
        chunk.append(line)
        if len(chunk) == _CHUNK_RECORDS:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def fill_columns(np: Any, lines: Iterable[bytes], channels: Sequence[SampleChannel],
                 capacity: int) -> list[Array]:
    """The arrays of a stream of kdr sample's CSV lines, header first: the
    sequence numbers, monotonic times, wall times, missed counts, then one
    array per channel."""
    stream = iter(lines)
    columns = _Columns(np, channels, capacity)
    first = next(stream, b"")
    if not first:
        return columns.cut()  # a run that failed at once: its failure tells why
    header = first.rstrip(b"\n").decode("ascii", "replace").split(",")
    names = [channel.name for channel in channels]
    if header != ["seq", "monotonic", "time", "missed", *names]:
        raise BoardError(f"the sampling run's header is {','.join(header)!r}, not one for "
                         f"{','.join(names)}", report=",".join(header))
    for chunk in _chunks(stream):
        columns.add(chunk)
    return columns.cut()


def expected_scans(rate: float, count: Optional[int], duration: Optional[float]) -> int:
    """The most scans a run makes: its count, or the periods that start within
    its duration."""
    if count is not None:
        return count
    assert duration is not None
    return math.ceil(duration * rate) + 1


def sample_block(command: Sequence[str], env: Mapping[str, str],
                 channels: Sequence[SampleChannel], options: Sequence[str],
                 capacity: int) -> SampleBlock:
    """Runs kdr sample to its end and gathers its records into arrays."""
    np = numpy_module()
    run = _sampling.Run([*command, *options, "--format", "csv",
                         ",".join(c.name for c in channels)], env, subprocess.PIPE)
    output = run.process.stdout
    assert output is not None
    try:
        try:
            arrays = fill_columns(np, output, channels, capacity)
        except BaseException:
            run.end_early()
            raise
        summary = run.outcome()
    finally:
        run.close()
    seq, monotonic, time, missed, *values = arrays
    total_missed = int(missed.sum())
    return SampleBlock(
        values={channel.name: array for channel, array in zip(channels, values)},
        seq=seq, monotonic=monotonic, time=time, missed_per_scan=missed,
        rate_asked=summary.rate_asked if summary else math.nan,
        rate_reached=summary.rate_reached if summary else math.nan,
        missed=summary.missed if summary else total_missed, summary=summary)
