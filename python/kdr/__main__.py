"""python3 -m kdr: the board from the command line, through the module.

    python3 -m kdr --version
    python3 -m kdr check                  what kdr-access check says of this user's access
    python3 -m kdr read ead0-3,eb0        one scan of the channels, name=value lines
    python3 -m kdr sample -r 100 -n 50 ead0,eb3   CSV records on standard output
"""

from __future__ import annotations

import argparse
import shutil
import signal
import subprocess
import sys
from typing import NoReturn, Optional, Sequence

from . import _checks, _program, _sampling
from ._version import __version__
from .board import Board
from .errors import BoardError, SessionEnded

PROGRAM = "python3 -m kdr"
UNITS = {"ead": "V", "ea": "byte", "eb": "on/off", "sb": "on/off"}


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="The KDR board through the kdr module.",
        epilog="Channels: ead0-ead7 (volts), ea0-ea7 (raw bytes), eb0-eb15 (digital "
               "inputs), sb0-sb15 (digital outputs), with ranges such as ead0-3.")
    parser.add_argument("--version", action="version", version=f"kdr {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.add_parser("check", help="say whether this user may reach the board, and how to "
                                      "fix it (kdr-access check)")
    read = commands.add_parser("read", help="read channels once and print name=value lines")
    read.add_argument("channels", metavar="CHANNELS", help="such as ead0-3,eb0")
    read.add_argument("--table", action="store_true", help="an aligned table with the units")
    sample = commands.add_parser("sample", help="sample channels at a rate, CSV on standard "
                                                "output (Ctrl-C ends it after its scan)")
    sample.add_argument("channels", metavar="CHANNELS", help="such as ead0-3,eb0")
    sample.add_argument("-r", "--rate", type=float, default=10.0,
                        help="scans a second (default 10)")
    length = sample.add_mutually_exclusive_group()
    length.add_argument("-n", "--count", type=int, help="this many scans")
    length.add_argument("-t", "--duration", type=float, help="for this many seconds")
    return parser


def _usage_error(parser: argparse.ArgumentParser, error: Exception) -> NoReturn:
    parser.error(str(error))


def _check() -> int:
    access = shutil.which("kdr-access")
    if access is None:
        print(f"{PROGRAM}: kdr-access is not found on PATH: install the package kdr-drivers",
              file=sys.stderr)
        return 1
    return subprocess.run([access, "check"]).returncode


def _shown(value: object) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        return f"{value:.5f}"
    return str(value)


def _read(channels: str, table: bool) -> int:
    # One scan of kdr sample: the channels at one moment, with no session.
    record = Board().scan(channels)
    rows = [(name, _shown(value), UNITS[name.rstrip("0123456789")])
            for name, value in record.values.items()]
    if not table:
        for name, value, _ in rows:
            print(f"{name}={value}")
        return 0
    widths = [max(len(row[column]) for row in rows) for column in range(2)]
    for name, value, unit in rows:
        print(f"{name:<{widths[0]}}  {value:>{widths[1]}}  {unit}")
    return 0


def _sample(arguments: argparse.Namespace) -> int:
    """kdr sample with its records on this standard output; its failure
    explained as the module explains it."""
    checked = _checks.sampling(arguments.channels, arguments.rate, arguments.count,
                               arguments.duration)
    command = [_program.find_program(None), "sample",
               *_sampling.schedule(arguments.rate, arguments.count, arguments.duration),
               "--format", "csv", ",".join(channel.name for channel in checked)]
    sys.stdout.flush()
    # A run of the module's own, which ends with this process however it ends.
    run = _sampling.Run(command, _program.environment(None), sys.stdout.buffer)
    try:
        try:
            run.process.wait()
        except KeyboardInterrupt:
            run.process.send_signal(signal.SIGINT)
            run.process.wait()
        summary = run.outcome()
    finally:
        run.close()
    if summary is not None:
        print(f"{PROGRAM}: {summary.scans} scans in {summary.seconds} s, "
              f"{summary.rate_reached} Hz reached, {summary.missed} missed", file=sys.stderr)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = _parser()
    arguments = parser.parse_args(argv)
    if arguments.command is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        if arguments.command == "check":
            return _check()
        if arguments.command == "read":
            return _read(arguments.channels, arguments.table)
        return _sample(arguments)
    except (ValueError, TypeError) as wrong:
        _usage_error(parser, wrong)
    except SessionEnded as ended:
        print(f"{PROGRAM}: {ended}", file=sys.stderr)
        return 128 - ended.status if ended.status is not None and ended.status < 0 else 1
    except BoardError as failure:
        print(f"{PROGRAM}: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
