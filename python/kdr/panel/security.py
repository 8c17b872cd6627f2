"""Who may use the panel: the holder of its token, through the address it
listens on, and for a change, from the page itself with a JSON body."""

from __future__ import annotations

import hmac
import ipaddress
import secrets
from dataclasses import dataclass
from typing import BinaryIO, Optional

MAX_HEADER_BYTES = 8192  # the request line and every header
MAX_BODY_BYTES = 4096


@dataclass(frozen=True)
class Guard:
    """The panel's token and the names a request must use."""

    token: str
    host: str     # the Host header: the address listened on, with its port
    cookie: str   # the cookie's name, one per port (cookies ignore ports)
    read_only: bool

    @property
    def origin(self) -> str:
        return f"http://{self.host}"

    def holds_token(self, given: Optional[str]) -> bool:
        if given is None:
            return False
        return hmac.compare_digest(given.encode("utf-8", "replace"), self.token.encode())

    def cookie_token(self, header: Optional[str]) -> Optional[str]:
        """The token that the request's Cookie header carries, or None."""
        for part in (header or "").split(";"):
            name, equals, value = part.strip().partition("=")
            if equals and name == self.cookie:
                return value
        return None

    def set_cookie(self) -> str:
        return f"{self.cookie}={self.token}; Path=/; HttpOnly; SameSite=Strict"


def new_guard(address: str, port: int, read_only: bool) -> Guard:
    shown = f"[{address}]" if ipaddress.ip_address(address).version == 6 else address
    return Guard(secrets.token_urlsafe(32), f"{shown}:{port}", f"kdr-panel-{port}", read_only)


def is_loopback(address: str) -> bool:
    return ipaddress.ip_address(address).is_loopback


# The headers of every answer: nothing from elsewhere, no inline script, no
# frame around the page, no address (token included) handed on.
SECURITY_HEADERS = {
    "Content-Security-Policy": ("default-src 'none'; script-src 'self'; style-src 'self'; "
                                "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'"),
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cross-Origin-Opener-Policy": "same-origin",
    "Cross-Origin-Resource-Policy": "same-origin",
    "Cache-Control": "no-store",
}


class HeaderBudget:
    """The request's stream, whose lines up to the end of the headers may
    hold MAX_HEADER_BYTES in all: past that, it reads as ended and says so."""

    def __init__(self, stream: BinaryIO) -> None:
        self._stream = stream
        self.left = MAX_HEADER_BYTES
        self.exceeded = False

    def renew(self) -> None:
        self.left = MAX_HEADER_BYTES
        self.exceeded = False

    def readline(self, limit: int = -1) -> bytes:
        if self.left <= 0:
            self.exceeded = True
            return b""
        wanted = self.left if limit < 0 else min(limit, self.left)
        line = self._stream.readline(wanted)
        self.left -= len(line)
        if len(line) == wanted and not line.endswith(b"\n"):
            self.exceeded = True
        return line

    def read(self, size: int = -1) -> bytes:
        return self._stream.read(size)

    def close(self) -> None:
        self._stream.close()
