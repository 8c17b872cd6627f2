"""sample_to with progress: the records come through a pipe, are written
whole into the file, and counted on the way."""

from __future__ import annotations

import signal
import subprocess
import sys
import time
from typing import IO, Callable, Mapping, Sequence, Union

from ._channels import SampleChannel
from ._sampling import Run, SampleSummary, _outcome, whole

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


class _Pacer:
    """When the next progress report is due."""

    def __init__(self) -> None:
        self.due = time.monotonic() + REPORT_EVERY

    def now(self) -> bool:
        if time.monotonic() < self.due:
            return False
        self.due = time.monotonic() + REPORT_EVERY
        return True


Copier = Callable[[IO[bytes], IO[bytes], list[int]], bool]


def _copier(report: Callable[[int, int, bool], None]) -> Copier:
    pacer = _Pacer()

    def copy(output: IO[bytes], file: IO[bytes], counts: list[int]) -> bool:
        """Copies one whole line of the run into the file; False at its end."""
        line = output.readline()
        if not line.endswith(b"\n"):
            return False
        file.write(line)
        if not line.startswith(b"seq,"):
            counts[0] += 1
            counts[1] += _missed(line)
            if pacer.now():
                file.flush()
                report(counts[0], counts[1], False)
        return True
    return copy


def sample_to_file(command: Sequence[str], env: Mapping[str, str], path: str,
                   channels: Sequence[SampleChannel], options: Sequence[str],
                   report: Callable[[int, int, bool], None]) -> SampleSummary:
    """Runs kdr sample into a CSV file, reporting its progress, and waits for its end."""
    with open(path, "wb") as file:
        # A run of the module's own, which ends with this process however it ends.
        run = Run([*command, *options, "--format", "csv",
                   ",".join(channel.name for channel in channels)], env, subprocess.PIPE)
        process, errors, output = run.process, run.errors, run.process.stdout
        assert output is not None
        counts = [0, 0]  # scans, missed
        copy = _copier(report)
        interrupted = False
        try:
            with errors, output:
                try:
                    while True:
                        try:
                            if not copy(output, file, counts):
                                break
                        except KeyboardInterrupt:
                            # Ctrl-C: the run ends after its scan; its last records
                            # are still read, so that the file ends with a whole one.
                            if process.poll() is None:
                                process.send_signal(signal.SIGINT)
                            interrupted = True
                except BaseException:
                    # A failure of the caller's function: the run ends too.
                    if process.poll() is None:
                        process.send_signal(signal.SIGTERM)
                    output.close()  # a run blocked on a full pipe ends at its next write
                    process.wait()
                    raise
                file.flush()
                summary = _outcome(process, errors)
        finally:
            run.close()
        report(counts[0], counts[1], True)
        if interrupted:
            raise KeyboardInterrupt
    return whole(summary)
