"""Finding and starting the kdr program."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from typing import IO, Mapping, Optional, Sequence, Union

from .errors import BoardNotFound

ProgramPath = Union[str, "os.PathLike[str]"]


def find_program(program: Optional[ProgramPath]) -> str:
    """The path of the kdr program: the one given, or kdr on PATH."""
    name = "kdr" if program is None else os.fspath(program)
    found = shutil.which(name) if os.sep not in name else (name if os.path.isfile(name) else None)
    if found is None:
        where = "on PATH" if os.sep not in name else "there"
        raise BoardNotFound(
            f"the kdr program {name!r} is not found {where}: install the package "
            f"kdr-drivers, or give its path (Board(program=...))",
            report=f"{name}: not found")
    return os.path.abspath(found)


def environment(base: Optional[Mapping[str, str]]) -> dict[str, str]:
    """The program's environment: the caller's, with a UTF-8 character set so
    that the accented letters of failure messages arrive decodable.  Numbers
    cross the session with a full stop whatever the locale."""
    env = dict(os.environ if base is None else base)
    env["LC_ALL"] = "C.UTF-8"
    return env


def start(command: Sequence[str], env: Mapping[str, str], *, stdin: int,
          stdout: Union[int, IO[bytes]]) -> tuple["subprocess.Popen[bytes]", IO[bytes]]:
    """Starts the command in a session of its own (so that the terminal's
    Ctrl-C reaches the caller, which then ends the program in order), with
    its standard error in an unnamed file.  Returns the process and that file."""
    errors = tempfile.TemporaryFile()
    try:
        process = subprocess.Popen(list(command), stdin=stdin, stdout=stdout, stderr=errors,
                                   env=dict(env), start_new_session=True, close_fds=True)
    except OSError as error:
        errors.close()
        raise BoardNotFound(f"the kdr program could not be started: {command[0]}: "
                            f"{error.strerror}", report=str(error)) from error
    return process, errors


def read_errors(errors: IO[bytes]) -> str:
    """What a program wrote on standard error."""
    errors.seek(0)
    return errors.read().decode("utf-8", "replace")
