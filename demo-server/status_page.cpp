/*
 * Renders the server's figures in two forms, an HTML page and a small JSON object, from the same
 * status and version. The page starts with the values of the moment it was rendered; its script
 * then fetches /api/status once a second and overwrites them, so the JSON keys and the script have
 * to change together. The request rate is the difference between two successive polls, which makes
 * the first poll only a baseline. The renderers share no mutable state and build a new string on
 * each call.
 */
#include "status_page.hpp"

#include <string_view>

namespace orvanta::demo {

namespace {

// Placeholders are {{NAME}}; values are digits or the version, never markup.
constexpr std::string_view page_template = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvanta server</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'%3E%3Ccircle cx='16' cy='16' r='13' fill='none' stroke='%238a7cff' stroke-width='5'/%3E%3C/svg%3E">
<style>
  :root {
    --bg: #0f0f1a; --panel: #171727; --panel-edge: #25253a;
    --text: #cfd2dc; --muted: #7d8197; --accent: #8a7cff; --ok: #5fd39a; --bad: #ff6b7f;
  }
  * { box-sizing: border-box; }
  html, body { height: 100%; margin: 0; }
  body {
    background: radial-gradient(1200px 600px at 50% -10%, #1c1a3a 0%, var(--bg) 60%) fixed, var(--bg);
    color: var(--text);
    font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Cantarell, "Noto Sans", sans-serif;
    display: flex; align-items: center; justify-content: center; padding: 32px;
  }
  main { width: min(720px, 100%); }
  header { display: flex; align-items: center; gap: 16px; margin-bottom: 28px; }
  .mark {
    width: 48px; height: 48px; border-radius: 50%; flex: none;
    border: 6px solid var(--accent); box-shadow: 0 0 24px #8a7cff55;
  }
  h1 { margin: 0; font-size: 26px; font-weight: 650; letter-spacing: .2px; color: #eceef5; }
  .sub { margin: 2px 0 0; color: var(--muted); }
  .pill {
    margin-left: auto; display: inline-flex; align-items: center; gap: 8px;
    padding: 5px 12px; border-radius: 999px; background: #1d2b27; color: var(--ok);
    font-size: 13px; font-weight: 600; transition: background .3s, color .3s;
  }
  .pill .dot { width: 8px; height: 8px; border-radius: 50%; background: currentColor; animation: pulse 1.6s infinite; }
  .pill.offline { background: #2f1b22; color: var(--bad); }
  .pill.offline .dot { animation: none; }
  @keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: .25; } }
  .grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr)); gap: 12px; }
  .card {
    background: var(--panel); border: 1px solid var(--panel-edge); border-radius: 14px; padding: 16px 18px;
  }
  .label { color: var(--muted); font-size: 12px; text-transform: uppercase; letter-spacing: .08em; }
  .value { margin-top: 6px; font-size: 24px; font-weight: 600; color: #eceef5; font-variant-numeric: tabular-nums; }
  .chart { margin-top: 12px; }
  .chart-head { display: flex; justify-content: space-between; align-items: baseline; }
  .chart-head .value { font-size: 15px; margin: 0; color: var(--accent); }
  svg { display: block; width: 100%; height: 90px; margin-top: 10px; }
  footer { margin-top: 18px; color: var(--muted); font-size: 13px; text-align: center; }
  code { color: var(--accent); font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 12.5px; }
</style>
</head>
<body>
<main>
  <header>
    <div class="mark" aria-hidden="true"></div>
    <div>
      <h1>Orvanta server</h1>
      <p class="sub">The local server behind this window is up and answering.</p>
    </div>
    <span class="pill" id="state"><span class="dot"></span><span id="state-text">live</span></span>
  </header>

  <section class="grid">
    <div class="card"><div class="label">Process id</div><div class="value" id="pid">{{PID}}</div></div>
    <div class="card"><div class="label">Uptime</div><div class="value" id="uptime" data-ms="{{UPTIME_MS}}">&ndash;</div></div>
    <div class="card"><div class="label">Requests served</div><div class="value" id="requests">{{REQUESTS}}</div></div>
    <div class="card"><div class="label">Connections</div><div class="value" id="connections">{{CONNECTIONS}}</div></div>
  </section>

  <section class="card chart">
    <div class="chart-head">
      <div class="label">Requests per second, last minute</div>
      <div class="value" id="rate">0 / s</div>
    </div>
    <svg id="spark" viewBox="0 0 600 90" preserveAspectRatio="none" aria-label="requests per second">
      <defs>
        <linearGradient id="fill" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stop-color="#8a7cff" stop-opacity=".35"/>
          <stop offset="1" stop-color="#8a7cff" stop-opacity="0"/>
        </linearGradient>
      </defs>
      <line x1="0" y1="89" x2="600" y2="89" stroke="#25253a" stroke-width="2"/>
      <path id="area" fill="url(#fill)" d=""/>
      <polyline id="line" fill="none" stroke="#8a7cff" stroke-width="2" stroke-linejoin="round" points=""/>
    </svg>
  </section>

  <footer>Listening on <code>http://127.0.0.1:4890</code> &middot; orvanta-server {{VERSION}}</footer>
</main>
<script>
(function () {
  "use strict";
  var uptimeEl = document.getElementById("uptime");
  var base = { ms: Number(uptimeEl.dataset.ms) || 0, at: performance.now() };
  var samples = [];
  var lastCount = null;
  var width = 600, height = 90, keep = 60;

  function two(n) { return (n < 10 ? "0" : "") + n; }
  function formatUptime(ms) {
    var s = Math.floor(ms / 1000), d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24,
        m = Math.floor(s / 60) % 60, sec = s % 60;
    if (d) return d + "d " + two(h) + "h " + two(m) + "m";
    if (h) return h + "h " + two(m) + "m " + two(sec) + "s";
    if (m) return m + "m " + two(sec) + "s";
    return sec + "s";
  }
  function tick() {
    uptimeEl.textContent = formatUptime(base.ms + performance.now() - base.at);
  }
  function draw() {
    var max = Math.max(1, Math.max.apply(null, samples));
    var step = width / (keep - 1);
    var offset = (keep - samples.length) * step;
    var pts = samples.map(function (v, i) {
      return (offset + i * step).toFixed(1) + "," + (height - 4 - (v / max) * (height - 12)).toFixed(1);
    });
    document.getElementById("line").setAttribute("points", pts.join(" "));
    document.getElementById("area").setAttribute("d", pts.length
      ? "M" + offset.toFixed(1) + "," + height + " L" + pts.join(" L") + " L" + width + "," + height + " Z" : "");
  }
  function setState(live) {
    document.getElementById("state").classList.toggle("offline", !live);
    document.getElementById("state-text").textContent = live ? "live" : "unreachable";
  }
  function poll() {
    fetch("/api/status", { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(function (s) {
        base = { ms: s.uptime_ms, at: performance.now() };
        document.getElementById("pid").textContent = s.pid;
        document.getElementById("requests").textContent = s.requests.toLocaleString();
        document.getElementById("connections").textContent = s.connections;
        if (lastCount !== null) {
          var rate = Math.max(0, s.requests - lastCount);
          samples.push(rate);
          if (samples.length > keep) samples.shift();
          document.getElementById("rate").textContent = rate + " / s";
          draw();
        }
        lastCount = s.requests;
        setState(true);
      })
      .catch(function () { setState(false); });
  }
  tick();
  setInterval(tick, 250);
  poll();
  setInterval(poll, 1000);
})();
</script>
</body>
</html>
)HTML";

// Replaces each occurrence of key in place; a key that does not occur leaves the text as it was.
// The key must not be empty: an empty one matches at every position, and the loop would never end.
void replace_all(std::string& text, std::string_view key, const std::string& value) {
    // The search resumes just behind the inserted value, not at its start. With "{{PID}}" found at
    // 100 and the value "42", it goes on from 102, so a value that happened to contain its own key
    // would not be expanded again and again.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        // Key and value may differ in length, so the text behind them shifts; that is why the loop
        // steps on by the value's size and not by the key's.
        text.replace(at, key.size(), value);
    }
}

}  // namespace

// Fills a copy of the template one placeholder at a time, each pass scanning the whole page. A new
// figure needs its marker in the template and a line here: a marker without a line would reach the
// browser as it stands, and a line without a marker does nothing.
std::string render_status_page(const Status& status, const std::string& version) {
    // The template itself is constant, so each request starts from a page with all its markers.
    // The footer's address and port are plain text in it, not placeholders, and do not follow
    // gateway_port.
    std::string page(page_template);
    replace_all(page, "{{PID}}", std::to_string(status.pid));
    // Goes into a data attribute as raw milliseconds, not into the visible text. The script
    // formats it and counts on from there between polls: 90061000 becomes "1d 01h 01m". Until the
    // script has run, the card shows a dash.
    replace_all(page, "{{UPTIME_MS}}", std::to_string(status.uptime_ms));
    // Includes the request for this page. Each poll counts too, so with one open page and no other
    // client the chart settles at about 1 per second.
    replace_all(page, "{{REQUESTS}}", std::to_string(status.requests));
    replace_all(page, "{{CONNECTIONS}}", std::to_string(status.connections));
    // Inserted without HTML escaping, so the version has to stay free of characters such as '<'
    // and '&'. Being last, its text is not searched for the other markers.
    replace_all(page, "{{VERSION}}", version);
    return page;
}

// Builds the object the page's script polls. It reads pid, uptime_ms, requests and connections by
// these names; renaming one here alone would break the page's display.
std::string render_status_json(const Status& status, const std::string& version) {
    // The four figures are written without quotes, as the script calculates with them: requests of
    // 120 and then 123 give "3 / s". The version is a quoted string put in without escaping, so a
    // quote or a backslash in it would make the JSON invalid, and the page would then show
    // "unreachable".
    return "{\"pid\":" + std::to_string(status.pid) + ",\"uptime_ms\":" + std::to_string(status.uptime_ms) +
           ",\"requests\":" + std::to_string(status.requests) +
           ",\"connections\":" + std::to_string(status.connections) + ",\"version\":\"" + version + "\"}";
}

}  // namespace orvanta::demo
