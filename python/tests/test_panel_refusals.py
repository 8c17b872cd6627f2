"""kdr-panel refuses every request that lacks the token, comes through
another name, from another site or in another form, and touches nothing."""

from __future__ import annotations

import json
import re
import socket
import subprocess
import time
from typing import Iterator, Optional

import pytest

from kdr.testing import Simulation
from panel_support import Panel, panel_board, panel_command, panel_environment, running_panel

SWITCH_ON = json.dumps({"channel": "sb3", "on": True}).encode()


@pytest.fixture(scope="module")
def board() -> Iterator[Simulation]:
    with panel_board() as sim:
        yield sim


@pytest.fixture(scope="module")
def panel(board: Simulation) -> Iterator[Panel]:
    with running_panel(board) as running:
        yield running


# (what, method, path, body, headers replacing the page's own, status)
REFUSED = [
    ("no token", "GET", "/api/state", None, {"Cookie": None}, 403),
    ("no token, live updates", "GET", "/api/events", None, {"Cookie": None}, 403),
    ("no token, the page", "GET", "/", None, {"Cookie": None}, 403),
    ("no token, a change", "POST", "/api/output", SWITCH_ON, {"Cookie": None}, 403),
    ("a wrong token", "POST", "/api/output", SWITCH_ON, {"Cookie": "COOKIE=x"}, 403),
    ("a wrong token in the address", "GET", "/?token=x", None, {"Cookie": None}, 403),
    ("a wrong Host", "POST", "/api/output", SWITCH_ON, {"Host": "evil.example:PORT"}, 403),
    ("a wrong Host, live updates", "GET", "/api/events", None, {"Host": "evil.example"}, 403),
    ("a foreign Origin", "POST", "/api/output", SWITCH_ON,
     {"Origin": "http://evil.example"}, 403),
    ("no Origin", "POST", "/api/output", SWITCH_ON, {"Origin": None}, 403),
    ("a form-encoded body", "POST", "/api/output", b"channel=sb3&on=true",
     {"Content-Type": "application/x-www-form-urlencoded"}, 415),
    ("a plain-text body", "POST", "/api/output", SWITCH_ON, {"Content-Type": "text/plain"}, 415),
    ("an oversized body", "POST", "/api/output",
     json.dumps({"channel": "sb3", "on": True, "pad": "x" * 5000}).encode(), {}, 413),
    ("oversized headers", "POST", "/api/output", SWITCH_ON, {"X-Pad": "x" * 9000}, 431),
    ("a body that is not JSON", "POST", "/api/output", b"{sb3", {}, 400),
    ("another method", "PUT", "/api/output", SWITCH_ON, {}, 405),
    ("a folder", "GET", "/page/", None, {}, 404),
    ("a path out of the page", "GET", "/../worker.py", None, {}, 404),
]


def _quiet_after(sim: Simulation, seconds: float = 0.4) -> list[str]:
    time.sleep(seconds)
    return [record.text for record in sim.trace()]


@pytest.mark.parametrize("what, method, path, body, headers, status", REFUSED,
                         ids=[case[0] for case in REFUSED])
def test_refused_and_nothing_touched(board: Simulation, panel: Panel, what: str, method: str,
                                     path: str, body: Optional[bytes],
                                     headers: dict[str, Optional[str]], status: int) -> None:
    headers = {name: None if value is None else
               value.replace("PORT", str(panel.port)).replace("COOKIE", f"kdr-panel-{panel.port}")
               for name, value in headers.items()}
    board.clear_trace()
    got, answer_headers, _ = panel.request(method, path, body, headers)  # type: ignore[arg-type]
    assert got == status, what
    assert "Set-Cookie" not in answer_headers
    assert _quiet_after(board) == [], f"{what}: the board was touched"
    assert board.digital_output(3) is False


def test_the_same_change_with_the_token_reaches_the_board(board: Simulation,
                                                         panel: Panel) -> None:
    board.clear_trace()
    status, said = panel.change({"channel": "sb3", "on": True})
    assert (status, said) == (200, {"channel": "sb3", "on": True})
    assert any(re.fullmatch(r"write 0x303 0x[0-9a-f]+", line) for line in _quiet_after(board))
    assert board.digital_output(3) is True
    panel.change({"channel": "sb3", "on": False})


def test_the_token_goes_into_a_strict_cookie_and_out_of_the_address(panel: Panel) -> None:
    status, headers, _ = panel.request("GET", f"/?token={panel.token}", headers={"Cookie": None})
    assert status == 303 and headers["Location"] == "/"
    cookie = headers["Set-Cookie"]
    assert cookie.startswith(f"{panel.cookie};")
    assert {"HttpOnly", "SameSite=Strict"} <= {part.strip() for part in cookie.split(";")}
    status, headers, page = panel.request("GET", "/")
    assert status == 200
    policy = headers["Content-Security-Policy"]
    assert "script-src 'self'" in policy and "default-src 'none'" in policy
    assert b"<script>" not in page and b"http" not in page.replace(b"http-equiv", b"")


def test_read_only_shows_and_refuses_every_change(board: Simulation) -> None:
    with running_panel(board, "--read-only") as panel:
        board.clear_trace()
        for payload in ({"channel": "sb3", "on": True}, {"channel": "sa0", "volts": 4.5}):
            status, said = panel.change(payload)
            assert status == 403 and "read-only" in str(said["error"])
        assert _quiet_after(board) == []
        status, _, state = panel.request("GET", "/api/state")
        assert status == 200 and json.loads(state)["read_only"] is True


@pytest.mark.parametrize("options, said", [
    (["--listen", "192.0.2.1"], "--allow-remote"),
    (["--listen", "0.0.0.0", "--allow-remote"], "one interface"),
    (["--listen", "localhost"], "IP address"),
    (["--rate", "500"], "0.5 to 50"),
])
def test_usage_errors(board: Simulation, options: list[str], said: str) -> None:
    done = subprocess.run(panel_command(board, *options), capture_output=True,
                          env=panel_environment(), timeout=30)
    assert done.returncode == 2 and said in done.stderr.decode()
    assert done.stdout == b""


def test_remote_listening_warns_plainly(board: Simulation) -> None:
    # 127.0.0.2 is loopback, so a remote address that this machine has is needed.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))
        address = probe.getsockname()[0]
    except OSError:
        pytest.skip("SKIP: this machine has no address other than loopback")
    finally:
        probe.close()
    if address.startswith("127."):
        pytest.skip("SKIP: this machine has no address other than loopback")
    process = subprocess.Popen(panel_command(board, "--listen", address, "--allow-remote"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=panel_environment())
    try:
        line = process.stdout.readline().decode() if process.stdout else ""
        assert line.startswith(f"http://{address}:")
    finally:
        process.terminate()
        _, errors = process.communicate(timeout=20)
    assert "anyone who holds the token can drive the board's outputs" in errors.decode()
    assert process.returncode == 0
