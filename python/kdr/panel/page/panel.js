// The KDR test panel: live values from the server's events, changes sent as JSON.
"use strict";

const ANALOG_INPUTS = 8;
const DIGITAL = 16;
const ANALOG_OUTPUTS = 2;
const INPUT_VOLTS_MAX = 2.46; // the reading of byte 255
const OUTPUT_VOLTS_MAX = 9;

const charts = []; // per analog input: its canvas, its points [monotonic, volts], hidden
let readOnly = false;
let recordingName = null;
let lastMonotonic = 0;

function make(tag, attributes, text) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) element.setAttribute(name, value);
  if (text !== undefined) element.textContent = text;
  return element;
}

function showMessage(id, text) {
  const element = document.getElementById(id);
  element.textContent = text || "";
  element.hidden = !text;
}

// A change: POST of a JSON object; the answer's JSON, or an Error with the server's message.
async function post(path, body) {
  let answer;
  try {
    answer = await fetch(path, {method: "POST", credentials: "same-origin",
                                headers: {"Content-Type": "application/json"},
                                body: JSON.stringify(body)});
  } catch (error) {
    throw new Error("the panel's server does not answer (" + error.message + ")");
  }
  let said = {};
  try { said = await answer.json(); } catch (error) { said = {}; }
  if (!answer.ok) throw new Error(said.error || ("the server answered " + answer.status));
  return said;
}

// One change at a time per output, the latest wish sent after the one in flight,
// so that the board ends in the state last asked for.
function serialSender(send) {
  let busy = false;
  let waiting = null;
  return async function request(wish) {
    waiting = wish;
    if (busy) return;
    busy = true;
    while (waiting !== null) {
      const next = waiting;
      waiting = null;
      await send(next);
    }
    busy = false;
  };
}

function buildAnalogInputs() {
  const grid = document.getElementById("analog-inputs");
  for (let n = 0; n < ANALOG_INPUTS; n++) {
    const name = "ead" + n;
    const card = make("div", {class: "analog"});
    const head = make("header");
    const label = make("label");
    const shown = make("input", {type: "checkbox", checked: "", "data-channel": name,
                                 "aria-label": "show " + name + ", analog input " + n});
    label.append(shown, " " + name);
    const value = make("output", {"data-channel": name,
                                  "aria-label": name + ", analog input " + n + " in volts"}, "-");
    head.append(label, value);
    const canvas = make("canvas", {"data-channel": name, role: "img",
                                   "aria-label": name + ", strip chart of analog input " + n});
    card.append(head, canvas);
    grid.append(card);
    const chart = {canvas, value, points: [], card};
    shown.addEventListener("change", () => {
      card.classList.toggle("hidden", !shown.checked);
      draw(chart);
    });
    charts.push(chart);
  }
}

function buildDigitalInputs() {
  const lights = document.getElementById("digital-inputs");
  for (let n = 0; n < DIGITAL; n++) {
    const name = "eb" + n;
    const light = make("div", {class: "light", role: "img", "data-channel": name, "data-state": "",
                               "aria-label": name + ", digital input " + n});
    light.append(make("span", {class: "lamp"}), make("span", {}, name));
    lights.append(light);
  }
}

function buildDigitalOutputs() {
  const switches = document.getElementById("digital-outputs");
  for (let n = 0; n < DIGITAL; n++) {
    const name = "sb" + n;
    const cell = make("div", {class: "switch"});
    const button = make("button", {type: "button", role: "switch", "aria-checked": "false",
                                   "data-channel": name, "data-state": "",
                                   "aria-label": name + ", digital output " + n});
    const send = serialSender(async (on) => {
      button.setAttribute("aria-busy", "true");
      try {
        const said = await post("/api/output", {channel: name, on});
        showDigital(button, said.on ? 1 : 0);
        showMessage("digital-message", "");
      } catch (error) {
        showMessage("digital-message", name + ": " + error.message);
      } finally {
        button.removeAttribute("aria-busy");
      }
    });
    button.addEventListener("click", () => send(button.getAttribute("aria-checked") !== "true"));
    cell.append(button, make("span", {}, name));
    switches.append(cell);
  }
}

function buildAnalogOutputs() {
  const place = document.getElementById("analog-outputs");
  for (let n = 0; n < ANALOG_OUTPUTS; n++) {
    const name = "sa" + n;
    const row = make("div", {class: "analog-output"});
    const slider = make("input", {type: "range", min: "0", max: String(OUTPUT_VOLTS_MAX),
                                  step: "0.01", value: "0", "data-channel": name,
                                  "aria-label": name + ", analog output " + n + ", volts"});
    const field = make("input", {type: "number", min: "0", max: String(OUTPUT_VOLTS_MAX),
                                 step: "0.00001", "data-channel": name,
                                 "aria-label": name + ", analog output " + n + " in volts"});
    const taken = make("output", {"data-channel": name,
                                  "aria-label": name + ", the byte the board took"}, "not set");
    const send = serialSender(async (volts) => {
      try {
        const said = await post("/api/output", {channel: name, volts});
        showAnalogOutput(name, said.volts, said.raw);
        showMessage("analog-message", "");
      } catch (error) {
        showMessage("analog-message", name + ": " + error.message);
      }
    });
    slider.addEventListener("change", () => send(Number(slider.value)));
    field.addEventListener("change", () => {
      const volts = Number(field.value);
      if (field.value === "" || !(volts >= 0 && volts <= OUTPUT_VOLTS_MAX)) {
        showMessage("analog-message", name + ": give 0 to " + OUTPUT_VOLTS_MAX + " V");
        return;
      }
      send(volts);
    });
    row.append(make("span", {}, name), slider, field, make("span", {}, "V"), taken);
    place.append(row);
  }
}

function showDigital(element, state) {
  element.dataset.state = String(state);
  if (element.getAttribute("role") === "switch") {
    element.setAttribute("aria-checked", state ? "true" : "false");
  } else {
    const name = element.dataset.channel;
    element.setAttribute("aria-label", name + ", digital input " + name.slice(2) + ": " +
                         (state ? "on" : "off"));
  }
}

function showAnalogOutput(name, volts, raw) {
  const inputs = document.querySelectorAll('input[data-channel="' + name + '"]');
  const taken = document.querySelector('output[data-channel="' + name + '"]');
  if (volts === null || volts === undefined) return;
  for (const input of inputs) {
    if (document.activeElement !== input) {
      input.value = input.type === "range" ? volts.toFixed(2) : volts.toFixed(5);
    }
  }
  const byte = raw !== undefined ? raw : Math.round(volts * 255 / OUTPUT_VOLTS_MAX);
  taken.textContent = "byte " + byte + ", " + volts.toFixed(5) + " V";
}

function draw(chart) {
  if (chart.card.classList.contains("hidden")) return;
  const canvas = chart.canvas;
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, width, height);
  const style = getComputedStyle(document.documentElement);
  context.strokeStyle = style.getPropertyValue("--off");
  context.strokeRect(0.5, 0.5, width - 1, height - 1);
  const seconds = Number(document.getElementById("window").value);
  const start = lastMonotonic - seconds;
  context.strokeStyle = style.getPropertyValue("--line");
  context.lineWidth = 1.5 * ratio;
  context.beginPath();
  let first = true;
  for (const [time, volts] of chart.points) {
    if (time < start) continue;
    const x = (time - start) / seconds * width;
    const y = height - volts / INPUT_VOLTS_MAX * (height - 2) - 1;
    if (first) context.moveTo(x, y); else context.lineTo(x, y);
    first = false;
  }
  context.stroke();
}

let drawPending = false;
function drawSoon() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    charts.forEach(draw);
  });
}

function update(state) {
  document.getElementById("title").textContent = state.title || "KDR";
  document.getElementById("detail").textContent = state.detail || "\u00a0";
  const rate = document.getElementById("rate");
  if (document.activeElement !== rate) rate.value = String(state.rate);
  document.getElementById("reached").textContent =
    state.reached === null ? "-" : state.reached.toFixed(2);
  document.getElementById("missed").textContent = String(state.missed);
  if (state.read_only !== readOnly) {
    readOnly = state.read_only;
    document.querySelectorAll('[data-channel^="sb"], input[data-channel^="sa"]')
      .forEach((element) => { element.disabled = readOnly; });
    if (readOnly) showMessage("digital-message", "read-only panel: the outputs are shown, not set");
  }
  for (const [name, volts] of Object.entries(state.analog_outputs)) {
    showAnalogOutput(name, volts);
  }
  if (recordingName !== null && state.recordings[recordingName]) {
    showRecording(state.recordings[recordingName]);
  }
  showScanFailure(state.error);
  const scan = state.scan;
  if (!scan || !scan.values) return;
  const values = scan.values;
  lastMonotonic = scan.monotonic;
  const keep = lastMonotonic - 60;
  charts.forEach((chart, n) => {
    const volts = values["ead" + n];
    chart.value.textContent = volts.toFixed(5) + " V";
    chart.points.push([scan.monotonic, volts]);
    while (chart.points.length && chart.points[0][0] < keep) chart.points.shift();
  });
  for (let n = 0; n < DIGITAL; n++) {
    showDigital(document.querySelector('.light[data-channel="eb' + n + '"]'), values["eb" + n]);
    const button = document.querySelector('button[data-channel="sb' + n + '"]');
    if (!button.hasAttribute("aria-busy")) showDigital(button, values["sb" + n]);
  }
  drawSoon();
}

// A scan's failure stays in view for a while, though the next scan works.
const FAILURE_SHOWN_MS = 5000;
let lastFailure = 0;
function showScanFailure(error) {
  if (error) {
    lastFailure = Date.now();
    showMessage("scan-message", new Date().toLocaleTimeString() + ": " + error);
  } else if (Date.now() - lastFailure > FAILURE_SHOWN_MS) {
    showMessage("scan-message", "");
  }
}

function setConnection(state, text) {
  const element = document.getElementById("connection");
  element.dataset.state = state;
  element.textContent = text;
}

function connect() {
  const events = new EventSource("/api/events");
  events.onopen = () => setConnection("connected", "connected");
  events.onmessage = (message) => {
    setConnection("connected", "connected");
    update(JSON.parse(message.data));
  };
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) {
      setConnection("disconnected", "disconnected: the panel's server has ended; " +
                    "start kdr-panel again and open its new address");
    } else {
      setConnection("disconnected", "disconnected: trying again");
    }
  };
}

function showRecording(status) {
  document.getElementById("record-status").textContent =
    status.rows + " scans" + (status.running ? ", recording" : "");
  if (!status.running) recordingStopped();
}

function recordingStopped() {
  document.getElementById("record-start").disabled = false;
  document.getElementById("record-stop").disabled = true;
  const link = document.getElementById("record-download");
  link.href = "/api/recording/" + recordingName + ".csv";
  link.hidden = false;
}

function buildControls() {
  const rate = document.getElementById("rate");
  rate.addEventListener("change", async () => {
    try {
      await post("/api/rate", {rate: Number(rate.value)});
      showMessage("rate-message", "");
    } catch (error) {
      showMessage("rate-message", "rate: " + error.message);
    }
  });
  document.getElementById("window").addEventListener("change", drawSoon);
  const start = document.getElementById("record-start");
  const stop = document.getElementById("record-stop");
  start.addEventListener("click", async () => {
    try {
      recordingName = (await post("/api/recording", {action: "start"})).name;
      start.disabled = true;
      stop.disabled = false;
      document.getElementById("record-download").hidden = true;
      showMessage("record-message", "");
    } catch (error) {
      showMessage("record-message", error.message);
    }
  });
  stop.addEventListener("click", async () => {
    try {
      const said = await post("/api/recording", {action: "stop", name: recordingName});
      showRecording({rows: said.rows, running: false});
      showMessage("record-message", "");
    } catch (error) {
      showMessage("record-message", error.message);
    }
  });
  window.addEventListener("resize", drawSoon);
}

buildAnalogInputs();
buildDigitalInputs();
buildDigitalOutputs();
buildAnalogOutputs();
buildControls();
connect();
