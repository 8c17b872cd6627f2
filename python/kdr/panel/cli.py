"""kdr-panel: the board's test panel in the browser."""

from __future__ import annotations

import argparse
import ipaddress
import signal
import sys
import threading
import webbrowser
from types import FrameType
from typing import Optional, Sequence

from .._version import __version__
from ..board import Board
from ..errors import BoardBusy, BoardError
from .security import is_loopback, new_guard
from .server import PanelServer
from .worker import RATE_MAX, RATE_MIN, check_rate

EXIT_USAGE = 2


class _Stop(Exception):
    """SIGTERM, ended as Ctrl-C is."""


def _arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="kdr-panel",
        description="Shows the KDR board's inputs and switches its outputs in a web "
                    "browser, through one kdr session.  The first line printed is the "
                    "address to open, with its token.")
    parser.add_argument("--port", type=int, default=0,
                        help="the port to listen on (default: a free one)")
    parser.add_argument("--listen", default="127.0.0.1", metavar="ADDRESS",
                        help="the address to listen on (default 127.0.0.1); one that is "
                             "not loopback needs --allow-remote")
    parser.add_argument("--allow-remote", action="store_true",
                        help="allow a --listen address that other machines reach")
    parser.add_argument("--read-only", action="store_true",
                        help="show the inputs and outputs, refuse every change of an output")
    parser.add_argument("--rate", type=float, default=10.0, metavar="HZ",
                        help=f"live updates a second at the start ({RATE_MIN:g} to "
                             f"{RATE_MAX:g}; default 10); the page changes it")
    parser.add_argument("--open", action="store_true",
                        help="open the address in the user's web browser")
    parser.add_argument("--kdr", metavar="PROGRAM",
                        help="the kdr program (default: kdr on PATH)")
    parser.add_argument("--version", action="version", version=f"kdr-panel {__version__}")
    arguments = parser.parse_args(argv)
    try:
        address = ipaddress.ip_address(arguments.listen)
    except ValueError:
        parser.error(f"--listen {arguments.listen}: give an IP address such as 127.0.0.1")
    if address.is_unspecified:
        parser.error(f"--listen {arguments.listen}: give the address of one interface, "
                     f"so that the page's address names it")
    if not is_loopback(arguments.listen) and not arguments.allow_remote:
        parser.error(f"--listen {arguments.listen} is reached from other machines: add "
                     f"--allow-remote if anyone who holds the token may drive the outputs")
    if not 0 <= arguments.port <= 65535:
        parser.error(f"--port {arguments.port}: a port is 0 to 65535")
    try:
        check_rate(arguments.rate)
    except ValueError as wrong:
        parser.error(f"--rate: {wrong}")
    return arguments


def _on_terminate(number: int, frame: Optional[FrameType]) -> None:
    raise _Stop()


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = _arguments(argv)
    board = Board(arguments.kdr)
    try:
        return _serve(arguments, board)
    except (KeyboardInterrupt, _Stop):
        return 0
    finally:
        board.close()


def _serve(arguments: argparse.Namespace, board: Board) -> int:
    signal.signal(signal.SIGTERM, _on_terminate)
    title = detail = None
    try:
        # The kdr program is there and may reach the board.
        title, detail = board.title(), board.detail()
    except BoardBusy:
        pass  # held by another program: the scans read them later
    except BoardError as failure:
        print(f"kdr-panel: {failure}", file=sys.stderr)
        return 1
    try:
        server = PanelServer((arguments.listen, arguments.port),
                             lambda port: new_guard(arguments.listen, port, arguments.read_only),
                             board, arguments.rate)
    except OSError as error:
        print(f"kdr-panel: cannot listen on {arguments.listen} port {arguments.port}: "
              f"{error.strerror}", file=sys.stderr)
        return 1
    url = f"http://{server.guard.host}/?token={server.guard.token}"
    print(url, flush=True)
    if not is_loopback(arguments.listen):
        print(f"kdr-panel: warning: listening on {arguments.listen}, which other machines "
              f"reach: anyone who holds the token can drive the board's outputs, and the "
              f"connection is not encrypted", file=sys.stderr, flush=True)
    print("kdr-panel: open the address above in a web browser; Ctrl-C ends the panel",
          file=sys.stderr, flush=True)
    if arguments.open:
        threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()
    server.worker.title, server.worker.detail = title, detail
    server.worker.start()
    try:
        server.serve_forever(poll_interval=0.25)
    finally:
        server.broadcast.close()
        server.server_close()
        server.worker.stop()
    return 0
