// Operations monitor: polls /status, shows running jobs with their progress,
// phase and last log lines, keeps the history up with the finished jobs,
// stops one job or all of them, and opens the whole log and result rows of
// a job. Every text from the server is set as
// text (never as HTML).
(function () {
  "use strict";

  var POLL_MS = 2000;
  // A job being stopped is asked after more often, so that its card leaves
  // "Stopping…" as soon as the job has ended.
  var STOPPING_MS = 500;
  var running = document.getElementById("opsRunning");
  if (!running) return;

  function readJson(id, fallback) {
    var el = document.getElementById(id);
    if (!el) return fallback;
    try { return JSON.parse(el.textContent || "null") || fallback; } catch (e) { return fallback; }
  }

  var texts = readJson("opsTexts", {});
  // Users who may only watch get no Stop buttons (the server refuses them).
  var canStop = running.getAttribute("data-can-stop") === "1";
  var stopAll = document.getElementById("opsStopAll");
  var messageBox = document.getElementById("opsMessage");
  var runningCount = document.getElementById("opsRunningCount");
  var recentBody = document.getElementById("opsRecent");

  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // The server gives every time with its display text ("<key>_text").
  function timeText(job, key) {
    return (job && job[key + "_text"]) || "";
  }

  // The same badge classes as the history table (colour and sign per
  // status); a status of other text keeps the neutral badge.
  function statusClass(status) {
    var known = ["ok", "error", "cancelled", "interrupted", "running", "skipped"];
    return "qv-status" + (known.indexOf(status) >= 0 ? " qv-status-" + status : "");
  }

  function postCancel(body) {
    return fetch("/cancel", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-Requested-With": "XMLHttpRequest", "Accept": "application/json" },
      body: JSON.stringify(body)
    }).then(function (r) { return r.json().catch(function () { return {}; }); })
      .then(function (data) { if (data && data.message) messageBox.textContent = data.message; poll(); });
  }

  function stopButton(job) {
    var cancelling = job.phase === "cancelling";
    var stop = el("button", "btn btn-outline-danger btn-sm qv-stop", cancelling ? (texts.stopping || "Stopping…") : (texts.stop || "Stop"));
    stop.type = "button";
    stop.disabled = cancelling;
    stop.addEventListener("click", function () {
      if (!window.confirm(texts.confirm_stop || "Stop this operation?")) return;
      stop.disabled = true;
      postCancel({ job_id: job.id });
    });
    return stop;
  }

  // One figure for the bar and its text: the items done and the share of
  // the item under way.
  function overallProgress(job) {
    var p = Number(job.progress) || 0;
    var total = Number(job.total) || 0, done = Number(job.done) || 0, item = Number(job.item_progress) || 0;
    if (total > 0 && item > 0 && done < total) p = Math.max(p, Math.floor(((done + item / 100) / total) * 100));
    return Math.max(0, Math.min(100, p));
  }

  function jobCard(job) {
    var card = el("div", "border rounded p-2 mb-2 qv-job");
    card.setAttribute("data-job-id", job.id);
    var head = el("div", "d-flex justify-content-between align-items-start gap-2");
    var title = el("div");
    var label = job.label || job.id;
    title.appendChild(el("strong", null, label));
    // The server once: a label that already names it is not followed by it.
    if (job.server_name && String(label).indexOf(job.server_name) < 0)
      title.appendChild(el("span", "text-muted ms-2 small", job.server_name));
    var meta = el("div", "small text-muted");
    var parts = [];
    if (job.phase) parts.push((texts.phase || "Phase") + ": " + job.phase);
    if (job.total) parts.push((texts.items || "Items") + ": " + job.done + "/" + job.total);
    parts.push((texts.elapsed || "Elapsed") + ": " + job.elapsed_sec + " s");
    meta.textContent = parts.join(" · ");
    title.appendChild(meta);
    head.appendChild(title);
    // A job another console runs is stopped there, not here.
    if (canStop && !job.elsewhere) head.appendChild(stopButton(job));
    card.appendChild(head);
    if (job.message) card.appendChild(el("div", "small mt-1 qv-job-message", job.message));
    var bar = el("div", "progress mt-2");
    bar.setAttribute("role", "progressbar");
    bar.setAttribute("aria-valuemin", "0");
    bar.setAttribute("aria-valuemax", "100");
    var figure = overallProgress(job);
    bar.setAttribute("aria-valuenow", String(figure));
    var fill = el("div", "progress-bar", figure + "%");
    fill.style.width = figure + "%";
    bar.appendChild(fill);
    card.appendChild(bar);
    if (job.current_item) {
      card.appendChild(el("div", "small text-muted mt-1", job.current_item + (job.item_progress ? " (" + job.item_progress + "%)" : "")));
    }
    if (job.log && job.log.length) {
      card.appendChild(el("pre", "qv-log small mt-2 mb-0", job.log.slice(-5).join("\n")));
    }
    return card;
  }

  function renderRunning(jobs) {
    running.textContent = "";
    runningCount.textContent = String(jobs.length);
    if (stopAll) stopAll.disabled = jobs.length === 0;
    if (!jobs.length) {
      running.appendChild(el("p", "text-muted mb-0", texts.no_running || "No running operations."));
      return;
    }
    jobs.forEach(function (job) { running.appendChild(jobCard(job)); });
  }

  function renderRecent(jobs) { redrawKeepingDetails(recentBody, function () { drawRecent(jobs); }); }

  // Details open under a row of `body` stay open under it when `draw` draws
  // the list again.
  function redrawKeepingDetails(body, draw) {
    var holder = document.getElementById("opsDetailRow");
    var openId = holder && body.contains(holder) ? holder.getAttribute("data-detail-of") : null;
    if (openId !== null) detailBackHome();
    draw();
    if (openId !== null) {
      var again = null;
      Array.prototype.forEach.call(body.rows, function (r) { if (r.getAttribute("data-job-id") === openId && r.style.display !== "none") again = r; });
      var panel = document.getElementById("opsDetail");
      if (again && panel) {
        placeDetail(panel, again.firstChild);
        document.getElementById("opsDetailRow").setAttribute("data-detail-of", openId);
        panel.classList.remove("d-none");
      }
    }
  }

  function drawRecent(jobs) {
    recentBody.textContent = "";
    if (!jobs.length) {
      var row = el("tr");
      var cell = el("td", "text-muted", texts.no_recent || "");
      cell.colSpan = 6;
      row.appendChild(cell);
      recentBody.appendChild(row);
      return;
    }
    jobs.forEach(function (job) {
      var row = el("tr");
      row.setAttribute("data-job-id", job.id);
      row.appendChild(el("td", null, job.label || job.id));
      var st = el("td");
      st.appendChild(el("span", "badge " + statusClass(job.status), job.status));
      row.appendChild(st);
      row.appendChild(el("td", null, job.server_name));
      row.appendChild(el("td", null, job.elapsed_sec + " s"));
      row.appendChild(el("td", null, timeText(job, "finished")));
      var act = el("td", "qv-actions");
      var btn = el("button", "btn btn-link btn-sm p-0", texts.details || "Details");
      btn.type = "button";
      btn.setAttribute("data-details", job.id);
      act.appendChild(btn);
      row.appendChild(act);
      recentBody.appendChild(row);
    });
  }

  // The history follows the finished jobs: when the recent list changes,
  // the stored page is read again until it holds every recent job (a job's
  // row is final a moment after it leaves the running list), a few times
  // at most.
  var historyTable = document.getElementById("opsHistoryTable");
  var historyBody = historyTable ? historyTable.tBodies[0] : null;
  var historyEmpty = document.getElementById("opsHistoryEmpty");
  var recentKey = null;
  var historyReads = 0;
  var HISTORY_READS = 5;

  function historyRow(job) {
    var row = el("tr");
    row.setAttribute("data-job-id", job.id);
    row.appendChild(el("td", null, job.label || job.id));
    var kind = el("td", null, job.kind_text || "");
    kind.setAttribute("data-kind", job.kind || "");
    row.appendChild(kind);
    var st = el("td");
    st.appendChild(el("span", "badge " + statusClass(job.status), job.status));
    row.appendChild(st);
    row.appendChild(el("td", null, job.server_name));
    var elapsed = el("td", null, job.elapsed_sec + " s");
    elapsed.setAttribute("data-value", String(job.elapsed_sec));
    row.appendChild(elapsed);
    var finished = el("td", null, timeText(job, "finished"));
    finished.setAttribute("data-value", job.finished || "");
    row.appendChild(finished);
    var act = el("td", "qv-actions");
    var btn = el("button", "btn btn-link btn-sm p-0", texts.details || "Details");
    btn.type = "button";
    btn.setAttribute("data-details", job.id);
    act.appendChild(btn);
    row.appendChild(act);
    return row;
  }

  function drawHistory(jobs) {
    redrawKeepingDetails(historyBody, function () {
      historyBody.textContent = "";
      jobs.forEach(function (job) { historyBody.appendChild(historyRow(job)); });
      historyTable.dispatchEvent(new Event("qv-rows-changed"));
    });
    if (historyEmpty) historyEmpty.classList.toggle("d-none", jobs.length > 0);
  }

  function followHistory(recent) {
    if (!historyBody) return;
    var key = recent.map(function (job) { return job.id + ":" + job.status; }).join("|");
    if (recentKey === null) recentKey = key;
    if (key !== recentKey) { recentKey = key; historyReads = HISTORY_READS; }
    if (historyReads <= 0) return;
    var shown = {};
    Array.prototype.forEach.call(historyBody.rows, function (r) { shown[r.getAttribute("data-job-id")] = true; });
    if (recent.every(function (job) { return shown[job.id]; })) { historyReads = 0; return; }
    historyReads--;
    return fetch("/api/operations/history", { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (data) { if (data && Array.isArray(data.jobs)) drawHistory(data.jobs); })
      .catch(function () {});
  }

  // The details open in a row right under the row they belong to; the panel
  // goes back to its own place before a list is drawn again or sorted.
  var detailHome = document.getElementById("opsDetail");
  var detailHomeParent = detailHome ? detailHome.parentNode : null;
  var detailHomeNext = detailHome ? detailHome.nextSibling : null;
  function detailBackHome() {
    var panel = document.getElementById("opsDetail");
    var holder = document.getElementById("opsDetailRow");
    if (panel && detailHomeParent && panel.parentNode !== detailHomeParent) {
      panel.classList.add("d-none");
      detailHomeParent.insertBefore(panel, detailHomeNext);
    }
    if (holder && holder.parentNode) holder.parentNode.removeChild(holder);
  }
  function placeDetail(panel, anchor) {
    var row = anchor && anchor.closest ? anchor.closest("tr") : null;
    var holder = document.getElementById("opsDetailRow");
    if (!row || !row.parentNode) return;
    if (!holder) {
      holder = document.createElement("tr");
      holder.id = "opsDetailRow";
      holder.className = "qv-detail-row";
      holder.appendChild(document.createElement("td"));
    }
    holder.firstChild.colSpan = row.children.length || 1;
    row.parentNode.insertBefore(holder, row.nextSibling);
    holder.firstChild.appendChild(panel);
    holder.classList.remove("d-none");
  }

  function showDetail(jobId, anchor) {
    var panel = document.getElementById("opsDetail");
    fetch("/api/operations/history/" + encodeURIComponent(jobId), { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.json(); })
      .then(function (job) {
        if (!job || job.error) { messageBox.textContent = texts.not_found || "Not found"; return; }
        document.getElementById("opsDetailTitle").textContent = (job.label || job.id) + " — " + job.status;
        document.getElementById("opsDetailSummary").textContent =
          [job.message, (texts.elapsed || "Elapsed") + ": " + job.elapsed_sec + " s", timeText(job, "started") + " – " + timeText(job, "finished")]
            .filter(Boolean).join(" · ");
        var table = document.getElementById("opsDetailRows");
        var thead = table.querySelector("thead"), tbody = table.querySelector("tbody");
        thead.textContent = ""; tbody.textContent = "";
        var rows = job.details || [];
        if (rows.length) {
          var keys = Object.keys(rows[0]);
          var hr = el("tr");
          var headings = texts.columns || {};
          // A key without a heading of its own reads as words, never as the key.
          var words = function (k) { var t = String(k).replace(/_/g, " "); return t.charAt(0).toUpperCase() + t.slice(1); };
          keys.forEach(function (k) { hr.appendChild(el("th", null, headings[k] || words(k))); });
          thead.appendChild(hr);
          var resultStatus = texts.result_status || {};
          var cellText = function (r, k) {
            var v = r[k] === null || r[k] === undefined ? "" : r[k];
            if (k === "status" && resultStatus[v]) return resultStatus[v];
            // A stopped database made no file: its compression says nothing.
            if (k === "compression_info" && r.status === "CANCELLED" && v === "CANCELLED") return "—";
            return v;
          };
          rows.forEach(function (r) {
            var tr = el("tr");
            if (r.status === "CANCELLED") tr.className = "qv-result-stopped";
            keys.forEach(function (k) { tr.appendChild(el("td", null, cellText(r, k))); });
            tbody.appendChild(tr);
          });
        }
        document.getElementById("opsDetailLog").textContent = (job.log || []).join("\n");
        placeDetail(panel, anchor);
        var holderRow = document.getElementById("opsDetailRow");
        if (holderRow) holderRow.setAttribute("data-detail-of", jobId);
        panel.classList.remove("d-none");
        panel.scrollIntoView({ block: "nearest" });
      })
      .catch(function () {});
  }

  document.addEventListener("click", function (ev) {
    var target = ev.target.closest ? ev.target.closest("[data-details]") : null;
    if (target) showDetail(target.getAttribute("data-details"), target);
  });
  document.getElementById("opsDetailClose").addEventListener("click", detailBackHome);
  // A sorted or paged table closes the details of its rows.
  document.addEventListener("click", function (ev) {
    var head = ev.target.closest ? ev.target.closest("th[data-sort], .qv-pager, .pagination") : null;
    if (head && document.getElementById("opsDetailRow")) detailBackHome();
  }, true);
  if (stopAll) stopAll.addEventListener("click", function () {
    if (!window.confirm(texts.confirm_stop_all || "Stop all running operations?")) return;
    stopAll.disabled = true;
    postCancel({ all: true });
  });

  var timer = null;
  var stopping = false;
  function poll() {
    if (timer) { clearTimeout(timer); timer = null; }
    fetch("/status", { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (data) {
        if (data) {
          messageBox.textContent = data.message || "";
          renderRunning(data.jobs || []);
          renderRecent(data.recent_jobs || []);
          stopping = (data.jobs || []).some(function (job) { return job.phase === "cancelling"; });
          return followHistory(data.recent_jobs || []);
        }
      })
      .catch(function () {})
      .then(function () { timer = setTimeout(poll, stopping ? STOPPING_MS : POLL_MS); });
  }

  renderRunning(readJson("opsInitialJobs", []));
  renderRecent(readJson("opsInitialRecent", []));
  poll();
})();
