"""The board's test panel in a web browser (the program ``kdr-panel``).

A small web server over one :class:`kdr.Board`: every board access goes
through its ``kdr session``, so the panel holds no right on the port device.
It listens on loopback behind a random token; see ``kdr-panel --help``."""

from .cli import main

__all__ = ["main"]
