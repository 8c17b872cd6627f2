"""The panel's page in a real browser (headless Chromium), on a simulated
board: what it shows is the board's, what it sets reaches the board."""

from __future__ import annotations

import csv
import io
import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Any, Iterator

import pytest

from browser_support import artifacts_folder, browser, eventually
from kdr.testing import Simulation
from panel_support import Panel, panel_board, running_panel, set_board

WAVES = "".join(f"ea {n} = sine {0.3 + 0.1 * n:.1f}V 1.23V {2 + n}\n" for n in (1, 4, 6, 7))
BOARD = "ea 0 = 1.20 V\nea 5 = 0.50 V\neb 3 = on\nsb 7 = on\n" + WAVES


@pytest.fixture(scope="module")
def downloads(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("downloads")


@pytest.fixture(scope="module")
def driver(downloads: Path) -> Iterator[Any]:
    yield from browser(downloads)


@pytest.fixture
def board() -> Iterator[Simulation]:
    with panel_board(BOARD) as sim:
        yield sim


@pytest.fixture
def panel(board: Simulation) -> Iterator[Panel]:
    with running_panel(board) as running:
        yield running


@pytest.fixture
def page(driver: Any, panel: Panel) -> Any:
    driver.get(panel.url)
    eventually(lambda: text(driver, "#connection") == "connected", 10, "the page connected")
    eventually(lambda: text(driver, 'output[data-channel="ead0"]') != "-", 5, "a first scan")
    return driver


def element(driver: Any, selector: str) -> Any:
    from selenium.webdriver.common.by import By
    return driver.find_element(By.CSS_SELECTOR, selector)


def text(driver: Any, selector: str) -> str:
    return str(element(driver, selector).text)


def attribute(driver: Any, selector: str, name: str) -> str:
    return str(element(driver, selector).get_attribute(name))


def board_volts(sim: Simulation, channel: int) -> str:
    """The volts of an analog input as kdrsim --show reads the live board."""
    return f"{sim.show().analog_inputs[channel]:.5f}"


def test_the_values_shown_are_the_boards(board: Simulation, page: Any) -> None:
    assert text(page, "#title") == "KDR" and "KDR" in text(page, "#detail")
    assert text(page, 'output[data-channel="ead0"]') == f"{board_volts(board, 0)} V"
    assert attribute(page, '.light[data-channel="eb3"]', "data-state") == "1"
    assert attribute(page, '.light[data-channel="eb4"]', "data-state") == "0"
    assert attribute(page, 'button[data-channel="sb7"]', "aria-checked") == "true"
    from selenium.webdriver.common.by import By
    labelled = {(found.get_attribute("data-channel"), found.get_attribute("aria-label"))
                for found in page.find_elements(By.CSS_SELECTOR, "[data-channel]")}
    assert all(name in label for name, label in labelled)
    assert len({name for name, _ in labelled}) == 8 + 16 + 16 + 2
    set_board(board, "ea 2 = 2.00 V", "eb 9 = on", "eb 3 = off")
    expected = f"{board_volts(board, 2)} V"
    eventually(lambda: text(page, 'output[data-channel="ead2"]') == expected, 1.0,
               f"ead2 shows {expected}")
    eventually(lambda: attribute(page, '.light[data-channel="eb9"]', "data-state") == "1"
               and attribute(page, '.light[data-channel="eb3"]', "data-state") == "0", 1.0,
               "eb9 on and eb3 off")
    assert float(text(page, "#reached")) == pytest.approx(10, rel=0.2)


def test_a_switch_sets_the_port_and_shows_the_boards_state(board: Simulation,
                                                           page: Any) -> None:
    switch = element(page, 'button[data-channel="sb3"]')
    assert switch.get_attribute("aria-checked") == "false"
    switch.click()
    eventually(lambda: board.digital_output(3), 1.0, "SB3 on in kdrsim --show")
    eventually(lambda: switch.get_attribute("aria-checked") == "true", 1.0, "the switch on")
    assert board.show().digital_outputs[7]  # the port's other bits kept
    other = board.new_board("other")
    with other:
        other.write_digital(3, False)
        other.write_digital(12, True)
    eventually(lambda: switch.get_attribute("aria-checked") == "false", 1.0,
               "the switch shows the state another program set")
    eventually(lambda: attribute(page, 'button[data-channel="sb12"]', "aria-checked") == "true",
               1.0, "sb12 on")


def test_the_slider_and_the_field_set_the_nearest_byte(board: Simulation, page: Any) -> None:
    from selenium.webdriver.common.keys import Keys
    slider = element(page, 'input[type="range"][data-channel="sa0"]')
    field = element(page, 'input[type="number"][data-channel="sa0"]')
    taken = element(page, 'output[data-channel="sa0"]')
    slider.send_keys(Keys.END)
    eventually(lambda: board.analog_output_raw(0) == 255, 2.0, "SA0 at byte 255")
    slider.send_keys(Keys.ARROW_LEFT, Keys.ARROW_LEFT, Keys.ARROW_LEFT)  # 8.97 V
    eventually(lambda: taken.text == "byte 254, 8.96471 V", 2.0, "sa0 took byte 254")
    assert board.analog_output_raw(0) == 254
    assert field.get_attribute("value") == "8.96471"
    # Half way between bytes 127 and 128: the even one. Typed over what the field
    # shows, as a user selects it and types: a clear() leaves the field, and the
    # live updates may fill it again before the typing.
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("4.5", Keys.ENTER)
    eventually(lambda: board.analog_output_raw(0) == 128, 2.0, "SA0 at byte 128")
    eventually(lambda: taken.text == "byte 128, 4.51765 V", 1.0, "sa0 took byte 128")
    assert board.analog_output_raw(1) == 0
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("9.5", Keys.ENTER)
    eventually(lambda: "0 to 9 V" in text(page, "#analog-message"), 3.0, "9.5 V refused")
    assert board.analog_output_raw(0) == 128


def test_a_recording_downloads_with_the_channel_names(board: Simulation, page: Any,
                                                      downloads: Path) -> None:
    for old in downloads.iterdir():
        old.unlink()
    element(page, "#record-start").click()
    eventually(lambda: text(page, "#record-status").startswith(("3 ", "4 ", "5 ")), 3.0,
               "a few scans recorded")
    set_board(board, "eb 9 = on", "ea 2 = 100")
    time.sleep(0.5)
    element(page, "#record-stop").click()
    link = element(page, "#record-download")
    eventually(lambda: link.is_displayed(), 2.0, "the download link")
    link.click()
    files = eventually(lambda: [path for path in downloads.iterdir()
                                if path.suffix == ".csv"], 5.0, "the CSV downloaded")
    rows = list(csv.reader(io.StringIO(files[0].read_text())))
    names = ([f"ead{n}" for n in range(8)] + [f"eb{n}" for n in range(16)]
             + [f"sb{n}" for n in range(16)])
    assert rows[0] == ["seq", "monotonic", "time", "missed", *names]
    records = [dict(zip(rows[0], row)) for row in rows[1:]]
    assert len(records) >= 6
    assert [int(record["seq"]) for record in records] == list(range(len(records)))
    assert all(record["ead0"] == "1.19624" and record["eb3"] == "1" and record["sb7"] == "1"
               and record["time"].endswith("Z") for record in records)
    assert [record["eb9"] for record in records[:3]] == ["0"] * 3 and records[-1]["eb9"] == "1"
    assert records[-1]["ead2"] == board_volts(board, 2)
    gaps = [float(b["monotonic"]) - float(a["monotonic"]) for a, b in zip(records, records[1:])]
    assert all(0.07 < gap < 0.2 for gap in gaps), gaps


def test_a_busy_board_shows_its_message_and_the_page_goes_on(board: Simulation,
                                                             page: Any) -> None:
    hold = board.directory / "hold.txt"
    hold.write_text("hold read 1 3500\n")
    holder = subprocess.Popen([board.kdrsim, "--board", str(hold), "--state",
                               str(board.state_file), "--", board.kdr, "session"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    assert holder.stdin is not None
    holder.stdin.write(b"eb 0\n")
    holder.stdin.close()
    message = element(page, "#scan-message")
    eventually(lambda: "busy" in message.text, 3.0, "the busy message")
    holder.wait(10)
    set_board(board, "eb 9 = on")
    eventually(lambda: attribute(page, '.light[data-channel="eb9"]', "data-state") == "1", 3.0,
               "the page goes on after the board is free")
    eventually(lambda: not message.is_displayed(), 7.0, "the message gone, a while after")
    element(page, 'button[data-channel="sb1"]').click()
    eventually(lambda: board.digital_output(1), 2.0, "a switch works again")
    assert int(text(page, "#missed")) > 0


def _session_of(panel: Panel) -> int:
    children = Path(f"/proc/{panel.process.pid}/task/{panel.process.pid}/children")
    return int(children.read_text().split()[0])


def test_a_dead_session_is_started_again_and_an_ended_server_is_shown(board: Simulation,
                                                                      panel: Panel,
                                                                      page: Any) -> None:
    os.kill(_session_of(panel), signal.SIGKILL)
    set_board(board, "eb 9 = on")
    eventually(lambda: attribute(page, '.light[data-channel="eb9"]', "data-state") == "1", 3.0,
               "the page goes on with a new session")
    status, errors = panel.stop()
    assert status == 0 and "Traceback" not in errors, errors
    eventually(lambda: "disconnected" in text(page, "#connection"), 5.0, "disconnected shown")


def test_screenshot_of_the_page(board: Simulation, page: Any,
                                capsys: pytest.CaptureFixture[str]) -> None:
    element(page, 'button[data-channel="sb2"]').click()
    set_board(board, "eb 10 = on", "eb 13 = on")
    time.sleep(6)  # the charts fill
    path = artifacts_folder() / "kdr-panel.png"
    page.set_window_size(1280, 600)
    page.set_window_size(1280, int(page.execute_script(
        "return document.documentElement.scrollHeight")) + 200)
    assert page.save_screenshot(str(path))
    assert path.stat().st_size > 10_000
    with capsys.disabled():
        print(f"\nkdr-panel screenshot: {path}")


def test_the_rate_set_on_the_page_and_a_hidden_channel(page: Any) -> None:
    from selenium.webdriver.common.keys import Keys
    rate = element(page, "#rate")
    rate.clear()
    rate.send_keys("2", Keys.ENTER)
    eventually(lambda: text(page, "#reached") not in ("-", "")
               and abs(float(text(page, "#reached")) - 2) < 0.3, 5.0, "2 scans a second reached")
    rate.clear()
    rate.send_keys("500", Keys.ENTER)
    eventually(lambda: "0.5 to 50" in text(page, "#rate-message"), 2.0, "500 Hz refused")
    chart = element(page, 'canvas[data-channel="ead1"]')
    assert chart.is_displayed()
    element(page, 'input[type="checkbox"][data-channel="ead1"]').click()
    eventually(lambda: not chart.is_displayed(), 1.0, "ead1's chart hidden")
    assert element(page, 'canvas[data-channel="ead2"]').is_displayed()
