"""Helpers of the module's tests."""

from __future__ import annotations

import shutil
import subprocess

import pytest

from conftest import BIN


def need_program(name: str) -> str:
    """The path of a built program, or a skip that names it."""
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not built (looked in {BIN})")
    return path


def kdrsim_can_set() -> bool:
    """Whether kdrsim takes --set, which changes a live board's inputs."""
    done = subprocess.run([need_program("kdrsim"), "--help"], capture_output=True, text=True)
    return "--set" in done.stdout


def need_set() -> None:
    """Skips a test of the live board's inputs where kdrsim cannot change them."""
    if not kdrsim_can_set():
        pytest.skip("kdrsim has no --set in this build: a live board's inputs cannot be changed")
