"""The panel's web server: its page, its live updates and its changes,
behind the checks of :mod:`kdr.panel.security`."""

from __future__ import annotations

import concurrent.futures
import json
import socket
import threading
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from typing import Any, Callable, Optional
from urllib.parse import parse_qs, urlsplit

from .. import _channels
from ..board import Board
from ..errors import BoardBusy, BoardError
from .events import Broadcast
from .recording import RecordingError, Recordings
from .security import MAX_BODY_BYTES, SECURITY_HEADERS, Guard, HeaderBudget
from .worker import (BoardWorker, Scan, set_analog_output, set_digital_output,
                     utc_text)

_PAGE_FILES = {"/": ("index.html", "text/html; charset=utf-8"),
               "/panel.js": ("panel.js", "text/javascript; charset=utf-8"),
               "/panel.css": ("panel.css", "text/css; charset=utf-8")}
MAX_CONNECTIONS = 64


class Refusal(Exception):
    """A request answered with an error status and a message, nothing done."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


def _page_files() -> dict[str, tuple[bytes, str]]:
    folder = resources.files(__package__) / "page"
    return {path: ((folder / name).read_bytes(), kind)
            for path, (name, kind) in _PAGE_FILES.items()}


class PanelServer(ThreadingHTTPServer):
    """The server over one board worker; its handler threads never touch the
    Board themselves."""

    daemon_threads = True

    def __init__(self, address: tuple[str, int], guard_for_port: Callable[[int], Guard],
                 board: Board, rate: float) -> None:
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, PanelHandler)
        self.guard: Guard = guard_for_port(self.server_address[1])
        self.pages = _page_files()
        self.broadcast = Broadcast()
        self.recordings = Recordings()
        self.worker = BoardWorker(board, rate, self._watched, self._scanned)
        self._connections = threading.BoundedSemaphore(MAX_CONNECTIONS)

    def _watched(self) -> bool:
        return self.broadcast.followers > 0 or self.recordings.running()

    def _scanned(self, scan: Scan) -> None:
        self.recordings.add(scan)
        self.broadcast.publish(self.state(scan))

    def state(self, scan: Optional[Scan] = None) -> dict[str, object]:
        """What a page shows: the board, the last scan and the panel's own state."""
        worker = self.worker
        return {
            "title": worker.title, "detail": worker.detail,
            "read_only": self.guard.read_only, "rate": worker.rate,
            "reached": worker.reached(), "missed": worker.missed_total,
            "analog_outputs": dict(worker.analog_outputs),
            "recordings": self.recordings.status(),
            "scan": None if scan is None else {
                "seq": scan.seq, "monotonic": scan.monotonic, "time": scan.time,
                "missed": scan.missed, "values": scan.values},
            "error": None if scan is None else scan.error,
        }

    # At most MAX_CONNECTIONS at a time; one more is closed at once.
    def process_request(self, request: Any, client_address: Any) -> None:
        if not self._connections.acquire(blocking=False):
            self.shutdown_request(request)
            return
        super().process_request(request, client_address)

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._connections.release()


class PanelHandler(BaseHTTPRequestHandler):
    server: PanelServer
    protocol_version = "HTTP/1.1"
    server_version = "kdr-panel"
    sys_version = ""
    timeout = 60

    def setup(self) -> None:
        super().setup()
        self.budget = HeaderBudget(self.rfile)
        self.rfile = self.budget  # type: ignore[assignment]

    def handle_one_request(self) -> None:
        self.budget.renew()
        super().handle_one_request()

    def parse_request(self) -> bool:
        parsed = super().parse_request()
        if parsed and self.budget.exceeded:
            self.close_connection = True
            self.send_error(431, "Request header fields too large")
            return False
        return parsed

    def log_message(self, format: str, *args: Any) -> None:
        pass  # the panel's standard error is for the user, not for every request

    # The answers.

    def _send(self, status: int, body: bytes, kind: str,
              extra: Optional[dict[str, str]] = None) -> None:
        self.send_response(status)
        for name, value in {**SECURITY_HEADERS, **(extra or {})}.items():
            self.send_header(name, value)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _send_json(self, status: int, payload: object) -> None:
        self._send(status, json.dumps(payload).encode(), "application/json")

    def _refuse(self, refusal: Refusal) -> None:
        self.close_connection = True  # a body may be left unread
        if self.path.startswith("/api/"):
            self._send_json(refusal.status, {"error": str(refusal)})
        else:
            self._send(refusal.status, (str(refusal) + "\n").encode(),
                       "text/plain; charset=utf-8")

    # The checks that every request passes before anything is done.

    def _check_host(self) -> None:
        if self.headers.get("Host") != self.server.guard.host:
            raise Refusal(403, f"the Host header must be {self.server.guard.host}")

    def _has_cookie(self) -> bool:
        guard = self.server.guard
        return guard.holds_token(guard.cookie_token(self.headers.get("Cookie")))

    def _check_change(self) -> dict[str, Any]:
        """The JSON object of a request that changes something."""
        guard = self.server.guard
        if self.headers.get("Origin") != guard.origin:
            raise Refusal(403, f"a change must come from the panel's page ({guard.origin})")
        kind = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if kind != "application/json":
            raise Refusal(415, "a change is sent as JSON (Content-Type: application/json)")
        if self.headers.get("Transfer-Encoding") is not None:
            raise Refusal(411, "a change gives its Content-Length")
        try:
            length = int(self.headers.get("Content-Length") or "")
        except ValueError:
            raise Refusal(411, "a change gives its Content-Length") from None
        if not 0 <= length <= MAX_BODY_BYTES:
            raise Refusal(413, f"a change is at most {MAX_BODY_BYTES} bytes")
        try:
            body = json.loads(self.rfile.read(length))
        except (ValueError, UnicodeDecodeError):
            raise Refusal(400, "the body is not JSON") from None
        if not isinstance(body, dict):
            raise Refusal(400, "the body must be a JSON object")
        return body

    # GET: the page, its files, the live updates, a recording.

    def do_GET(self) -> None:
        try:
            self._check_host()
            place = urlsplit(self.path)
            given = parse_qs(place.query).get("token")
            if given is not None:
                if not self.server.guard.holds_token(given[0]):
                    raise Refusal(403, "wrong token")
                # Into the cookie, out of the address.
                back = place.path if place.path in self.server.pages else "/"
                self._send(303, b"", "text/plain", {"Location": back,
                                                    "Set-Cookie": self.server.guard.set_cookie()})
                return
            if not self._has_cookie():
                raise Refusal(403, "no token: open the address that kdr-panel printed")
            self._get(place.path)
        except Refusal as refusal:
            self._refuse(refusal)

    def _get(self, path: str) -> None:
        if path in self.server.pages:
            body, kind = self.server.pages[path]
            self._send(200, body, kind)
        elif path == "/api/events":
            self._events()
        elif path == "/api/state":
            self._send_json(200, self.server.state())
        elif path.startswith("/api/recording/") and path.endswith(".csv"):
            try:
                name, text = self.server.recordings.csv(path[len("/api/recording/"):-4])
            except RecordingError as missing:
                raise Refusal(404, str(missing)) from None
            self._send(200, text, "text/csv; charset=us-ascii",
                       {"Content-Disposition": f'attachment; filename="{name}"'})
        else:
            raise Refusal(404, "not found")

    def _events(self) -> None:
        self.close_connection = True
        self.send_response(200)
        for name, value in SECURITY_HEADERS.items():
            self.send_header(name, value)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.server.broadcast.follow(self.wfile, self.server.state)

    # POST: the changes.

    def do_POST(self) -> None:
        try:
            self._check_host()
            if not self._has_cookie():
                raise Refusal(403, "no token: open the address that kdr-panel printed")
            body = self._check_change()
            path = urlsplit(self.path).path
            if path == "/api/output":
                self._send_json(200, self._output(body))
            elif path == "/api/rate":
                self.server.worker.set_rate(body.get("rate"))
                self._send_json(200, {"rate": self.server.worker.rate})
            elif path == "/api/recording":
                self._send_json(200, self._recording(body))
            else:
                raise Refusal(404, "not found")
        except Refusal as refusal:
            self._refuse(refusal)
        except ValueError as wrong:
            self._refuse(Refusal(400, str(wrong)))

    def do_PUT(self) -> None:
        self._other_method()

    do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = do_PUT

    def _other_method(self) -> None:
        self._refuse(Refusal(405, "the panel answers GET and POST only"))

    def _output(self, body: dict[str, Any]) -> dict[str, object]:
        if self.server.guard.read_only:
            raise Refusal(403, "the panel is read-only: it changes no output")
        channel = body.get("channel")
        worker = self.server.worker
        if isinstance(channel, str) and channel.startswith("sb") and channel[2:].isdigit():
            number = _channels.channel(int(channel[2:]), _channels.DIGITAL_CHANNELS,
                                       "digital output")
            on = body.get("on")
            if not isinstance(on, bool):
                raise ValueError("a digital output is set with \"on\": true or false")
            state = _changed(worker, set_digital_output(number, on))
            return {"channel": channel, "on": bool(state)}
        if isinstance(channel, str) and channel.startswith("sa") and channel[2:].isdigit():
            number = _channels.channel(int(channel[2:]), _channels.ANALOG_OUTPUTS,
                                       "analog output")
            volts = _channels.output_volts(body.get("volts"))
            raw = _changed(worker, set_analog_output(worker, number, volts))
            assert isinstance(raw, int)
            return {"channel": channel, "raw": raw, "volts": _channels.byte_volts(raw)}
        raise ValueError(f"no such output {channel!r}: sb0 to sb15, sa0 or sa1")

    def _recording(self, body: dict[str, Any]) -> dict[str, object]:
        recordings = self.server.recordings
        action = body.get("action")
        try:
            if action == "start":
                return {"name": recordings.start(utc_text(datetime.now(timezone.utc)))}
            if action == "stop":
                name = str(body.get("name"))
                return {"name": name, "rows": recordings.stop(name)}
        except RecordingError as wrong:
            raise Refusal(409, str(wrong)) from None
        raise ValueError("a recording's action is \"start\" or \"stop\"")


def _changed(worker: BoardWorker, action: Any) -> object:
    """The result of a change made by the worker, or the refusal that says
    why it failed."""
    try:
        return worker.change(action)
    except BoardBusy as busy:
        raise Refusal(503, str(busy)) from None
    except BoardError as failure:
        raise Refusal(502, str(failure)) from None
    except (TimeoutError, concurrent.futures.TimeoutError):
        raise Refusal(504, "the board did not answer in time; the change may or may not "
                           "have been made") from None
