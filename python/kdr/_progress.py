"""sample_to with progress: the records come through a pipe, are written
whole into the file, and counted on the way."""

from __future__ import annotations

import signal
import subprocess
import sys
import time
from typing import Callable, Mapping, Sequence, Union

from . import _program
from ._channels import SampleChannel
from ._sampling import SampleSummary, _outcome
from .errors import BoardError

ProgressCallback = Callable[[int, int], object]
Progress = Union[bool, ProgressCallback]

# A progress report at most this often, and once at the end.
REPORT_EVERY = 0.25


def reporter(progress: Progress) -> Callable[[int, int, bool], None]:
    """The function called with (scans, missed, last) for a progress argument:
    the caller's, or a line on standard error when it is a terminal."""
    if callable(progress):
        call = progress

        def tell(scans: int, missed: int, last: bool) -> None:
            call(scans, missed)
        return tell
    if not sys.stderr.isatty():
        return lambda scans, missed, last: None

    def show(scans: int, missed: int, last: bool) -> None:
        sys.stderr.write(f"\rkdr sample: {scans} scans, {missed} missed"
                         + ("\n" if last else ""))
        sys.stderr.flush()
    return show


def _missed(line: bytes) -> int:
    fields = line.split(b",", 4)
    return int(fields[3]) if len(fields) > 4 and fields[3].isdigit() else 0


def sample_to_file(command: Sequence[str], env: Mapping[str, str], path: str,
                   channels: Sequence[SampleChannel], options: Sequence[str],
                   report: Callable[[int, int, bool], None]) -> SampleSummary:
    """Runs kdr sample into a CSV file, reporting its progress, and waits for its end."""
    with open(path, "wb") as file:
        process, errors = _program.start(
            [*command, *options, "--format", "csv",
             ",".join(channel.name for channel in channels)], env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        output = process.stdout
        assert output is not None
        scans = missed = 0
        next_report = time.monotonic() + REPORT_EVERY
        interrupted = False
        with errors, output:
            while True:
                try:
                    line = output.readline()
                except KeyboardInterrupt:
                    # Ctrl-C: the run ends after its scan; its last records are
                    # still read, so that the file ends with a whole one.
                    if process.poll() is None:
                        process.send_signal(signal.SIGINT)
                    interrupted = True
                    continue
                if not line.endswith(b"\n"):
                    break
                file.write(line)
                if line.startswith(b"seq,"):
                    continue
                scans += 1
                missed += _missed(line)
                if time.monotonic() >= next_report:
                    file.flush()
                    report(scans, missed, False)
                    next_report = time.monotonic() + REPORT_EVERY
            file.flush()
            summary = _outcome(process, errors)
        report(scans, missed, True)
        if interrupted:
            raise KeyboardInterrupt
    if summary is None:
        raise BoardError("the sampling run ended without its summary", report="")
    return summary
