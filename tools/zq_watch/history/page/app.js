// zq-watch's page: cameras and recent incidents from the JSON API,
// refreshed every few seconds. A token, when the server needs one, is
// given in the address as #token=TOKEN.
"use strict";

const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";
const REFRESH_MS = 3000;

function api(path) {
  const headers = token ? { Authorization: "Bearer " + token } : {};
  return fetch(path, { headers, cache: "no-store" }).then((r) => {
    if (!r.ok) return r.json().then((e) => Promise.reject(new Error(e.error || r.statusText)));
    return r.json();
  });
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function showCameras(cameras) {
  const body = document.querySelector("#cameras tbody");
  const select = document.querySelector("#filter select[name=camera]");
  body.replaceChildren();
  for (const c of cameras) {
    const row = document.createElement("tr");
    row.dataset.camera = c.name;
    row.dataset.status = c.status;
    cell(row, c.name);
    cell(row, c.status + (c.reason ? " (" + c.reason + ")" : ""), c.status);
    cell(row, String(c.reconnects));
    const level = cell(row, "");
    const meter = document.createElement("span");
    meter.className = "meter";
    const fill = document.createElement("span");
    fill.style.width = Math.max(0, Math.min(100, (c.level_dbfs + 90) / 90 * 100)) + "%";
    meter.appendChild(fill);
    level.appendChild(meter);
    level.appendChild(document.createTextNode(c.level_dbfs.toFixed(1) + " dBFS"));
    cell(row, c.open.length ? c.open.join(", ") : "\u2014");
    cell(row, String(c.analyses));
    body.appendChild(row);
    if (![...select.options].some((o) => o.value === c.name)) select.add(new Option(c.name, c.name));
  }
}

function eventsQuery() {
  const form = document.getElementById("filter");
  const query = new URLSearchParams();
  const camera = form.camera.value;
  const label = form.label.value.trim();
  if (camera) query.set("camera", camera);
  if (label) query.set("label", label);
  if (form.since.value) query.set("since", new Date(form.since.value + "Z").toISOString().replace(/\.\d+Z$/, "Z"));
  return "/api/events?" + query.toString();
}

// Rows are kept while their incident stays listed, so a clip that is
// playing is not interrupted by the refresh.
function showEvents(events) {
  const body = document.querySelector("#events tbody");
  const rows = new Map([...body.children].map((r) => [r.dataset.eventId, r]));
  const wanted = [];
  for (const e of events) {
    let row = rows.get(String(e.id));
    if (!row || row.dataset.clip !== String(!!e.clip_url)) {
      row = document.createElement("tr");
      row.dataset.eventId = e.id;
      row.dataset.camera = e.camera;
      row.dataset.label = e.label || "loud";
      row.dataset.start = e.start;
      row.dataset.duration = e.duration;
      row.dataset.clip = String(!!e.clip_url);
      cell(row, String(e.id));
      cell(row, e.camera);
      cell(row, e.label || "loud sound");
      cell(row, e.start.replace("T", " ").replace("Z", ""));
      cell(row, e.duration.toFixed(2) + " s");
      cell(row, e.kind === "classified" ? (e.peak_confidence * 100).toFixed(1) + " %" : e.peak_dbfs.toFixed(1) + " dBFS");
      const clip = cell(row, e.clip_url ? "" : "none");
      if (e.clip_url) {
        const audio = document.createElement("audio");
        audio.controls = true;
        audio.preload = "metadata";
        audio.src = e.clip_url + (token ? "?token=" + encodeURIComponent(token) : "");
        clip.appendChild(audio);
      }
    }
    wanted.push(row);
  }
  body.replaceChildren(...wanted);
}

function refresh() {
  const error = document.getElementById("error");
  Promise.all([api("/api/cameras"), api(eventsQuery())])
    .then(([cameras, events]) => {
      showCameras(cameras.cameras);
      showEvents(events.events);
      error.hidden = true;
      document.getElementById("updated").textContent = "updated " + new Date().toLocaleTimeString();
      document.body.dataset.loaded = "true";
    })
    .catch((e) => {
      error.textContent = "cannot reach zq-watch: " + e.message;
      error.hidden = false;
    });
}

document.getElementById("filter").addEventListener("submit", (ev) => {
  ev.preventDefault();
  document.querySelector("#events tbody").replaceChildren();
  refresh();
});
refresh();
setInterval(refresh, REFRESH_MS);
