// Backup-size charts of the dashboard and the charts page, and the dismiss
// buttons of the dashboard's backup alerts.
(function () {
  "use strict";
  var RED = "#dc3545";
  var BLUE = "#0d6efd";
  var GREY = "#6c757d";

  function readJson(id, fallback) {
    var el = document.getElementById(id);
    if (!el) return fallback;
    try { return JSON.parse(el.textContent || "null") || fallback; } catch (e) { return fallback; }
  }

  function entryOf(e) {
    if (Array.isArray(e)) return { date: String(e[0]), size_kb: Number(e[1]) || 0, duration_sec: e.length > 2 ? e[2] : null };
    return e || {};
  }

  function series(data) {
    if (Array.isArray(data)) return data.map(function (s) { return { db: s.db, entries: s.entries || [] }; });
    return Object.keys(data || {}).map(function (k) { return { db: k, entries: data[k] || [] }; });
  }

  function draw(container, item, highlight, withDurations) {
    var col = document.createElement("div");
    col.className = "col-12 col-xl-6";
    var card = document.createElement("div");
    card.className = "border rounded p-2 h-100";
    var title = document.createElement("h3");
    title.className = "h6";
    title.textContent = item.db;
    var box = document.createElement("div");
    box.style.position = "relative";
    box.style.height = "220px";
    var canvas = document.createElement("canvas");
    canvas.setAttribute("data-chart-db", item.db);
    box.appendChild(canvas);
    card.appendChild(title);
    card.appendChild(box);
    col.appendChild(card);
    container.appendChild(col);

    var entries = item.entries.map(entryOf);
    var anomalies = 0;
    var colors = entries.map(function (e) {
      if (highlight && e.anomaly) { anomalies++; return RED; }
      return BLUE;
    });
    canvas.setAttribute("data-anomalies", String(anomalies));
    var datasets = [{
      label: "KB", data: entries.map(function (e) { return e.size_kb; }), yAxisID: "y",
      borderColor: BLUE, backgroundColor: BLUE, pointBackgroundColor: colors, pointBorderColor: colors,
      pointRadius: entries.map(function (e) { return highlight && e.anomaly ? 5 : 3; }), tension: 0.2
    }];
    var scales = { y: { beginAtZero: true, title: { display: true, text: "KB" } } };
    if (withDurations && entries.some(function (e) { return e.duration_sec !== null && e.duration_sec !== undefined; })) {
      datasets.push({ label: "s", data: entries.map(function (e) { return e.duration_sec; }), yAxisID: "y1",
        borderColor: GREY, backgroundColor: GREY, borderDash: [4, 4], pointRadius: 2 });
      scales.y1 = { beginAtZero: true, position: "right", grid: { drawOnChartArea: false }, title: { display: true, text: "s" } };
    }
    if (typeof window.Chart !== "function") return;
    new window.Chart(canvas, {
      type: "line",
      data: { labels: entries.map(function (e) { return e.date; }), datasets: datasets },
      options: { responsive: true, maintainAspectRatio: false, animation: false, scales: scales,
        plugins: { legend: { display: datasets.length > 1 } } }
    });
  }

  function drawAll() {
    var container = document.getElementById("qvCharts");
    if (!container) return;
    var settings = readJson("qvChartSettings", { highlight: true });
    var withDurations = container.getAttribute("data-durations") === "1";
    series(readJson("qvChartData", [])).forEach(function (item) {
      draw(container, item, settings.highlight !== false, withDurations);
    });
    container.setAttribute("data-drawn", "1");
  }

  function wireDismiss() {
    document.addEventListener("click", function (ev) {
      var btn = ev.target.closest ? ev.target.closest("[data-dismiss-alert]") : null;
      if (!btn) return;
      var li = btn.closest("[data-alert]");
      if (!li) return;
      btn.disabled = true;
      var sid = li.getAttribute("data-server-id");
      fetch("/api/dismiss_backup_alert", {
        method: "POST", credentials: "same-origin",
        headers: { "Content-Type": "application/json", "Accept": "application/json" },
        body: JSON.stringify({ db: li.getAttribute("data-db"), kind: li.getAttribute("data-kind"), server_id: sid === "" ? null : sid })
      }).then(function (resp) {
        if (!resp.ok) throw new Error(String(resp.status));
        var group = li.closest("[data-alert-group]");
        li.remove();
        if (group && !group.querySelector("[data-alert]")) group.remove();
      }).catch(function () { btn.disabled = false; });
    });
  }

  function wireRefresh() {
    var btn = document.getElementById("chRefresh");
    if (!btn) return;
    btn.addEventListener("click", function () {
      btn.disabled = true;
      fetch("/api/charts/refresh_cache", { method: "POST", credentials: "same-origin",
        headers: { "Content-Type": "application/json", "Accept": "application/json" }, body: "{}" })
        .then(function (resp) { return resp.json(); })
        .then(function (data) {
          var msg = document.getElementById("chMessage");
          if (msg) { msg.textContent = data.message || data.error || ""; msg.classList.remove("d-none"); }
        })
        .finally(function () { btn.disabled = false; });
    });
  }

  function selectValues() {
    ["dbServer", "dbRepo", "dbDatabase"].forEach(function (id) {
      var el = document.getElementById(id);
      if (el && el.getAttribute("data-selected")) el.value = el.getAttribute("data-selected").trim();
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    selectValues();
    drawAll();
    wireDismiss();
    wireRefresh();
  });
})();
