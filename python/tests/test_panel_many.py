"""Five pages on one panel for a minute (live updates followed, outputs
switched on bits of the same ports, inputs changed under them): every reading
is the board's, and no output change is lost."""

from __future__ import annotations

import http.client
import json
import os
import threading
import time
from typing import Any, Iterator

import pytest

from kdr.testing import Simulation
from panel_support import Panel, panel_board, running_panel, set_board

PAGES = 5
SECONDS = float(os.environ.get("KDR_PANEL_MANY_SECONDS", "60"))
# The board's reading of each byte that analog input 2 is set to, in turn.
LEVELS = [(40, "0.38588"), (200, "1.92941"), (123, "1.18659"), (7, "0.06753")]
SCAN_AT_MOST = 0.2  # seconds from a scan's start to its last reading


@pytest.fixture
def panel() -> Iterator[tuple[Simulation, Panel]]:
    with panel_board("ea 0 = 1.20 V\n") as sim:
        with running_panel(sim) as running:
            yield sim, running


def follow(panel: Panel, until: float, scans: list[dict[str, Any]]) -> None:
    """Reads a page's live updates until the time, keeping every scan."""
    connection = http.client.HTTPConnection("127.0.0.1", panel.port, timeout=10)
    connection.putrequest("GET", "/api/events", skip_host=True)
    connection.putheader("Host", panel.host)
    connection.putheader("Cookie", panel.cookie)
    connection.endheaders()
    answer = connection.getresponse()
    assert answer.status == 200
    while time.monotonic() < until:
        line = answer.readline()
        if line.startswith(b"data: "):
            scan = json.loads(line[6:])["scan"]
            if scan is not None and scan["values"] is not None:
                scans.append(scan)
    connection.close()


def switch(panel: Panel, bits: tuple[int, int], until: float,
           changes: list[tuple[int, bool, float, float]]) -> None:
    """Toggles its own two outputs until the time, keeping (bit, state,
    sent, answered) of every change, each checked as the board's answer."""
    on = True
    while time.monotonic() < until:
        for bit in bits:
            sent = time.monotonic()
            status, said = panel.change({"channel": f"sb{bit}", "on": on})
            assert (status, said) == (200, {"channel": f"sb{bit}", "on": on}), said
            changes.append((bit, on, sent, time.monotonic()))
        on = not on
        time.sleep(0.15)


def test_five_pages_for_a_minute(panel: tuple[Simulation, Panel]) -> None:
    sim, running = panel
    until = time.monotonic() + SECONDS
    scans: list[list[dict[str, Any]]] = [[] for _ in range(PAGES)]
    changes: list[list[tuple[int, bool, float, float]]] = [[] for _ in range(PAGES)]
    failures: list[BaseException] = []

    def guarded(work: Any, *arguments: Any) -> None:
        try:
            work(*arguments)
        except BaseException as failure:
            failures.append(failure)

    threads = [threading.Thread(target=guarded, args=(follow, running, until, scans[n]))
               for n in range(PAGES)]
    # Bits n and n + 8: two pages on each output port's byte.
    threads += [threading.Thread(target=guarded, args=(switch, running, (n, n + 8), until,
                                                      changes[n])) for n in range(PAGES)]
    for thread in threads:
        thread.start()
    levels: list[tuple[str, float, float]] = []  # (volts, set from, set by)
    step = 0
    while time.monotonic() < until - 0.5:
        raw, volts = LEVELS[step % len(LEVELS)]
        start = time.monotonic()
        set_board(sim, f"ea 2 = {raw}")
        levels.append((volts, start, time.monotonic()))
        step += 1
        time.sleep(0.4)
    for thread in threads:
        thread.join(SECONDS + 30)
    assert not failures, failures

    for page in scans:
        assert len(page) >= 0.9 * SECONDS * 10, f"{len(page)} scans in {SECONDS} s"
        seqs = [scan["seq"] for scan in page]
        assert seqs == sorted(set(seqs))
        for scan in page:
            values, start = scan["values"], scan["monotonic"]
            assert values["ead0"] == 1.19624
            # The value set last before the scan, or one set while it ran.
            before = [volts for volts, _, set_by in levels if set_by < start]
            possible = {before[-1] if before else "0.00000"}
            possible |= {volts for volts, set_from, set_by in levels
                         if set_by >= start and set_from <= start + SCAN_AT_MOST}
            assert f"{values['ead2']:.5f}" in possible, (scan, possible)

    for page_changes in changes:
        for bit in {change[0] for change in page_changes}:
            mine = [change for change in page_changes if change[0] == bit]
            assert len(mine) > SECONDS  # several a second
            # Every scan between a change's answer and the next change shows it.
            for (_, on, _, answered), (_, _, next_sent, _) in zip(mine, mine[1:]):
                for page in scans:
                    for scan in page:
                        if answered < scan["monotonic"] and \
                                scan["monotonic"] + SCAN_AT_MOST < next_sent:
                            assert scan["values"][f"sb{bit}"] == int(on), (bit, on, scan)
            assert sim.digital_output(bit) is mine[-1][1], f"sb{bit}'s last change lost"
