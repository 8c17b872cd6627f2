"""The KDR data-acquisition board for Python programs.

    import kdr
    with kdr.Board() as board:
        print(board.read_analog(0), "V")
        board.write_digital(3, True)

Every board access goes through the ``kdr`` program (one ``kdr session`` per
:class:`Board`); this process holds no right on the port device.
:mod:`kdr.aio` has the same calls for asyncio programs, and
:mod:`kdr.testing` runs a caller's tests against the simulated board.
"""

from ._arrays import SampleBlock
from ._sampling import SampleRecord, SampleSummary, Sampling, SamplingInterrupted
from ._version import __version__
from .board import Board
from .errors import BoardAccessError, BoardBusy, BoardError, BoardNotFound, SessionEnded

__all__ = [
    "Board",
    "BoardAccessError",
    "BoardBusy",
    "BoardError",
    "BoardNotFound",
    "SampleBlock",
    "SampleRecord",
    "SampleSummary",
    "Sampling",
    "SamplingInterrupted",
    "SessionEnded",
    "__version__",
]
