"""Turning the failures that the kdr program reports into the module's
exceptions, with an explanation that says what to do."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Optional

from .errors import GROUP, BoardAccessError, BoardBusy, BoardError, BoardNotFound

# The fixed messages of the I/O failures, by error code; every other code
# reads "Erreur E/S N".
_IO_MESSAGES = {
    "Fichier introuvable": 2,
    "Nom de fichier incorrect": 3,
    "Trop de fichiers ouverts": 4,
    "Accès au fichier refusé": 5,
    "Lecture au-delà de la fin de fichier": 100,
    "Disque plein": 101,
    "Saisie numérique incorrecte": 106,
}
_NUMBERED_MESSAGE = re.compile(r"Erreur E/S (-?[0-9]+)\.?")
_REPORT_FIRST_LINE = re.compile(r"Exception (\S+) dans le module ")

LOCKDOWN_FILE = Path("/sys/kernel/security/lockdown")


def _lockdown_mode() -> Optional[str]:
    """The kernel's lockdown mode in force ("integrity", "confidentiality"),
    or None when there is none or it cannot be read."""
    try:
        text = LOCKDOWN_FILE.read_text()
    except OSError:
        return None
    found = re.search(r"\[(\w+)\]", text)
    if found is None or found.group(1) == "none":
        return None
    return found.group(1)


def io_code_of(message: str) -> Optional[int]:
    """The error code that an I/O failure's message stands for."""
    numbered = _NUMBERED_MESSAGE.fullmatch(message)
    if numbered:
        return int(numbered.group(1))
    return _IO_MESSAGES.get(message.rstrip("."))


def _explained(failure_class: str, code: Optional[int],
               said: str) -> tuple[type[BoardError], str]:
    """The exception class for a failure and what its message says."""
    if failure_class == "EConvertError":
        return BoardError, f"the kdr program refused a number ({said})"
    if failure_class != "EInOutError":
        return BoardError, f"the kdr program failed ({said})"
    if code == 11:
        return BoardBusy, (f"the board is busy: another program held it for 2 seconds "
                           f"({said}); no port was touched, try again")
    if code == 2:
        return BoardNotFound, (f"there is no port device /dev/port ({said}): the board "
                               f"is reached only on a PC that has one")
    if code not in (1, 13):
        return BoardError, f"a board operation failed ({said})"
    lockdown = _lockdown_mode()
    if code == 1 and lockdown is not None:
        why = f"the kernel runs in lockdown mode {lockdown!r}, which forbids /dev/port"
    elif code == 1:
        why = ("the kdr program lacks the capability CAP_SYS_RAWIO "
               "(or kernel lockdown forbids /dev/port)")
    else:
        why = "this user may not open /dev/port for reading and writing"
    return BoardAccessError, (
        f"no access to the board ({said}): {why}; run 'kdr-access check' to see what "
        f"is missing; users of the board belong to the group '{GROUP}' "
        f"(sudo adduser $USER {GROUP}, then log in again)")


def failure(failure_class: str, code: Optional[int], message: str, report: str) -> BoardError:
    """The exception for a failure of the kdr program."""
    said = f"{failure_class}: {message}" if message else failure_class
    kind, explanation = _explained(failure_class, code, said)
    return kind(explanation, failure_class=failure_class, code=code, message=message,
                report=report)


def failure_from_answer(rest: bytes, line: bytes) -> BoardError:
    """The exception for the rest of a session's answer "fail CLASS CODE MESSAGE"."""
    words = rest.split(b" ", 2)
    failure_class = words[0].decode("ascii", "replace")
    code_text = words[1] if len(words) > 1 else b"-"
    message = words[2].decode("utf-8", "replace") if len(words) > 2 else ""
    code = int(code_text) if code_text.lstrip(b"-").isdigit() else None
    return failure(failure_class, code, message, line.decode("utf-8", "replace"))


def parse_report(text: str) -> tuple[Optional[str], str]:
    """The class and the message of a failure report on standard error, or
    (None, "") when the text holds none."""
    lines = text.split("\n")
    for index, line in enumerate(lines):
        found = _REPORT_FIRST_LINE.match(line)
        if found:
            message = lines[index + 1] if index + 1 < len(lines) else ""
            return found.group(1), message
    return None, ""


def failure_from_report(text: str, what: str) -> BoardError:
    """The exception for a run of the kdr program that ended with status 1;
    what says which run it was."""
    failure_class, message = parse_report(text)
    if failure_class is None:
        said = text.strip() or "no message"
        return BoardError(f"{what} failed: {said}", report=text)
    code = io_code_of(message) if failure_class == "EInOutError" else None
    return failure(failure_class, code, message, text)
