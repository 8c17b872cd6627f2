"""The exceptions of the module: one base, :class:`BoardError`, and one class
for each failure a caller handles on its own."""

from __future__ import annotations

from typing import Optional

GROUP = "kdr"


class BoardError(Exception):
    """A board operation failed.

    ``failure_class`` is the class of the failure as the ``kdr`` program named
    it (``EInOutError``, ``EConvertError``, ``EControlC``...), or None when the
    failure was seen by the module itself (a program that cannot be started,
    a session that ended).  ``message`` is the failure's own message
    (``Erreur E/S 13.``), ``code`` the error code of an I/O failure (11, 13,
    1, 2...) or None, and ``report`` the original text: the session's answer
    line or the report the program wrote on standard error.  ``str()`` of the
    exception says what happened and what to do; it is never empty.
    """

    def __init__(self, explanation: str, *, failure_class: Optional[str] = None,
                 message: str = "", code: Optional[int] = None, report: str = "") -> None:
        self.explanation = explanation or "the board operation failed"
        self.failure_class = failure_class
        self.message = message
        self.code = code
        self.report = report
        super().__init__(self.explanation)

    def __str__(self) -> str:
        return self.explanation


class BoardBusy(BoardError):
    """Another program held the board for 2 seconds (``Erreur E/S 11``).

    No port was touched, so the operation can simply be tried again."""


class BoardAccessError(BoardError):
    """The port device may not be opened: no permission (code 13), no
    capability or kernel lockdown (code 1).  The message names
    ``kdr-access check``, which says what is missing and how to fix it."""


class BoardNotFound(BoardError):
    """There is no port device ``/dev/port`` (code 2), or the ``kdr`` program
    cannot be found or started."""


class SessionEnded(BoardError):
    """The ``kdr session`` process ended while it owed an answer (killed by a
    signal, for example).

    The request may or may not have reached the board.  ``status`` is the
    session's exit status, negative for the signal that ended it.  The next
    call on the Board starts a new session."""

    def __init__(self, explanation: str, *, status: Optional[int] = None,
                 failure_class: Optional[str] = None, message: str = "",
                 report: str = "") -> None:
        super().__init__(explanation, failure_class=failure_class, message=message,
                         report=report)
        self.status = status
