"""Recordings of the scans, downloaded as CSV in the records' format of
``kdr sample``: seq,monotonic,time,missed and one column per channel."""

from __future__ import annotations

import secrets
import threading
from dataclasses import dataclass, field
from typing import Optional

from .worker import ANALOG_INPUTS, SCANNED, Scan

HEADER = ",".join(["seq", "monotonic", "time", "missed", *SCANNED]) + "\n"
# About three hours at 10 Hz; a full recording stops by itself.
MAX_ROWS = 100_000
MAX_KEPT = 4


class RecordingError(Exception):
    """A recording that does not exist, or one too many."""


@dataclass
class Recording:
    started: str
    rows: list[str] = field(default_factory=list)
    running: bool = True
    missed: int = 0  # failed scans since the last record

    def add(self, scan: Scan) -> None:
        if scan.values is None:
            self.missed += scan.missed + 1
            return
        values = scan.values
        fields = [f"{values[name]:.5f}" if name in ANALOG_INPUTS else str(values[name])
                  for name in SCANNED]
        missed = 0 if not self.rows else self.missed + scan.missed
        self.rows.append(f"{len(self.rows)},{scan.monotonic:.6f},{scan.time},{missed},"
                         + ",".join(fields) + "\n")
        self.missed = 0
        if len(self.rows) >= MAX_ROWS:
            self.running = False


class Recordings:
    """The recordings of every page, by a random name."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._kept: dict[str, Recording] = {}

    def running(self) -> bool:
        with self._lock:
            return any(recording.running for recording in self._kept.values())

    def start(self, started: str) -> str:
        with self._lock:
            if len(self._kept) >= MAX_KEPT:
                stopped = [name for name, kept in self._kept.items() if not kept.running]
                if not stopped:
                    raise RecordingError(f"{MAX_KEPT} recordings are running already")
                del self._kept[stopped[0]]
            name = secrets.token_hex(8)
            self._kept[name] = Recording(started)
            return name

    def stop(self, name: str) -> int:
        with self._lock:
            recording = self._find(name)
            recording.running = False
            return len(recording.rows)

    def add(self, scan: Scan) -> None:
        with self._lock:
            for recording in self._kept.values():
                if recording.running:
                    recording.add(scan)

    def status(self) -> dict[str, dict[str, object]]:
        with self._lock:
            return {name: {"rows": len(kept.rows), "running": kept.running}
                    for name, kept in self._kept.items()}

    def csv(self, name: str) -> tuple[str, bytes]:
        """The file name and the text of a recording."""
        with self._lock:
            recording = self._find(name)
            rows = list(recording.rows)
        stamp = recording.started.replace(":", "").split(".")[0]
        return f"kdr-panel-{stamp}Z.csv", (HEADER + "".join(rows)).encode("ascii")

    def _find(self, name: str) -> Recording:
        found: Optional[Recording] = self._kept.get(name)
        if found is None:
            raise RecordingError(f"there is no recording {name!r}")
        return found
