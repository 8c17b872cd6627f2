"""The checks of the public calls' arguments, made at the top of each call so
that a wrong argument raises ValueError or TypeError before any program is
started or any request sent."""

from __future__ import annotations

import collections.abc
import errno
import math
import os
from typing import Optional, Sequence, Union

from . import _channels

# What one reading costs on the board: an analog reading's settling pause
# (and the time it takes to end), one access on the port bus.  kdr sample
# refuses a rate above what its channels reach; so does the module, first.
_ANALOG_PAUSE_SECONDS = 1.02e-3
_ACCESS_SECONDS = 2e-6
_ACCESSES = {"ead": 3, "ea": 3, "eb": 1, "sb": 2}
# The longest duration kdr sample takes, some thirty years, and its highest rate.
LONGEST_SECONDS = 1e9
HIGHEST_RATE = 1e9

INPUT_VOLTS_MAX = 2.46
SHORTEST_PERIOD = 1e-6

ChannelsArgument = Union[str, Sequence[str]]


def _not_bool(value: object, what: str) -> None:
    if isinstance(value, bool):
        raise TypeError(f"the {what} must be an integer, not {value!r}")


def channel(value: object, count: int, what: str) -> int:
    """A channel number from 0 to count - 1; True and False are not numbers."""
    _not_bool(value, f"{what} channel")
    return _channels.channel(value, count, what)


def analog_input(value: object) -> int:
    return channel(value, _channels.ANALOG_INPUTS, "analog input")


def analog_output(value: object) -> int:
    return channel(value, _channels.ANALOG_OUTPUTS, "analog output")


def digital(value: object, what: str) -> int:
    return channel(value, _channels.DIGITAL_CHANNELS, what)


def raw_byte(value: object) -> int:
    """A raw byte, 0 to 255."""
    _not_bool(value, "raw value")
    return _channels.raw_value(value)


def highest_rate(channels: Sequence[_channels.SampleChannel]) -> float:
    """The most scans a second the board makes of these channels."""
    seconds = sum((_ANALOG_PAUSE_SECONDS if item.function in ("ead", "ea") else 0.0)
                  + _ACCESSES[item.function] * _ACCESS_SECONDS for item in channels)
    return 1 / seconds


def sampling(channels: ChannelsArgument, rate: object, count: object,
             duration: object) -> list[_channels.SampleChannel]:
    """The channels of a sampling run, once its rate and length are checked."""
    if not isinstance(channels, (str, collections.abc.Sequence)):
        raise TypeError(f"the channels are a list such as 'ead0-3,eb0' or a list of names, "
                        f"not {channels!r}")
    found = _channels.sample_channels(channels)
    speed = _channels.positive(rate, "sampling rate")
    reachable = min(highest_rate(found), HIGHEST_RATE)
    if speed > reachable:
        raise ValueError(f"the sampling rate {speed!r} is too fast for these channels: the "
                         f"board reaches at most {math.floor(reachable * 10) / 10} scans a second")
    if count is not None and duration is not None:
        raise ValueError("give either a count of scans or a duration, not both")
    if count is not None:
        if isinstance(count, bool) or not isinstance(count, int):
            raise TypeError(f"the count of scans must be a whole number, not {count!r}")
        if count < 1:
            raise ValueError(f"the count of scans must be a whole number from 1, not {count!r}")
    if duration is not None:
        seconds = _channels.positive(duration, "duration")
        if seconds > LONGEST_SECONDS:
            raise ValueError(f"the duration must be at most {LONGEST_SECONDS:.0f} seconds, "
                             f"not {seconds!r}")
    return found


def writable_file(path: object) -> str:
    """The path of a file that the sampler may write, opened once to be sure:
    OSError (no such folder, no permission, a folder) before the run starts."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"the file is a path, not {path!r}")
    name = os.fspath(path)
    if not isinstance(name, str):
        raise TypeError(f"the file is a path of text, not {path!r}")
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK
    try:
        os.close(os.open(name, flags, 0o666))
    except OSError as error:
        if error.errno != errno.ENXIO:  # a FIFO whose reader comes later is no mistake
            raise
    return name


def progress(value: object) -> None:
    if not (isinstance(value, bool) or callable(value)):
        raise TypeError(f"progress is True, False or a function of (scans, missed), "
                        f"not {value!r}")


# The simulated board's inputs.

def _number(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"the {what} must be a number, not {value!r}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"the {what} must be a finite number, not {number!r}")
    return number


def input_volts(value: object, what: str = "analog input voltage") -> float:
    """Volts for a simulated analog input, 0 to 2.46 V."""
    volts = _number(value, what)
    if not 0.0 <= volts <= INPUT_VOLTS_MAX:
        raise ValueError(f"the {what} must be 0 to {INPUT_VOLTS_MAX} V, not {volts!r}")
    return volts


def wave(shape: object, amplitude: object, offset: object, period: object,
         shapes: Sequence[str]) -> tuple[str, float, float, float]:
    """A simulated wave's shape, amplitude and offset (volts), and period (seconds)."""
    if not isinstance(shape, str) or shape not in shapes:
        raise ValueError(f"the wave must be one of {', '.join(shapes)}, not {shape!r}")
    seconds = _number(period, "period")
    if seconds < SHORTEST_PERIOD:
        raise ValueError(f"the period must be at least {SHORTEST_PERIOD} s, not {seconds!r}")
    return (shape, input_volts(amplitude, "wave's amplitude"),
            input_volts(offset, "wave's offset"), seconds)


def state(value: object) -> bool:
    return _channels.state(value)


def clock(value: object) -> Optional[float]:
    """The simulated board's fixed clock: None, or seconds from 0."""
    if value is None:
        return None
    seconds = _number(value, "clock")
    if seconds < 0:
        raise ValueError(f"the clock must be seconds from 0, not {seconds!r}")
    return seconds


def board_lines(value: object) -> None:
    """A board file: its text, its lines, a path, or None."""
    if value is None or isinstance(value, (str, os.PathLike)):
        return
    if isinstance(value, (bytes, bytearray)) or not isinstance(value, collections.abc.Iterable):
        raise TypeError(f"the board file is its text, a list of its lines or a path, "
                        f"not {value!r}")


def program(value: object, what: str) -> None:
    if value is not None and not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"the {what} program is a path or a name, not {value!r}")


def board_arguments(path: object, launcher: object, environment: object) -> None:
    """Board()'s arguments: the kdr program, the launcher's command words and
    the program's environment."""
    program(path, "kdr")
    if isinstance(launcher, (str, bytes)) or not isinstance(launcher, collections.abc.Sequence) \
            or not all(isinstance(word, str) for word in launcher):
        raise TypeError(f"the launcher is a list of command words, not {launcher!r}")
    if environment is not None and not (
            isinstance(environment, collections.abc.Mapping)
            and all(isinstance(k, str) and isinstance(v, str) for k, v in environment.items())):
        raise TypeError(f"the environment maps names to values, all text, not {environment!r}")
