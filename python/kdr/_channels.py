"""The board's channels and the checks of the arguments, made before anything
is sent so that a wrong argument never reaches the board."""

from __future__ import annotations

import math
import operator
from fractions import Fraction
from typing import NamedTuple, Sequence, Union

ANALOG_INPUTS = 8
ANALOG_OUTPUTS = 2
DIGITAL_CHANNELS = 16
RAW_MAX = 255
OUTPUT_VOLTS_MAX = 9


def channel(value: object, count: int, what: str) -> int:
    """The channel number, checked against the count of such channels."""
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"the {what} channel must be an integer, not {value!r}") from None
    if not 0 <= number < count:
        raise ValueError(f"the {what} channel must be 0 to {count - 1}, not {number}")
    return number


def raw_value(value: object) -> int:
    """A raw analog output value, 0 to 255."""
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"the raw analog output value must be an integer, "
                        f"not {value!r}") from None
    if not 0 <= number <= RAW_MAX:
        raise ValueError(f"the raw analog output value must be 0 to {RAW_MAX}, not {number}")
    return number


def output_volts(value: object) -> float:
    """Volts for an analog output, 0 to 9 V, both included."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"the analog output voltage must be a number of volts, not {value!r}")
    volts = float(value)
    if not (0.0 <= volts <= OUTPUT_VOLTS_MAX):  # also refuses NaN
        raise ValueError(f"the analog output voltage must be 0 to {OUTPUT_VOLTS_MAX} V, "
                         f"not {volts!r}")
    return volts


def state(value: object) -> bool:
    """A digital output state: True or False (1 or 0)."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    raise TypeError(f"a digital output is set with True or False (or 1 or 0), not {value!r}")


def nearest_byte(volts: float) -> int:
    """The byte that the board writes for volts: volts x 255 / 9 to the
    nearest integer, an exact half to the even one, as the board's sad
    computes it (its intermediate result is exact enough that a rational
    gives the same byte)."""
    return round(Fraction(volts) * RAW_MAX / OUTPUT_VOLTS_MAX)


def byte_volts(raw: int) -> float:
    """The volts that the board drives for a raw output byte."""
    return raw * OUTPUT_VOLTS_MAX / RAW_MAX


# Sampling: the functions whose values kdr sample reads, each with its count
# of channels and the type of its values.
class SampleChannel(NamedTuple):
    """One channel of a sampling run: the function that reads it (``ead``,
    ``ea``, ``eb`` or ``sb``) and the channel number."""

    function: str
    number: int

    @property
    def name(self) -> str:
        """The channel's name in a channel list, such as ``ead0``."""
        return f"{self.function}{self.number}"

    @property
    def read_request(self) -> str:
        """The session's request that reads the channel once (an output's
        state by its query)."""
        return f"sb {self.number} 2" if self.function == "sb" else f"{self.function} {self.number}"

    def value_of(self, text: bytes) -> Union[float, int, bool]:
        """The channel's value in its type, from the answer's text: volts
        (float) for ``ead``, the raw byte (int) for ``ea``, on or off (bool)
        for ``eb`` and ``sb``."""
        if self.function == "ead":
            return float(text)
        if self.function == "ea":
            return int(text)
        return int(text) == 1


SAMPLE_FUNCTIONS = {"ead": ANALOG_INPUTS, "ea": ANALOG_INPUTS,
                    "eb": DIGITAL_CHANNELS, "sb": DIGITAL_CHANNELS}
_SAMPLE_LIST_HELP = ("channels are ead0-ead7 (volts), ea0-ea7 (raw), eb0-eb15 (digital "
                     "inputs) and sb0-sb15 (digital outputs), or ranges such as ead0-3")


def _sample_item(item: str) -> list[SampleChannel]:
    name = item.lower()  # EAD0 and ead0 are the same channel
    for function in ("ead", "ea", "eb", "sb"):  # ead before ea
        if not name.startswith(function):
            continue
        numbers = name[len(function):]
        first, dash, last = numbers.partition("-")
        if not (first.isdigit() and (last.isdigit() or not dash)):
            break
        low, high = int(first), int(last) if dash else int(first)
        count = SAMPLE_FUNCTIONS[function]
        if not (low <= high < count):
            raise ValueError(f"no such channel range {item!r}: {_SAMPLE_LIST_HELP}")
        return [SampleChannel(function, number) for number in range(low, high + 1)]
    raise ValueError(f"no such channel {item!r}: {_SAMPLE_LIST_HELP}")


def sample_channels(channels: Union[str, Sequence[str]]) -> list[SampleChannel]:
    """The channels of a list such as ``"ead0-3,eb0"`` or ``["ead0", "eb0"]``."""
    items = channels.split(",") if isinstance(channels, str) else list(channels)
    if not items or any(not isinstance(item, str) for item in items):
        raise ValueError(f"give at least one channel: {_SAMPLE_LIST_HELP}")
    found: list[SampleChannel] = []
    for item in items:
        for one in _sample_item(item.strip()):
            if one in found:
                raise ValueError(f"the channel {one.name} is given twice")
            found.append(one)
    return found


def positive(value: object, what: str) -> float:
    """A positive, finite number (a rate, a duration)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"the {what} must be a number, not {value!r}")
    number = float(value)
    if not (number > 0 and math.isfinite(number)):
        raise ValueError(f"the {what} must be a positive number, not {number!r}")
    return number
