"""The pytest fixtures as a caller's suite meets them: the marker's arguments,
and a missing simulator skipped, or failed when required."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from support import need_program

pytest_plugins = ["pytester"]

CALLER_TESTS = """
import pytest

@pytest.mark.kdr_board("ea 0 = 200", 0.5)
def test_positional(kdr_board, kdr_simulation):
    assert kdr_board.read_analog_raw(0) == 200
    assert kdr_simulation.clock == 0.5

@pytest.mark.kdr_board(board="eb 3 = on", clock=1.0)
def test_by_name(kdr_board, kdr_simulation):
    assert kdr_board.read_digital(3) and kdr_simulation.clock == 1.0

@pytest.mark.kdr_board("eb 1 = on")
def test_board_alone(kdr_board):
    assert kdr_board.read_digital(1)

@pytest.mark.kdr_board(boards="eb 3 = on")
def test_unknown_name(kdr_board):
    pass

@pytest.mark.kdr_board("eb 3 = on", 1.0, "more")
def test_too_many(kdr_board):
    pass

@pytest.mark.kdr_board("eb 3 = on", board="eb 4 = on")
def test_given_twice(kdr_board):
    pass
"""


def _run(pytester: pytest.Pytester, *options: str) -> pytest.RunResult:
    # A process of its own, so that PATH as each test sets it is what the fixture sees.
    return pytester.runpytest_subprocess("-p", "no:kdr", "-p", "kdr.pytest_plugin",
                                         "-p", "no:cacheprovider",
                                         *options)


@pytest.fixture
def caller(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> pytest.Pytester:
    source = Path(__file__).resolve().parents[1]
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
        filter(None, [str(source), os.environ.get("PYTHONPATH")])))
    monkeypatch.setenv("PYTHONDONTWRITEBYTECODE", "1")
    return pytester


def test_marker_takes_its_board_by_position_and_refuses_others(caller: pytest.Pytester) -> None:
    need_program("kdr")
    need_program("kdrsim")
    caller.makepyfile(test_caller=CALLER_TESTS)
    result = _run(caller, "-rA")
    result.assert_outcomes(passed=3, errors=3)
    result.stdout.fnmatch_lines([
        "*ERROR at setup of test_unknown_name*",
        "@pytest.mark.kdr_board takes (board=None, clock=None): *unexpected keyword "
        "argument 'boards'",
        "*ERROR at setup of test_too_many*",
        "@pytest.mark.kdr_board takes (board=None, clock=None): too many positional arguments",
        "*ERROR at setup of test_given_twice*",
        "@pytest.mark.kdr_board takes (board=None, clock=None): multiple values for argument "
        "'board'"])


MISSING_TESTS = """
def test_needs_the_board(kdr_board):
    assert kdr_board.title() == "KDR"
"""


@pytest.mark.parametrize("how, outcome", [
    ([], "skipped"),
    (["--kdr-require"], "errors"),
    (["-o", "kdr_require=true"], "errors"),
    (["-o", "kdr_require=false"], "skipped"),
    (["--kdr-require", "-o", "kdr_require=false"], "errors"),
], ids=["default", "option", "ini", "ini off", "option over ini"])
def test_missing_simulator_skips_or_fails_when_required(caller: pytest.Pytester,
                                                        monkeypatch: pytest.MonkeyPatch,
                                                        tmp_path: Path, how: list[str],
                                                        outcome: str) -> None:
    # PATH holds kdr but no kdrsim.
    only = tmp_path / "only-kdr"
    only.mkdir()
    (only / "kdr").symlink_to(need_program("kdr"))
    # Nothing else: a kdrsim installed in the system's folders would be found there.
    monkeypatch.setenv("PATH", str(only))
    caller.makepyfile(test_missing=MISSING_TESTS)
    result = _run(caller, "-rA", *how)
    result.assert_outcomes(**{outcome: 1})
    said = "no simulated board (--kdr-require)" if outcome == "errors" else "no simulated board"
    result.stdout.fnmatch_lines([f"*{said}*kdrsim*not found*"])


def test_ini_file_setting_is_read(caller: pytest.Pytester, monkeypatch: pytest.MonkeyPatch,
                                  tmp_path: Path) -> None:
    monkeypatch.setenv("PATH", "/nowhere")
    caller.makeini("[pytest]\nkdr_require = true\n")
    caller.makepyfile(test_missing=MISSING_TESTS)
    result = _run(caller)
    result.assert_outcomes(errors=1)
