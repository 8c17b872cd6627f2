"""One kdr session process: requests in, one answer line per request out."""

from __future__ import annotations

import os
import signal
import subprocess
from typing import IO, Mapping, Optional, Sequence

from . import _failures, _program
from .errors import SessionEnded

# How long a session may take to finish its current request and end after
# its standard input is closed (a held board makes a request last 2 s).
_END_WAIT_SECONDS = 10.0


class Session:
    """A running ``kdr session``.  Not locked: the Board serialises requests."""

    def __init__(self, command: Sequence[str], env: Mapping[str, str]) -> None:
        self.process, self._errors = _program.start(command, env, stdin=subprocess.PIPE,
                                                    stdout=subprocess.PIPE)
        self.owner = os.getpid()
        stdin, stdout = self.process.stdin, self.process.stdout
        assert stdin is not None and stdout is not None
        self._requests: IO[bytes] = stdin
        self._answers: IO[bytes] = stdout

    @property
    def alive(self) -> bool:
        return self.process.poll() is None

    def exchange(self, requests: Sequence[bytes]) -> list[bytes]:
        """Sends the requests at once and reads one answer line for each,
        without its line feed.  Raises SessionEnded when the session ends
        before it has answered them all."""
        try:
            self._requests.write(b"".join(request + b"\n" for request in requests))
            self._requests.flush()
        except OSError:
            raise self._ended() from None
        answers = []
        for _ in requests:
            line = self._answers.readline()
            if not line.endswith(b"\n"):
                raise self._ended()
            answers.append(line[:-1])
        return answers

    def exchange_batch(self, requests: Sequence[bytes]) -> list[bytes]:
        """Sends every request in one write, before any answer is read, then
        reads one answer line for each: a batch costs about one round trip.
        Raises SessionEnded when the session ends before it has answered them
        all."""
        batch = memoryview(b"".join(request + b"\n" for request in requests))
        try:
            while batch:
                batch = batch[os.write(self._requests.fileno(), batch):]
        except OSError:
            raise self._ended() from None
        answers = []
        for _ in requests:
            line = self._answers.readline()
            if not line.endswith(b"\n"):
                raise self._ended()
            answers.append(line[:-1])
        return answers

    def _ended(self) -> SessionEnded:
        try:
            status = self.process.wait(_END_WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        errors = _program.read_errors(self._errors)
        failure_class, message = _failures.parse_report(errors)
        if status < 0:
            try:
                how = f"killed by {signal.Signals(-status).name}"
            except ValueError:
                how = f"killed by signal {-status}"
        else:
            how = f"ended with status {status}"
        said = f": {failure_class}: {message}" if failure_class else (
            f": {errors.strip()}" if errors.strip() else "")
        self.close()
        return SessionEnded(f"the kdr session {how} before it answered{said}; the request "
                            f"may or may not have reached the board; the next call starts "
                            f"a new session", status=status, failure_class=failure_class,
                            message=message, report=errors)

    def close(self) -> None:
        """Ends the session: the end of its input lets it finish the request in
        hand, so no board operation is cut in two."""
        if self.owner != os.getpid():
            # A copy inherited through fork: the parent's session is not ours to end.
            self._close_files()
            return
        try:
            self._requests.close()
        except OSError:
            pass
        try:
            self.process.wait(_END_WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._close_files()

    def _close_files(self) -> None:
        for file in (self._requests, self._answers, self._errors):
            try:
                file.close()
            except OSError:
                pass

    @property
    def pid(self) -> Optional[int]:
        return self.process.pid
