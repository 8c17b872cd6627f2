"""Finding and starting the kdr program, and what a forked child must leave
alone of the programs its parent started."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import weakref
from typing import IO, Mapping, Optional, Protocol, Sequence, Union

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


class Inherited(Protocol):
    """A holder of a started program's pipes, which a child after fork must
    let go of without touching the program."""

    def after_fork_in_child(self) -> None: ...


_HOLDERS: "weakref.WeakSet[Inherited]" = weakref.WeakSet()
# The parent's processes as a child inherited them: kept, so that no Popen
# finaliser in the child ever polls or warns about a process not its own.
_PARENTS_PROCESSES: list["subprocess.Popen[bytes]"] = []


def let_go_after_fork(holder: Inherited) -> None:
    """Makes a forked child call ``holder.after_fork_in_child()`` as it starts."""
    _HOLDERS.add(holder)


def leave_to_parent(process: "subprocess.Popen[bytes]") -> None:
    """In a forked child: the parent's process is never waited for or ended here."""
    _PARENTS_PROCESSES.append(process)


def close_quietly(descriptor: int) -> None:
    try:
        os.close(descriptor)
    except OSError:
        pass


def _after_fork_in_child() -> None:
    for holder in list(_HOLDERS):
        holder.after_fork_in_child()


os.register_at_fork(after_in_child=_after_fork_in_child)
