"""The pytest fixtures of the module, registered when the package is installed.

``kdr_board`` is a :class:`~kdr.Board` on a fresh simulated board and
``kdr_simulation`` its :class:`~kdr.testing.Simulation` handle; the marker
``kdr_board`` passes the board file and the clock, by name or in that order::

    @pytest.mark.kdr_board("ea 0 = 1.20 V", clock=0.5)
    def test_reads_input(kdr_board, kdr_simulation): ...

Where kdr or kdrsim is not installed, the tests that use them are skipped,
saying so; with ``--kdr-require`` (or ``kdr_require = true`` in the ini
file), as a CI run wants, they fail instead.
"""

from __future__ import annotations

import inspect
from typing import Iterator

import pytest

from .board import Board
from .errors import BoardNotFound
from .testing import Simulation, simulated_board

_REQUIRE = "kdr_require"
_MARKER = "kdr_board(board=None, clock=None): the simulated board of kdr_board"


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("kdr", "the simulated KDR board")
    group.addoption("--kdr-require", action="store_true", dest=_REQUIRE, default=None,
                    help="fail the tests that use kdr_board where kdr or kdrsim is "
                         "missing, instead of skipping them")
    parser.addini(_REQUIRE, type="bool", default=False,
                  help="as --kdr-require: a missing kdr or kdrsim fails the tests")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", _MARKER)


def _required(config: pytest.Config) -> bool:
    given = config.getoption(_REQUIRE)
    return bool(given) if given is not None else bool(config.getini(_REQUIRE))


def _marker_settings(request: pytest.FixtureRequest) -> inspect.BoundArguments:
    marker = request.node.get_closest_marker("kdr_board")
    args, kwargs = (marker.args, dict(marker.kwargs)) if marker is not None else ((), {})
    try:
        # The simulator's programs are found as the module finds them, not named here.
        return inspect.signature(_marker_form).bind(*args, **kwargs)
    except TypeError as wrong:
        refused = str(wrong)
    pytest.fail(f"@pytest.mark.kdr_board takes (board=None, clock=None): {refused}",
                pytrace=False)


def _marker_form(board: object = None, clock: object = None) -> None:
    """The arguments that the marker takes (for binding them only)."""


@pytest.fixture
def kdr_simulation(request: pytest.FixtureRequest) -> Iterator[Simulation]:
    """The handle on a fresh simulated board."""
    settings = _marker_settings(request).arguments
    context = simulated_board(**settings)
    try:
        _, sim = context.__enter__()
    except BoardNotFound as missing:
        absent = str(missing)
    else:
        absent = ""
    if absent and not _required(request.config):
        pytest.skip(f"no simulated board: {absent}")
    if absent:
        pytest.fail(f"no simulated board (--kdr-require): {absent}", pytrace=False)
    try:
        yield sim
    finally:
        context.__exit__(None, None, None)


@pytest.fixture
def kdr_board(kdr_simulation: Simulation) -> Board:
    """A Board on a fresh simulated board (see ``kdr_simulation``)."""
    return kdr_simulation.board
