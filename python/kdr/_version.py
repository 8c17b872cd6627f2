"""The package's version: the same number as ``kdr --version`` prints."""

__version__ = "1.1.0"
