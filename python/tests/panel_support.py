"""kdr-panel run as its users run it, on a simulated board: the program in a
process of its own under kdrsim, reached over HTTP."""

from __future__ import annotations

import http.client
import json
import os
import select
import signal
import subprocess
import sys
import time
from contextlib import contextmanager
from typing import Callable, Iterator, Optional
from urllib.parse import urlsplit

import pytest

from conftest import SOURCE
from kdr.testing import Simulation, simulated_board
from support import need_program

BOARD = "ea 0 = 1.20 V\nea 5 = 0.50 V\neb 3 = on\nsb 7 = on\n"


class Panel:
    """A running kdr-panel: its address, token and cookie."""

    def __init__(self, process: "subprocess.Popen[bytes]", url: str) -> None:
        self.process = process
        self.url = url
        place = urlsplit(url)
        self.host = place.netloc
        self.port = place.port or 80
        self.token = place.query.split("token=", 1)[1]
        self.origin = f"http://{self.host}"
        self.cookie = f"kdr-panel-{self.port}={self.token}"

    def request(self, method: str, path: str, body: Optional[bytes] = None,
                headers: Optional[dict[str, str]] = None,
                timeout: float = 20.0) -> tuple[int, dict[str, str], bytes]:
        """The status, headers and body of one request; the headers given
        replace the page's own (Host, Cookie, Origin, Content-Type)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            sent = {"Host": self.host, "Cookie": self.cookie}
            if method == "POST":
                sent.update({"Origin": self.origin, "Content-Type": "application/json"})
            sent.update(headers or {})
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for name, value in sent.items():
                if value is not None:
                    connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            answer = connection.getresponse()
            headers = dict(answer.getheaders())
            if headers.get("Content-Type") == "text/event-stream":
                return answer.status, headers, b""  # an endless stream
            return answer.status, headers, answer.read()
        finally:
            connection.close()

    def change(self, payload: dict[str, object]) -> tuple[int, dict[str, object]]:
        status, _, body = self.request("POST", "/api/output", json.dumps(payload).encode())
        return status, json.loads(body)

    def stop(self) -> tuple[int, str]:
        """Ends the panel as Ctrl-C does; its status and standard error."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            _, errors = self.process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, errors = self.process.communicate()
        return self.process.returncode, errors.decode("utf-8", "replace")


def panel_command(sim: Simulation, *options: str) -> list[str]:
    return [*sim.launcher("panel"), sys.executable, "-m", "kdr.panel", "--kdr", sim.kdr,
            *options]


def panel_environment() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(SOURCE / "python"), env.get("PYTHONPATH", "")])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


@contextmanager
def running_panel(sim: Simulation, *options: str) -> Iterator[Panel]:
    """kdr-panel on the simulated board, until the block ends, when it must
    end cleanly on SIGINT."""
    process = subprocess.Popen(panel_command(sim, *options), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=panel_environment())
    assert process.stdout is not None
    ready, _, _ = select.select([process.stdout], [], [], 20)
    line = process.stdout.readline().decode() if ready else ""
    if not line.startswith("http://127.0.0.1:"):
        process.kill()
        _, errors = process.communicate()
        raise AssertionError(f"kdr-panel printed {line!r}, stderr {errors!r}")
    panel = Panel(process, line.strip())
    try:
        yield panel
    finally:
        status, errors = panel.stop()
    assert status == 0 and "Traceback" not in errors, errors


@contextmanager
def panel_board(board: str = BOARD) -> Iterator[Simulation]:
    """A live simulated board (skipped where kdr or kdrsim is not built)."""
    need_program("kdr")
    need_program("kdrsim")
    with simulated_board(board=board) as (_, sim):
        yield sim


def wait_until(condition: Callable[[], object], timeout: float, what: str) -> None:
    """Waits until condition() is true, or fails saying what was awaited."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            pytest.fail(f"after {timeout} s: {what}")
        time.sleep(0.02)


def set_board(sim: Simulation, *lines: str) -> None:
    """kdrsim --set on the live board, as a user would type it."""
    subprocess.run([sim.kdrsim, "--set", str(sim.state_file), *lines], check=True)
