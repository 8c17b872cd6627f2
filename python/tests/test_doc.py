"""The Python guide as a reader uses it: each python block runs as it stands
against a simulated board, each signature it shows is the real one, and the
wheel's build commands work from the source root and leave nothing behind."""

from __future__ import annotations

import inspect
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any, Iterator, Optional

import pytest

import kdr
import kdr.testing
from conftest import SOURCE
from support import need_program

GUIDE = SOURCE / "doc" / "python.md"
README = SOURCE / "python" / "README.md"
SYSTEM_PYTHON = "/usr/bin/python3"
NOT_RUN = "# not run: "
BY_PYTEST = "# run by pytest"


def blocks(path: Path, language: str) -> Iterator[tuple[int, str]]:
    """The fenced blocks of a language in a Markdown file, with their first line's number."""
    lines = path.read_text(encoding="utf-8").splitlines()
    start: Optional[int] = None
    for number, line in enumerate(lines, 1):
        if start is None and line.strip() == f"```{language}":
            start = number
        elif start is not None and line.strip() == "```":
            yield start, "\n".join(lines[start:number - 1]) + "\n"
            start = None


EXAMPLES = list(blocks(GUIDE, "python"))


@pytest.fixture
def kdr_on_board(tmp_path: Path) -> dict[str, str]:
    """The environment of a program whose kdr runs on a fresh simulated board
    (and as itself where it already runs under kdrsim, as kdr.testing runs it)."""
    real, kdrsim = need_program("kdr"), need_program("kdrsim")
    folder = tmp_path / "bin"
    folder.mkdir()
    wrapper = folder / "kdr"
    wrapper.write_text(f"#!/bin/sh\n[ -z \"$KDRSIM_STATE\" ] || exec '{real}' \"$@\"\n"
                       f"exec '{kdrsim}' --state '{tmp_path}/state.bin' -- '{real}' \"$@\"\n")
    wrapper.chmod(0o755)
    (folder / "kdrsim").symlink_to(kdrsim)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KDRSIM_")}
    return {**env, "PATH": f"{folder}{os.pathsep}{env['PATH']}",
            "PYTHONPATH": str(SOURCE / "python"), "PYTHONDONTWRITEBYTECODE": "1"}


@pytest.mark.parametrize("code", [code for _, code in EXAMPLES],
                         ids=[f"line {line}" for line, _ in EXAMPLES])
def test_guide_example_runs(code: str, kdr_on_board: dict[str, str], tmp_path: Path) -> None:
    if code.startswith(NOT_RUN):
        pytest.skip(f"the guide's example says it is not run: {code.splitlines()[0][len(NOT_RUN):]}")
    work = tmp_path / "work"
    work.mkdir()
    if code.startswith(BY_PYTEST):
        (work / "test_example.py").write_text(code)
        command = [sys.executable, "-m", "pytest", "-p", "no:kdr", "-p", "kdr.pytest_plugin",
                   "-p", "no:cacheprovider", "-q", "--kdr-require", "test_example.py"]
    else:
        (work / "example.py").write_text(code)
        command = [sys.executable, "example.py"]
    done = subprocess.run(command, cwd=work, env=kdr_on_board, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


# ---- the signatures shown ----------------------------------------------------

# A code span that shows a signature: a name, then parameters that are names,
# name=default, *, or ... (a call with values, `read_analog(0)`, is an example).
_SPAN = re.compile(r"`([A-Za-z_][\w.]*)\(([^`]*)\)`")
_PARAMETER = re.compile(r"\*{0,2}[A-Za-z_]\w*(=.+)?|\*|\.\.\.")
# What a name in the guide stands for: the object a reader's variable names.
_VARIABLES = {"board": ["kdr.Board", "kdr.aio.Board"], "sim": ["kdr.testing.Simulation"],
              "records": ["kdr.Sampling"]}
_UNQUALIFIED = ["kdr.Board", "kdr.testing.Simulation", "kdr", "kdr.testing"]
# The marker's arguments, as the fixture binds them.
_NAMED = {"kdr_board": "kdr.pytest_plugin._marker_form"}


def _spans(text: str) -> Iterator[tuple[str, list[str]]]:
    flat = re.sub(r"\s*\n\s*", " ", text)
    for found in _SPAN.finditer(flat):
        name, listed = found.group(1), found.group(2).strip()
        parameters = [p.strip() for p in listed.split(",")] if listed else []
        if all(_PARAMETER.fullmatch(p) for p in parameters) and parameters != ["..."]:
            yield name, parameters


def _resolve(path: str) -> Optional[Any]:
    module_name, _, rest = path.partition(".")
    try:
        target: Any = __import__(module_name)
        for part in rest.split(".") if rest else []:
            try:
                target = getattr(target, part)
            except AttributeError:
                __import__(f"{target.__name__}.{part}")
                target = getattr(target, part)
    except (ImportError, AttributeError):
        return None
    return target


def _candidates(name: str) -> list[Any]:
    first, _, rest = name.partition(".")
    if name in _NAMED:
        places = [_NAMED[name]]
    elif first == "kdr" or (rest and first not in _VARIABLES and _resolve(first) is not None):
        places = [name]  # kdr.testing.simulated_board, time.monotonic
    elif first in _VARIABLES and rest:
        places = [f"{owner}.{rest}" for owner in _VARIABLES[first]]
    else:
        places = [f"{owner}.{name}" for owner in _UNQUALIFIED]
    return [found for found in map(_resolve, places) if callable(found)]


def _shown(target: Any) -> list[str]:
    """The parameters as the guide writes them: name, name=default, *."""
    signature = inspect.signature(target)
    shown: list[str] = []
    for parameter in signature.parameters.values():
        if parameter.name in ("self", "cls"):
            continue
        if parameter.kind is parameter.KEYWORD_ONLY and "*" not in shown and not any(
                s.startswith("*") for s in shown):
            shown.append("*")
        prefix = {parameter.VAR_POSITIONAL: "*", parameter.VAR_KEYWORD: "**"}.get(
            parameter.kind, "")
        default = "" if parameter.default is parameter.empty else f"={parameter.default!r}"
        shown.append(prefix + parameter.name + default.replace("'", '"'))
    return shown


def _agrees(written: list[str], real: list[str]) -> bool:
    """The written parameters are the real ones; a final ... stands for the rest."""
    if written and written[-1] == "...":
        return written[:-1] == real[:len(written) - 1]
    return [p.replace("'", '"') for p in written] == real


def test_signatures_shown_are_the_real_ones() -> None:
    wrong = []
    seen = 0
    for name, written in _spans(GUIDE.read_text(encoding="utf-8")):
        targets = _candidates(name)
        if not targets:
            wrong.append(f"{name}({', '.join(written)}): no such call")
            continue
        try:
            real_ones = [_shown(target) for target in targets]
        except ValueError:  # a built-in without a signature to read: time.monotonic()
            continue
        seen += 1
        if not any(_agrees(written, real) for real in real_ones):
            real = " or ".join(f"({', '.join(_shown(t))})" for t in targets)
            wrong.append(f"{name}({', '.join(written)}): the real one is {name}{real}")
    assert not wrong, "\n".join(wrong)
    assert seen >= 10  # the guide's signatures were found at all


def test_signature_check_sees_a_wrong_one() -> None:
    spans = dict(_spans("`board.sample(channels, rate=10.0)` and "
                        "`kdr.testing.simulated_board(board=None, clock=None, *, kdr=None, "
                        "kdrsim=None)` and `read_analog(0)`"))
    assert set(spans) == {"board.sample", "kdr.testing.simulated_board"}
    samples = _candidates("board.sample")  # kdr.Board's and kdr.aio.Board's
    assert samples and not any(_agrees(spans["board.sample"], _shown(s)) for s in samples)
    (made,) = _candidates("kdr.testing.simulated_board")
    assert _agrees(spans["kdr.testing.simulated_board"], _shown(made))


# ---- the wheel's build commands ----------------------------------------------

def _build_commands(path: Path) -> list[str]:
    found = [code for _, code in blocks(path, "sh") if "python3 -m build" in code]
    assert found, f"{path.name} shows no build commands"
    return [line for code in found for line in code.splitlines()
            if line.strip() and not line.lstrip().startswith("#")]


@pytest.mark.parametrize("shown_in", [GUIDE, README], ids=["guide", "readme"])
def test_build_commands_work_and_leave_nothing(shown_in: Path, tmp_path: Path) -> None:
    if not os.path.exists(SYSTEM_PYTHON):
        pytest.skip(f"{SYSTEM_PYTHON} is not installed")
    probe = "import build, setuptools, wheel, venv, ensurepip"
    if subprocess.run([SYSTEM_PYTHON, "-c", probe], capture_output=True).returncode != 0:
        pytest.skip("Python's build tools are missing: apt-get install python3-build "
                    "python3-setuptools python3-wheel python3-venv")
    if shutil.which("git") is None:
        pytest.skip("git is not installed: nothing to compare the tree with")
    # A checkout of another user (root's, read by a test user) is still read.
    listed = subprocess.run(["git", "-c", "safe.directory=*", "-C", str(SOURCE), "ls-files",
                             "--cached", "--others", "--exclude-standard", "python", ".gitignore"],
                            capture_output=True, text=True)
    if listed.returncode != 0:
        pytest.skip("the sources are not a git checkout: nothing to compare the tree with")
    tree = tmp_path / "tree"
    for name in listed.stdout.splitlines():
        if (SOURCE / name).exists():  # as the working tree has it, changes included
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(SOURCE / name, tree / name)
    quiet = {"GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1"}
    env = {**os.environ, **quiet, "HOME": str(tmp_path / "home"),
           "PATH": f"/usr/bin:/bin:{os.environ['PATH']}"}
    env.pop("PYTHONPATH", None)
    for step in (["init", "-q"], ["add", "-A"],
                 ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "tree"]):
        subprocess.run(["git", *step], cwd=tree, env=env, check=True, capture_output=True)
    for command in _build_commands(shown_in):
        done = subprocess.run(["bash", "-ec", command], cwd=tree, env=env, capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, f"{command}\n{done.stdout}{done.stderr}"
    assert list((tree / "python" / "dist").glob(f"kdr-{kdr.__version__}-*.whl"))
    left = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"], cwd=tree,
                          env=env, capture_output=True, text=True, check=True)
    assert left.stdout == ""
