"""Headless Chromium driven by Selenium, for the panel's page; the tests
that need it are skipped, saying why, where it is missing."""

from __future__ import annotations

import os
import shutil
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Iterator, Optional

import pytest

from conftest import BIN

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def artifacts_folder() -> Path:
    """Where the tests leave their screenshots: beside the built programs, or
    in the temporary folder."""
    for folder in (BIN.parent / "test-artifacts", Path(tempfile.gettempdir()) / "kdr-artifacts"):
        try:
            folder.mkdir(parents=True, exist_ok=True)
            if os.access(folder, os.W_OK):
                return folder
        except OSError:
            continue
    pytest.skip("SKIP: no writable folder for the test's artifacts")


def browser(downloads: Path) -> Iterator[Any]:
    """A headless Chromium whose downloads go into ``downloads``."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("SKIP: selenium is not installed (apt-get install python3-selenium)")
    for program, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(program, os.X_OK):
            pytest.skip(f"SKIP: {program} is missing (apt-get install {package})")
    profile = tempfile.mkdtemp(prefix="kdr-chromium.")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,1700", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        driver.execute_cdp_cmd("Page.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": str(downloads)})
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def eventually(probe: Callable[[], Any], timeout: float, what: str) -> Any:
    """The first true value of probe() within timeout seconds, or a failure
    that says what was awaited and what was last seen."""
    end = time.monotonic() + timeout
    seen: Optional[Any] = None
    while True:
        try:
            seen = probe()
        except Exception as error:  # an element not there yet, a stale one
            seen = error
        if seen and not isinstance(seen, Exception):
            return seen
        if time.monotonic() > end:
            pytest.fail(f"after {timeout} s: {what}; last seen: {seen!r}")
        time.sleep(0.02)
