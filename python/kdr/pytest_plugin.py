"""The pytest fixtures of the module, registered when the package is installed.

``kdr_board`` is a :class:`~kdr.Board` on a fresh simulated board and
``kdr_simulation`` its :class:`~kdr.testing.Simulation` handle; the marker
``kdr_board`` passes the board file and the clock::

    @pytest.mark.kdr_board(board="ea 0 = 1.20 V", clock=0.5)
    def test_reads_input(kdr_board, kdr_simulation): ...

Where kdr or kdrsim is not installed, the tests that use them are skipped,
saying so.
"""

from __future__ import annotations

from typing import Iterator

import pytest

from .board import Board
from .errors import BoardNotFound
from .testing import Simulation, simulated_board


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "kdr_board(board=None, clock=None): the simulated board of kdr_board")


@pytest.fixture
def kdr_simulation(request: pytest.FixtureRequest) -> Iterator[Simulation]:
    """The handle on a fresh simulated board."""
    marker = request.node.get_closest_marker("kdr_board")
    settings = dict(marker.kwargs) if marker is not None else {}
    try:
        context = simulated_board(**settings)
        _, sim = context.__enter__()
    except BoardNotFound as missing:
        pytest.skip(f"no simulated board: {missing}")
    try:
        yield sim
    finally:
        context.__exit__(None, None, None)


@pytest.fixture
def kdr_board(kdr_simulation: Simulation) -> Board:
    """A Board on a fresh simulated board (see ``kdr_simulation``)."""
    return kdr_simulation.board
