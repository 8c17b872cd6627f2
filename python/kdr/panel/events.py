"""Live updates: the latest state of the panel, handed to every page that
follows it as server-sent events."""

from __future__ import annotations

import json
import threading
import time
from typing import BinaryIO, Callable, Optional

# A comment line keeps a quiet stream open through proxies and shows the
# page that the server is still there.
_KEEP_ALIVE_SECONDS = 10.0


def _frame(payload: object) -> bytes:
    """One server-sent event of the payload as compact JSON."""
    return b"data: " + json.dumps(payload, separators=(",", ":")).encode() + b"\n\n"


class Broadcast:
    """The latest event, numbered; followers wait for a newer one."""

    def __init__(self) -> None:
        self._condition = threading.Condition()
        self._number = 0
        self._event: Optional[bytes] = None
        self._followers = 0
        self.closed = False

    @property
    def followers(self) -> int:
        return self._followers

    def publish(self, payload: object) -> None:
        event = _frame(payload)
        with self._condition:
            self._number += 1
            self._event = event
            self._condition.notify_all()

    def close(self) -> None:
        with self._condition:
            self.closed = True
            self._condition.notify_all()

    def _next(self, seen: int, timeout: float) -> tuple[int, Optional[bytes]]:
        with self._condition:
            self._condition.wait_for(lambda: self._number != seen or self.closed, timeout)
            if self._number == seen or self.closed:
                return seen, None
            return self._number, self._event

    def follow(self, stream: BinaryIO, first: Callable[[], object]) -> None:
        """Writes the events to a page's stream until the page goes away or
        the panel ends: ``first`` is the payload that starts the stream."""
        with self._condition:
            self._followers += 1
            seen = self._number
        try:
            stream.write(b"retry: 2000\n\n")
            stream.write(_frame(first()))
            stream.flush()
            quiet_since = time.monotonic()
            while not self.closed:
                seen, event = self._next(seen, 1.0)
                if event is not None:
                    stream.write(event)
                    stream.flush()
                    quiet_since = time.monotonic()
                elif time.monotonic() - quiet_since > _KEEP_ALIVE_SECONDS:
                    stream.write(b": still here\n\n")
                    stream.flush()
                    quiet_since = time.monotonic()
        except OSError:
            pass  # the page went away
        finally:
            with self._condition:
                self._followers -= 1
