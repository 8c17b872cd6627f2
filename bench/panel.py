#!/usr/bin/python3
"""kdr-panel at 10 Hz with one page open in headless Chromium, on a live
simulated board.  First the latency from an input set with kdrsim --set to
its new value on the page (the moment the page's text changes, seen by the
page itself); bound: every round within 250 ms.  Then the panel's processor
time over a stretch of live updates; bound: below 5% of one core.  The kdr
session's own time is shown beside it.  A script run by hand, not a timed
test; the figures are quoted in doc/performance.md.

usage: bench/panel.py [BUILD_DIR [ROUNDS [SECONDS]]]
BUILD_DIR holds bin/kdr and bin/kdrsim (default: build beside bench/);
ROUNDS inputs set (default 60); SECONDS of processor time measured (default
30).  Exit status 1 when a bound is missed.
"""

from __future__ import annotations

import os
import random
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "python"))

from kdr.testing import simulated_board  # noqa: E402

LATENCY_BOUND_MS = 250.0
PROCESSOR_BOUND = 0.05
# Two levels of analog input 2 and the page's text for each.
LEVELS = [(50, "0.48235 V"), (200, "1.92941 V")]
WATCH = """
const [expected, done] = [arguments[0], arguments[1]];
const output = document.querySelector('output[data-channel="ead2"]');
window.seenAt = null;
const observer = new MutationObserver(() => {
  if (output.textContent === expected) { window.seenAt = Date.now(); observer.disconnect(); }
});
observer.observe(output, {childList: true, characterData: true, subtree: true});
done();
"""


def browser(profile: str) -> Any:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def processor_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main() -> int:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
    os.environ["PATH"] = f"{build / 'bin'}{os.pathsep}{os.environ['PATH']}"
    with simulated_board(board="ea 0 = 1.20 V\n") as (_, sim), \
            tempfile.TemporaryDirectory(prefix="kdr-bench-chromium.") as profile:
        env = dict(os.environ, PYTHONPATH=str(SOURCE / "python"), PYTHONDONTWRITEBYTECODE="1")
        panel = subprocess.Popen([*sim.launcher("panel"), sys.executable, "-m", "kdr.panel",
                                  "--kdr", sim.kdr, "--rate", "10"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        assert panel.stdout is not None
        select.select([panel.stdout], [], [], 20)
        url = panel.stdout.readline().decode().strip()
        driver = browser(profile)
        try:
            driver.get(url)
            time.sleep(2)
            after_set, after_start = [], []
            for round_ in range(rounds):
                raw, text = LEVELS[round_ % 2]
                driver.execute_async_script(WATCH, text)
                time.sleep(random.uniform(0.05, 0.35))  # any phase of the scans
                started = time.time()
                subprocess.run([sim.kdrsim, "--set", str(sim.state_file), f"ea 2 = {raw}"],
                               check=True)
                ended = time.time()
                deadline = time.monotonic() + 2
                seen = None
                while seen is None and time.monotonic() < deadline:
                    seen = driver.execute_script("return window.seenAt")
                    time.sleep(0.01)
                if seen is None:
                    print(f"round {round_}: {text} not shown within 2 s")
                    return 1
                after_set.append(seen - ended * 1000)
                after_start.append(seen - started * 1000)
            session = int(Path(f"/proc/{panel.pid}/task/{panel.pid}/children")
                          .read_text().split()[0])
            panel_before, session_before = processor_seconds(panel.pid), \
                processor_seconds(session)
            wall_before = time.monotonic()
            time.sleep(seconds)
            wall = time.monotonic() - wall_before
            panel_share = (processor_seconds(panel.pid) - panel_before) / wall
            session_share = (processor_seconds(session) - session_before) / wall
        finally:
            driver.quit()
            panel.send_signal(signal.SIGINT)
            panel.wait(20)

    def summary(values: list[float]) -> str:
        ordered = sorted(values)
        return (f"median {statistics.median(ordered):.0f} ms, "
                f"95th {ordered[int(0.95 * (len(ordered) - 1))]:.0f} ms, "
                f"max {ordered[-1]:.0f} ms")
    print(f"from kdrsim --set's end to the page, {rounds} rounds at 10 Hz: {summary(after_set)}")
    print(f"from kdrsim --set's start to the page: {summary(after_start)}")
    print(f"processor time over {wall:.0f} s at 10 Hz, one page: kdr-panel "
          f"{100 * panel_share:.2f}% of one core, its kdr session {100 * session_share:.2f}%")
    status = 0
    if max(after_set) > LATENCY_BOUND_MS:
        print(f"FAIL: a round took more than {LATENCY_BOUND_MS:.0f} ms")
        status = 1
    if panel_share >= PROCESSOR_BOUND:
        print(f"FAIL: kdr-panel used {100 * panel_share:.2f}% of one core")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
