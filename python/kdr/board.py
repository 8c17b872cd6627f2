"""The Board: the board's calls in its own units, over one kdr session."""

from __future__ import annotations

import os
from types import TracebackType
from typing import Mapping, Optional, Sequence, Type, Union

from . import _arrays, _channels, _checks, _failures, _program, _progress, _sampling
from ._program import ProgramPath
from ._session import SessionKeeper
from .errors import BoardError

_DIGITAL_INPUT = "digital input"
_DIGITAL_OUTPUT = "digital output"


def _results(requests: Sequence[str], answers: Sequence[bytes]) -> list[bytes]:
    """Each "ok" answer's text; raises the exception of the first failure."""
    results = []
    for request, answer in zip(requests, answers):
        kind, _, rest = answer.partition(b" ")
        if kind == b"ok":
            results.append(rest)
        elif kind == b"fail":
            raise _failures.failure_from_answer(rest, answer)
        else:
            said = answer.decode("latin-1")
            raise BoardError(f"unexpected answer {said!r} of the kdr session to "
                             f"{request!r}", report=said)
    return results


class Board:
    """The KDR board, reached through one ``kdr session`` process.

    Use it in a ``with`` block: the session starts on entry and ends on exit
    (or at :meth:`close`).  Without one, the session starts at the first call.

    ``program`` is the kdr program (default: ``kdr`` on PATH).  ``launcher``
    is a command that the program is run under, such as a simulator with its
    options (:mod:`kdr.testing` sets it); ``environment`` replaces the
    caller's environment for the program.

    One Board may be shared by threads: it makes one request at a time.
    Boards in other threads or processes are kept apart by the board lock,
    which every board operation holds from its first port access to its last.
    A session that has ended (killed by a signal, say) is started again at
    the next call; a call that was waiting for its answer raises
    :class:`~kdr.SessionEnded`.  A call interrupted by Ctrl-C leaves the
    session right for the next call, and a child process forked from this
    one starts a session of its own at its first call.
    """

    def __init__(self, program: Optional[ProgramPath] = None, *,
                 launcher: Sequence[str] = (),
                 environment: Optional[Mapping[str, str]] = None) -> None:
        _checks.board_arguments(program, launcher, environment)
        self._program: Optional[ProgramPath] = program
        self._launcher = list(launcher)
        self._environment = _program.environment(environment)
        self._sessions = SessionKeeper(lambda: self._command("session"), self._environment)

    # The session's life.

    def __enter__(self) -> "Board":
        self._sessions.start()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def close(self) -> None:
        """Ends the session; a later call starts a new one."""
        self._sessions.close()

    def _command(self, *arguments: str) -> list[str]:
        return [*self._launcher, _program.find_program(self._program), *arguments]

    @property
    def session_pid(self) -> Optional[int]:
        """The process number of the running session, or None."""
        return self._sessions.pid

    # Requests and answers.

    def _ask(self, *requests: str) -> list[bytes]:
        """The results of the requests, each an "ok" answer's text; raises the
        exception of the first failure."""
        answers = self._exchange([request.encode("ascii") for request in requests])
        return _results(requests, answers)

    def _exchange(self, requests: Sequence[bytes]) -> list[bytes]:
        """The session's answer lines to the requests (kdr.aio's Board gives
        them from its own session)."""
        return self._sessions.exchange(requests)

    def _integer(self, request: str) -> int:
        (text,) = self._ask(request)
        return int(text)

    def _text(self, request: str) -> str:
        (text,) = self._ask(request)
        return text.decode("latin-1")

    # The board's calls.

    def read_analog(self, channel: int) -> float:
        """Analog input ``channel`` (0 to 7) in volts, 0 to 2.46 V, as the
        board's ``ead`` reads it (5 decimals)."""
        number = _checks.analog_input(channel)
        (text,) = self._ask(f"ead {number}")
        return float(text)

    def read_analog_raw(self, channel: int) -> int:
        """Analog input ``channel`` (0 to 7) as its raw byte, 0 to 255."""
        number = _checks.analog_input(channel)
        return self._integer(f"ea {number}")

    def write_analog(self, channel: int, volts: float) -> float:
        """Drives analog output ``channel`` (0 or 1) to ``volts`` (0 to 9 V)
        and returns the volts that the board took: those of the nearest byte,
        an exact half going to the even byte (4.5 V drives byte 128, 4.51765 V).

        The board cannot read its outputs back, so keep your own record of
        what you wrote."""
        number = _checks.analog_output(channel)
        raw = _channels.nearest_byte(_channels.output_volts(volts))
        # The byte goes as such, so that what is returned is exactly what was written.
        return _channels.byte_volts(self._integer(f"sa {number} {raw}"))

    def write_analog_raw(self, channel: int, value: int) -> int:
        """Drives analog output ``channel`` (0 or 1) with the raw byte
        ``value`` (0 to 255, 255 for 9 V) and returns the byte written."""
        number = _checks.analog_output(channel)
        raw = _checks.raw_byte(value)
        return self._integer(f"sa {number} {raw}")

    def read_digital(self, channel: int) -> bool:
        """Digital input ``channel`` (0 to 15): True when it is on."""
        number = _checks.digital(channel, _DIGITAL_INPUT)
        return self._integer(f"eb {number}") == 1

    def read_digital_all(self) -> int:
        """The 16 digital inputs as a mask, bit n for input n.  The inputs are
        read one after the other, not at one instant (see :meth:`read`)."""
        values = self.read(f"eb0-{_channels.DIGITAL_CHANNELS - 1}")
        return sum(1 << number for number, on in enumerate(values.values()) if on)

    def read(self, channels: Union[str, Sequence[str]]) -> dict[str, _sampling.Value]:
        """Reads ``channels`` once each and returns their values by name, in
        the order given: ``channels`` is a list such as ``"ead0-7,eb0-15"`` or
        ``["ead0", "sb3"]`` (upper case taken too), the names as
        :meth:`sample` yields them.  Values are volts (float) for ``ead``, the
        raw byte (int) for ``ea``, on or off (bool) for ``eb`` (inputs) and
        ``sb`` (the outputs' state).

        The requests go to the session together and the answers come back
        together, so that sixteen readings cost about one round trip.  Each
        reading is still its own board operation under the board lock, and
        another caller may act on the board between two of them: the values
        are not one snapshot.  :meth:`scan` gives one."""
        wanted = _channels.sample_channels(channels)
        answers = self._ask(*[channel.read_request for channel in wanted])
        return {channel.name: channel.value_of(text) for channel, text in zip(wanted, answers)}

    def scan(self, channels: Union[str, Sequence[str]]) -> _sampling.SampleRecord:
        """One scan of ``channels`` (as :meth:`read` takes them) as a
        snapshot: one record of ``kdr sample``, every channel read while the
        board is held, so that no other caller acts on the board between two
        readings.  It costs a run of ``kdr sample`` of its own (a few
        milliseconds more than :meth:`read`)."""
        with _sampling.Sampling(self._command("sample"), self._environment,
                                _channels.sample_channels(channels),
                                _sampling.schedule(1.0, 1, None)) as records:
            for record in records:
                return record
        raise BoardError("the sampling run ended without its scan", report="")

    def write_digital(self, channel: int, on: Union[bool, int]) -> None:
        """Sets (``on`` True) or clears digital output ``channel`` (0 to 15);
        the other outputs keep their state."""
        number = _checks.digital(channel, _DIGITAL_OUTPUT)
        action = 1 if _channels.state(on) else 0
        self._integer(f"sb {number} {action}")

    def digital_output(self, channel: int) -> bool:
        """The state of digital output ``channel`` (0 to 15), as the board's
        output port holds it: True when it is on."""
        number = _checks.digital(channel, _DIGITAL_OUTPUT)
        return self._integer(f"sb {number} 2") == 1

    def title(self) -> str:
        """The board's name, ``KDR``."""
        return self._text("titre")

    def detail(self) -> str:
        """The one-line description of the driver."""
        return self._text("detail")

    # Sampling at a set rate, by a kdr sample run of its own.

    def sample(self, channels: Union[str, Sequence[str]], *, rate: float = 10.0,
               count: Optional[int] = None,
               duration: Optional[float] = None) -> _sampling.Sampling:
        """Reads ``channels`` ``rate`` times a second and yields one
        :class:`~kdr.SampleRecord` per scan, for ``count`` scans, for
        ``duration`` seconds, or until the iteration is closed.

        ``channels`` is a list such as ``"ead0-3,eb0"`` or ``["ead0", "sb3"]``:
        ``ead`` (volts), ``ea`` (raw), ``eb`` (digital inputs), ``sb`` (digital
        outputs).  Use it in a ``with`` block, or iterate it to its end, so that
        the sampling run ends when you stop reading."""
        checked = _checks.sampling(channels, rate, count, duration)
        return _sampling.Sampling(self._command("sample"), self._environment, checked,
                                  _sampling.schedule(rate, count, duration))

    def sample_to(self, path: Union[str, "os.PathLike[str]"],
                  channels: Union[str, Sequence[str]], *, rate: float = 10.0,
                  count: Optional[int] = None, duration: Optional[float] = None,
                  progress: _progress.Progress = False) -> _sampling.SampleSummary:
        """Samples as :meth:`sample` does into the CSV file ``path`` (a header
        naming each column, then one line per scan) and returns the run's
        summary when it ends.  Without ``count`` or ``duration`` it runs until
        interrupted (Ctrl-C), which ends it after the current scan.

        ``progress`` is a function called with the scans written and the scans
        missed so far, a few times a second and once at the end; True prints
        that on standard error when it is a terminal.  A file that cannot be
        opened raises OSError before the run starts."""
        checked = _checks.sampling(channels, rate, count, duration)
        _checks.progress(progress)
        name = _checks.writable_file(path)
        if progress is not False:
            return _progress.sample_to_file(self._command("sample"), self._environment, name,
                                            checked, _sampling.schedule(rate, count, duration),
                                            _progress.reporter(progress))
        return self._sample_to_file(self._command("sample"), self._environment, name, checked,
                                    _sampling.schedule(rate, count, duration))

    def sample_array(self, channels: Union[str, Sequence[str]], *, rate: float = 10.0,
                     count: Optional[int] = None,
                     duration: Optional[float] = None) -> _arrays.SampleBlock:
        """Samples as :meth:`sample` does, for ``count`` scans or ``duration``
        seconds (one of them is needed), into numpy arrays: a
        :class:`~kdr.SampleBlock` with one array per channel, the sequence
        numbers, both times of every scan, the rate reached and the scans
        missed.  The arrays are allocated for the run's scans at its start and
        filled as the records arrive, so a million scans cost the arrays alone.

        numpy is needed for this call alone: without it, ImportError says
        which package to install."""
        chosen = _checks.sampling(channels, rate, count, duration)
        options = _sampling.schedule(rate, count, duration)
        if count is None and duration is None:
            raise ValueError("sample_array needs a count of scans or a duration")
        _arrays.numpy_module()  # before the run, so that nothing starts without it
        return _arrays.sample_block(self._command("sample"), self._environment, chosen,
                                    options, _arrays.expected_scans(float(rate), count,
                                                                    duration))

    def _sample_to_file(self, command: Sequence[str], env: Mapping[str, str], path: str,
                        channels: Sequence[_channels.SampleChannel],
                        options: Sequence[str]) -> _sampling.SampleSummary:
        """Runs a sampling into a file (kdr.aio's Board runs it on its loop)."""
        return _sampling.sample_to_file(command, env, path, channels, options)
