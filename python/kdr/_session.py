"""One kdr session process: requests in, one answer line per request out.

A batch of requests goes out in one write on an unbuffered pipe, so no
buffer of it can outlive the call (in a forked child, say).  The session
keeps count of the answers owed to requests already written: an exchange
that is interrupted while it waits (Ctrl-C, any exception) leaves them
owed, and the next exchange reads and drops them before its own.  An
exchange interrupted anywhere else (half a batch written, an answer read
but not yet counted) leaves the session in doubt, and it is replaced."""

from __future__ import annotations

import os
import select
import signal
import subprocess
import threading
from typing import Callable, IO, Mapping, Optional, Sequence

from . import _failures, _program
from .errors import SessionEnded

# How long a session may take to finish its current request and end after
# its standard input is closed (a held board makes a request last 2 s).
_END_WAIT_SECONDS = 10.0
_READ_SIZE = 65536


class Lines:
    """The answer bytes read so far, taken out line by line."""

    def __init__(self) -> None:
        self._bytes = bytearray()

    def feed(self, data: bytes) -> None:
        self._bytes += data

    def take(self) -> Optional[bytes]:
        """The next whole line without its line feed, or None."""
        end = self._bytes.find(b"\n")
        if end < 0:
            return None
        line = bytes(self._bytes[:end])
        del self._bytes[:end + 1]
        return line


def start_session(command: Sequence[str], env: Mapping[str, str]
                  ) -> tuple["subprocess.Popen[bytes]", IO[bytes], int, int]:
    """Starts ``kdr session`` on two pipes: the process, its standard error's
    file, and the descriptors of its requests (to write) and its answers (to
    read)."""
    requests_read, requests_write = os.pipe()
    answers_read, answers_write = os.pipe()
    try:
        process, errors = _program.start(command, env, stdin=requests_read, stdout=answers_write)
    except BaseException:
        for descriptor in (requests_write, answers_read):
            _program.close_quietly(descriptor)
        raise
    finally:
        for descriptor in (requests_read, answers_write):
            _program.close_quietly(descriptor)
    return process, errors, requests_write, answers_read


def ended_error(process: "subprocess.Popen[bytes]", errors: IO[bytes]) -> SessionEnded:
    """The SessionEnded of a session that ended before it answered, once it
    has ended (killed if it does not end in time)."""
    try:
        status = process.wait(_END_WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        status = process.wait()
    report = _program.read_errors(errors)
    failure_class, message = _failures.parse_report(report)
    if status < 0:
        try:
            how = f"killed by {signal.Signals(-status).name}"
        except ValueError:
            how = f"killed by signal {-status}"
    else:
        how = f"ended with status {status}"
    said = f": {failure_class}: {message}" if failure_class else (
        f": {report.strip()}" if report.strip() else "")
    return SessionEnded(f"the kdr session {how} before it answered{said}; the request "
                        f"may or may not have reached the board; the next call starts "
                        f"a new session", status=status, failure_class=failure_class,
                        message=message, report=report)


def end_process(process: "subprocess.Popen[bytes]") -> None:
    """Waits for a session whose input was closed to finish the request in
    hand and end; kills it if it does not."""
    try:
        process.wait(_END_WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Session:
    """A running ``kdr session``.  Not locked: its keeper makes one exchange
    at a time."""

    def __init__(self, command: Sequence[str], env: Mapping[str, str]) -> None:
        self.process, self._errors, self._requests, self._answers = start_session(command, env)
        self.owner = os.getpid()
        self._lines = Lines()
        self._owed = 0
        self._in_doubt = False
        self._ended: Optional[SessionEnded] = None
        self._poll = select.poll()
        self._poll.register(self._answers, select.POLLIN)

    @property
    def usable(self) -> bool:
        """Whether the next exchange may go to this session."""
        return (self._ended is None and not self._in_doubt and self.owner == os.getpid()
                and self.process.poll() is None)

    @property
    def pid(self) -> int:
        return self.process.pid

    def exchange(self, requests: Sequence[bytes]) -> list[bytes]:
        """Sends the requests at once and reads one answer line for each,
        without its line feed, after dropping the answers owed to earlier,
        interrupted exchanges.  Raises SessionEnded when the session ends
        before it has answered them all."""
        self._in_doubt = True
        dropping = self._owed
        self._write(b"".join(request + b"\n" for request in requests))
        self._owed += len(requests)
        answers = []
        while self._owed:
            line = self._lines.take()
            if line is None:
                self._in_doubt = False
                # The one wait: interrupted here, every answer still owed is counted.
                self._poll.poll()
                self._in_doubt = True
                data = os.read(self._answers, _READ_SIZE)
                if not data:
                    raise self._end_error()
                self._lines.feed(data)
                continue
            self._owed -= 1
            if dropping:
                dropping -= 1
            else:
                answers.append(line)
        self._in_doubt = False
        return answers

    def _write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            try:
                written = os.write(self._requests, view)
            except OSError:
                raise self._end_error() from None
            view = view[written:]

    def _end_error(self) -> SessionEnded:
        self._ended = ended_error(self.process, self._errors)
        return self._ended

    def close(self) -> None:
        """Ends the session: the end of its input lets it finish the request in
        hand, so no board operation is cut in two."""
        if self.owner != os.getpid():
            self.after_fork_in_child()
            return
        self._close_pipes()
        if self.process.returncode is None:
            end_process(self.process)
        self._errors.close()

    def _close_pipes(self) -> None:
        for descriptor in (self._requests, self._answers):
            _program.close_quietly(descriptor)
        self._requests = self._answers = -1

    def after_fork_in_child(self) -> None:
        """A copy inherited through fork: the parent's session is not ours to
        end or wait for; only the child's copies of its pipes are closed."""
        if self._requests >= 0:
            self._close_pipes()
            self._errors.close()
            _program.leave_to_parent(self.process)


class SessionKeeper:
    """The session of one Board: started at the first exchange, and again
    after it ended, after an exchange left it in doubt, and in a child after
    fork (with a lock of the child's own, since another thread of the parent
    may have held the parent's).  One exchange at a time."""

    def __init__(self, command: Callable[[], Sequence[str]], env: Mapping[str, str]) -> None:
        self._command = command
        self._env = env
        self._lock = threading.Lock()
        self._session: Optional[Session] = None
        _program.let_go_after_fork(self)

    def start(self) -> None:
        with self._lock:
            self._running()

    def exchange(self, requests: Sequence[bytes]) -> list[bytes]:
        with self._lock:
            return self._running().exchange(requests)

    def close(self) -> None:
        with self._lock:
            self._end()

    @property
    def pid(self) -> Optional[int]:
        """The process number of the running session, or None."""
        session = self._session
        return session.pid if session is not None and session.usable else None

    def _running(self) -> Session:
        session = self._session
        if session is not None and not session.usable:
            self._end()
            session = None
        if session is None:
            session = self._session = Session(self._command(), self._env)
        return session

    def _end(self) -> None:
        session, self._session = self._session, None
        if session is not None:
            session.close()

    def after_fork_in_child(self) -> None:
        self._lock = threading.Lock()
        session, self._session = self._session, None
        if session is not None:
            session.after_fork_in_child()
