"""The board's calls for asyncio programs.

    import asyncio, kdr.aio

    async def main() -> None:
        async with kdr.aio.Board() as board:
            print(await board.read_analog(0), "V")
            async for record in board.sample("ead0,eb3", rate=10, count=5):
                print(record.values)

    asyncio.run(main())

:class:`Board` has every call of :class:`kdr.Board`, with the same names,
arguments, results and exceptions, as coroutines.  Its ``kdr session`` is
read and written through the running event loop (no thread); calls from
several tasks go to the session one at a time.  A task cancelled in the
middle of a call leaves nothing behind: the answer owed to its request is
read and dropped before the next call's, or, with a request only partly
written, the session is replaced.
"""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
from types import TracebackType
from typing import Callable, Mapping, Optional, Sequence, Type, TypeVar, Union

from . import _program, _sampling
from ._channels import SampleChannel
from ._program import ProgramPath
from ._sampling import SampleRecord, SampleSummary
from ._session import _END_WAIT_SECONDS, _READ_SIZE, Lines, ended_error, start_session
from .board import Board as _SyncBoard
from .errors import BoardError, SessionEnded

__all__ = ["Board", "Sampling"]

_Result = TypeVar("_Result")
_POLL_SECONDS = 0.005


def _settle(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


async def _process_end(process: "subprocess.Popen[bytes]", seconds: Optional[float]) -> int:
    """The exit status of a process, waited for on the loop; killed when it has
    not ended within ``seconds`` (None: no limit)."""
    loop = asyncio.get_running_loop()
    deadline = None if seconds is None else loop.time() + seconds
    descriptor = -1
    try:
        descriptor = os.pidfd_open(process.pid)
    except (AttributeError, OSError):
        pass  # no pidfd here: the loop looks every few milliseconds
    try:
        while process.poll() is None:
            if deadline is not None and loop.time() >= deadline:
                process.kill()
                deadline = None
            if descriptor >= 0:
                ended = loop.create_future()
                loop.add_reader(descriptor, _settle, ended)
                try:
                    await asyncio.wait_for(ended, None if deadline is None
                                           else max(0.0, deadline - loop.time()))
                except asyncio.TimeoutError:
                    pass
                finally:
                    loop.remove_reader(descriptor)
            else:
                await asyncio.sleep(_POLL_SECONDS)
    finally:
        if descriptor >= 0:
            os.close(descriptor)
    return process.wait()


class _Reader:
    """A pipe read through the loop's reader callback into lines."""

    def __init__(self, descriptor: int) -> None:
        self.descriptor = descriptor
        self.lines = Lines()
        self.at_end = False
        self._loop = asyncio.get_running_loop()
        self._waiter: Optional["asyncio.Future[None]"] = None
        os.set_blocking(descriptor, False)
        self._loop.add_reader(descriptor, self._readable)

    def _readable(self) -> None:
        try:
            data = os.read(self.descriptor, _READ_SIZE)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self.lines.feed(data)
        else:
            self.stop()
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    async def line(self) -> Optional[bytes]:
        """The next line, or None at the end of the pipe.  Cancelled while it
        waits, it loses nothing: the bytes stay for the next line."""
        while True:
            line = self.lines.take()
            if line is not None or self.at_end:
                return line
            self._waiter = self._loop.create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None

    def stop(self) -> None:
        if not self.at_end:
            self.at_end = True
            self._loop.remove_reader(self.descriptor)


class _Session:
    """A ``kdr session`` on the loop; its Board makes one exchange at a time."""

    def __init__(self, command: Sequence[str], env: Mapping[str, str]) -> None:
        self.process, self._errors, self._requests, answers = start_session(command, env)
        self.owner = os.getpid()
        self._loop = asyncio.get_running_loop()
        try:
            os.set_blocking(self._requests, False)
            self._answers = _Reader(answers)
        except BaseException:
            self.after_fork_in_child()
            raise
        self._owed = 0
        self._in_doubt = False
        self._ended = False

    @property
    def alive(self) -> bool:
        return self.owner == os.getpid() and self.process.poll() is None

    @property
    def usable(self) -> bool:
        """Whether the next exchange may go to this session (on the running loop)."""
        return (not self._ended and not self._in_doubt and self.alive
                and self._loop is asyncio.get_running_loop())

    async def exchange(self, requests: Sequence[bytes]) -> list[bytes]:
        dropping = self._owed
        await self._write(b"".join(request + b"\n" for request in requests))
        self._owed += len(requests)
        answers = []
        while self._owed:
            # Cancelled here, every answer still owed is counted, and dropped
            # by the next exchange.
            line = await self._answers.line()
            if line is None:
                raise await self._end_error()
            self._owed -= 1
            if dropping:
                dropping -= 1
            else:
                answers.append(line)
        return answers

    async def _write(self, data: bytes) -> None:
        view = memoryview(data)
        self._in_doubt = True
        while view:
            try:
                written = os.write(self._requests, view)
            except BlockingIOError:
                ready = self._loop.create_future()
                self._loop.add_writer(self._requests, _settle, ready)
                try:
                    await ready
                finally:
                    self._loop.remove_writer(self._requests)
                continue
            except OSError:
                raise await self._end_error() from None
            view = view[written:]
        self._in_doubt = False

    async def _end_error(self) -> SessionEnded:
        self._ended = True
        await _process_end(self.process, _END_WAIT_SECONDS)
        return ended_error(self.process, self._errors)

    async def close(self) -> None:
        if self.owner != os.getpid():
            self.after_fork_in_child()
            return
        self._close_pipes()
        if self.process.returncode is None:
            await _process_end(self.process, _END_WAIT_SECONDS)
        self._errors.close()

    def _close_pipes(self) -> None:
        if self._requests >= 0:
            self._answers.stop()
            _program.close_quietly(self._requests)
            _program.close_quietly(self._answers.descriptor)
            self._requests = -1

    def after_fork_in_child(self) -> None:
        if self._requests >= 0:
            _program.close_quietly(self._requests)
            _program.close_quietly(self._answers.descriptor)
            self._requests = -1
            self._errors.close()
            _program.leave_to_parent(self.process)


class _Requests(BaseException):
    """Raised through a call of kdr.Board to learn its requests."""

    def __init__(self, requests: Sequence[bytes]) -> None:
        super().__init__()
        self.requests = list(requests)


class _ToFile(BaseException):
    """Raised through kdr.Board.sample_to to learn its run."""

    def __init__(self, command: Sequence[str], env: Mapping[str, str], path: str,
                 channels: Sequence[SampleChannel], options: Sequence[str]) -> None:
        super().__init__()
        self.command = _sampling.to_file_command(command, path, channels, options)
        self.env = env


class _Calls(_SyncBoard):
    """kdr.Board's calls, made twice each: first to learn their requests
    (with every argument checked, as kdr.Board checks it), then, once the
    loop has the answers, to read those answers as kdr.Board reads them."""

    def __init__(self, program: Optional[ProgramPath], launcher: Sequence[str],
                 environment: Optional[Mapping[str, str]]) -> None:
        super().__init__(program, launcher=launcher, environment=environment)
        self._asked: Optional[list[bytes]] = None
        self._answers: list[bytes] = []

    def _exchange(self, requests: Sequence[bytes]) -> list[bytes]:
        if self._asked is None:
            raise _Requests(requests)
        if list(requests) != self._asked:
            raise RuntimeError("a call of the board asked twice, differently")
        return self._answers

    def _sample_to_file(self, command: Sequence[str], env: Mapping[str, str], path: str,
                        channels: Sequence[SampleChannel],
                        options: Sequence[str]) -> SampleSummary:
        raise _ToFile(command, env, path, channels, options)

    def replay(self, call: Callable[..., _Result], arguments: Sequence[object],
               asked: list[bytes], answers: list[bytes]) -> _Result:
        self._asked, self._answers = asked, answers
        try:
            return call(self, *arguments)
        finally:
            self._asked, self._answers = None, []

    def command(self, *arguments: str) -> list[str]:
        return self._command(*arguments)

    @property
    def environment(self) -> Mapping[str, str]:
        return self._environment


class Sampling:
    """The records of a sampling run, as an asynchronous iterator: use it in
    ``async with`` (or iterate it to its end), so that the run ends when you
    stop reading.  ``summary`` holds the run's summary after its end, also
    when it was ended early (closed, or its task cancelled)."""

    def __init__(self, sampling: _sampling.Sampling) -> None:
        self._sampling = sampling
        self.channels = sampling.channels
        self.summary: Optional[SampleSummary] = None
        self._run: Optional[_sampling.Run] = None
        self._records: Optional[_Reader] = None
        self._done = False

    def __aiter__(self) -> "Sampling":
        return self

    async def __anext__(self) -> SampleRecord:
        if self._done:
            raise StopAsyncIteration
        if self._run is None:
            self._run = _sampling.Run(self._sampling.command, self._sampling.environment,
                                      subprocess.PIPE)
            assert self._run.process.stdout is not None
            self._records = _Reader(self._run.process.stdout.fileno())
        assert self._records is not None
        line = await self._records.line()
        if line is not None:
            return _sampling._record(line, self.channels)
        self._done = True
        try:
            await _process_end(self._run.process, None)
            self.summary = self._run.outcome()
        finally:
            self._run.close()
        raise StopAsyncIteration

    async def aclose(self) -> None:
        """Ends the sampling run after its scan; its summary is kept."""
        run, records = self._run, self._records
        if self._done or run is None or records is None:
            self._done = True
            return
        self._done = True
        try:
            if run.process.poll() is None:
                run.process.send_signal(signal.SIGINT)
            while await records.line() is not None:
                pass
            status = await _process_end(run.process, None)
            if status == 0:
                self.summary = _sampling._summary(_program.read_errors(run.errors))
        except BaseException:
            run.process.kill()
            run.process.wait()
            raise
        finally:
            records.stop()
            run.close()

    async def __aenter__(self) -> "Sampling":
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        value: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.aclose()


class Board:
    """The KDR board for asyncio programs, through one ``kdr session`` that
    the running loop reads and writes: :class:`kdr.Board`'s calls, as
    coroutines, with the same arguments, results and exceptions.

    Use it in ``async with`` (the session starts on entry and ends on exit,
    or at :meth:`close`); without it, the session starts at the first call.
    Calls from several tasks are made one at a time, in their order of
    arrival.  A cancelled call never leaves an answer behind for the next.
    Used again under another event loop, it starts a new session there."""

    def __init__(self, program: Optional[ProgramPath] = None, *,
                 launcher: Sequence[str] = (),
                 environment: Optional[Mapping[str, str]] = None) -> None:
        self._calls = _Calls(program, launcher, environment)
        self._session: Optional[_Session] = None
        self._lock: Optional[asyncio.Lock] = None
        self._lock_loop: Optional[asyncio.AbstractEventLoop] = None
        self._ending: set["asyncio.Task[None]"] = set()
        _program.let_go_after_fork(self)

    # The session's life.

    def _the_lock(self) -> asyncio.Lock:
        loop = asyncio.get_running_loop()
        if self._lock is None or self._lock_loop is not loop:
            # A lock serves the loop it was first waited on.
            self._lock, self._lock_loop = asyncio.Lock(), loop
        return self._lock

    async def __aenter__(self) -> "Board":
        async with self._the_lock():
            self._running()
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        value: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.close()

    async def close(self) -> None:
        """Ends the session; a later call starts a new one."""
        async with self._the_lock():
            await self._end()

    @property
    def session_pid(self) -> Optional[int]:
        """The process number of the running session, or None."""
        session = self._session
        return session.process.pid if session is not None and session.alive else None

    def _running(self) -> _Session:
        session = self._session
        if session is not None and not session.usable:
            # Ended, in doubt or inherited: ended in the background, not waited for.
            self._session = None
            if session.owner == os.getpid():
                ending = asyncio.ensure_future(session.close())
                self._ending.add(ending)
                ending.add_done_callback(self._ending.discard)
            else:
                session.after_fork_in_child()
            session = None
        if session is None:
            session = self._session = _Session(self._calls.command("session"),
                                               self._calls.environment)
        return session

    async def _end(self) -> None:
        session, self._session = self._session, None
        if session is not None:
            await session.close()
        if self._ending:
            await asyncio.gather(*self._ending, return_exceptions=True)

    def after_fork_in_child(self) -> None:
        self._lock = None
        self._ending = set()
        session, self._session = self._session, None
        if session is not None:
            session.after_fork_in_child()

    async def _call(self, call: Callable[..., _Result], *arguments: object) -> _Result:
        try:
            return call(self._calls, *arguments)
        except _Requests as asked:
            requests = asked.requests
        async with self._the_lock():
            answers = await self._running().exchange(requests)
        return self._calls.replay(call, arguments, requests, answers)

    # The board's calls: see kdr.Board for each.

    async def read_analog(self, channel: int) -> float:
        return await self._call(_SyncBoard.read_analog, channel)

    async def read_analog_raw(self, channel: int) -> int:
        return await self._call(_SyncBoard.read_analog_raw, channel)

    async def write_analog(self, channel: int, volts: float) -> float:
        return await self._call(_SyncBoard.write_analog, channel, volts)

    async def write_analog_raw(self, channel: int, value: int) -> int:
        return await self._call(_SyncBoard.write_analog_raw, channel, value)

    async def read_digital(self, channel: int) -> bool:
        return await self._call(_SyncBoard.read_digital, channel)

    async def read_digital_all(self) -> int:
        return await self._call(_SyncBoard.read_digital_all)

    async def write_digital(self, channel: int, on: Union[bool, int]) -> None:
        await self._call(_SyncBoard.write_digital, channel, on)

    async def read(self, channels: Union[str, Sequence[str]]) -> dict[str, _sampling.Value]:
        return await self._call(_SyncBoard.read, channels)

    async def scan(self, channels: Union[str, Sequence[str]]) -> SampleRecord:
        """As :meth:`kdr.Board.scan`: one record of a kdr sample run of its own."""
        async with self.sample(channels, rate=1.0, count=1) as records:
            async for record in records:
                return record
        raise BoardError("the sampling run ended without its scan", report="")

    async def digital_output(self, channel: int) -> bool:
        return await self._call(_SyncBoard.digital_output, channel)

    async def title(self) -> str:
        return await self._call(_SyncBoard.title)

    async def detail(self) -> str:
        return await self._call(_SyncBoard.detail)

    # Sampling at a set rate, by a kdr sample run of its own.

    def sample(self, channels: Union[str, Sequence[str]], *, rate: float = 10.0,
               count: Optional[int] = None, duration: Optional[float] = None) -> Sampling:
        """As :meth:`kdr.Board.sample`, for ``async for``."""
        return Sampling(_SyncBoard.sample(self._calls, channels, rate=rate, count=count,
                                          duration=duration))

    async def sample_to(self, path: Union[str, "os.PathLike[str]"],
                        channels: Union[str, Sequence[str]], *, rate: float = 10.0,
                        count: Optional[int] = None,
                        duration: Optional[float] = None) -> SampleSummary:
        """As :meth:`kdr.Board.sample_to`.  Cancelled, the run ends after its
        scan, with its file whole, before the cancellation goes on."""
        try:
            _SyncBoard.sample_to(self._calls, path, channels, rate=rate, count=count,
                                 duration=duration)
            raise RuntimeError("kdr.Board.sample_to started no sampling run")
        except _ToFile as asked:
            run_to_file = asked
        run = _sampling.Run(run_to_file.command, run_to_file.env, subprocess.DEVNULL)
        try:
            try:
                await _process_end(run.process, None)
            except BaseException:
                if run.process.poll() is None:
                    run.process.send_signal(signal.SIGINT)
                await _process_end(run.process, _END_WAIT_SECONDS)
                raise
            summary = run.outcome()
        finally:
            run.close()
        return _sampling.whole(summary)
