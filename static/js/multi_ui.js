// Multi-operation page: fills the lists from the catalogue API for the
// chosen server and repository, starts operations with scripted requests,
// shows the pages' error codes as alerts and polls /status for the monitor.
// Every text from the server is set as text, never as HTML.
(function () {
  "use strict";

  var pageEl = document.getElementById("muPage");
  if (!pageEl) return;
  var page = {};
  try { page = JSON.parse(pageEl.textContent || "{}") || {}; } catch (e) { page = {}; }

  // The page's error codes with their texts in the page language.
  var ERRORS = page.error_texts || {};
  var texts = {};
  try { texts = JSON.parse((document.getElementById("muTexts") || {}).textContent || "{}") || {}; } catch (e) { texts = {}; }

  var server = document.getElementById("muServer");
  var repo = document.getElementById("muRepo");
  var errorBox = document.getElementById("muError");
  var messageBox = document.getElementById("muMessage");

  // The alert area holds the latest answer: an error hides the last message and back.
  function showError(text) {
    messageBox.classList.add("d-none");
    errorBox.textContent = text || texts.failed || "Error";
    errorBox.classList.remove("d-none");
  }
  function showMessage(text) {
    errorBox.classList.add("d-none");
    messageBox.textContent = text || texts.done || "OK";
    messageBox.classList.remove("d-none");
  }
  if (page.error) showError(ERRORS[page.error] || page.error);

  var chosen = (page.selected_server_id || "").trim() || page.default_server_id || "";
  if (chosen && server) server.value = chosen;

  function serverId() { return server ? server.value : ""; }
  function query(extra) {
    var q = new URLSearchParams(extra || {});
    if (serverId()) q.set("server_id", serverId());
    if (repo && repo.value) q.set("repository_id", repo.value);
    return q.toString();
  }
  function getJson(path, extra) {
    return fetch(path + "?" + query(extra), { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.json().then(function (d) { if (!r.ok) throw new Error(d.error || r.status); return d; }); });
  }
  // The answer of an action as an object with its message, or an Error with
  // the reason: a JSON answer speaks for itself; a page (the form flow's
  // redirect) answers with its error code, the sign-in page with the ended
  // session, any other page with "nothing done".
  function answerOf(r) {
    var type = r.headers.get("Content-Type") || "";
    if (type.indexOf("json") >= 0) {
      return r.json().catch(function () { return {}; }).then(function (d) {
        if (!r.ok || d.error || d.ok === false || d.success === false) {
          throw new Error(d.error || d.message || ((texts.failed || "Error") + " (" + r.status + ")"));
        }
        return d;
      });
    }
    var url = null;
    try { url = new URL(r.url); } catch (e) { url = null; }
    var code = url ? url.searchParams.get("error") : null;
    if (code) throw new Error(ERRORS[code] || code);
    if (!r.ok) throw new Error((texts.failed || "Error") + " (" + r.status + ")");
    if (url && url.pathname === "/login") throw new Error(texts.signed_out || "Signed out");
    throw new Error(texts.nothing_done || "Nothing done");
  }
  function post(path, fields) {
    var body = new URLSearchParams(fields);
    return fetch(path, {
      method: "POST", credentials: "same-origin", body: body,
      headers: { "X-Requested-With": "XMLHttpRequest", "Accept": "application/json" }
    }).then(answerOf);
  }
  function postJson(path, data) {
    return fetch(path, {
      method: "POST", credentials: "same-origin", body: JSON.stringify(data),
      headers: { "Content-Type": "application/json", "X-Requested-With": "XMLHttpRequest", "Accept": "application/json" }
    }).then(answerOf);
  }
  // A start: the monitor is cleared to the new job at once, then followed.
  function started(d) {
    showMessage(d.message);
    beginWatch(d.message);
  }
  function fill(select, values) {
    while (select.firstChild) select.removeChild(select.firstChild);
    values.forEach(function (v) {
      var o = document.createElement("option");
      o.value = typeof v === "string" ? v : v.value;
      o.textContent = typeof v === "string" ? v : v.text;
      select.appendChild(o);
    });
  }
  function selected(select) {
    return Array.prototype.filter.call(select.options, function (o) { return o.selected; }).map(function (o) { return o.value; });
  }

  var dateSel = document.getElementById("muDate");
  var dateDbs = document.getElementById("muDateDbs");
  var fileDb = document.getElementById("muFileDb");
  var files = document.querySelector("#muFiles tbody");
  var targetBtn = document.getElementById("muTargetBtn");
  var targetName = document.getElementById("muTargetName");
  var chosenFile = null;

  function loadDates() {
    return getJson("/api/available_dates").then(function (d) {
      fill(dateSel, d.dates || []);
      return loadDateDatabases();
    }).catch(function (e) { showError(e.message); });
  }
  function loadDateDatabases() {
    if (!dateSel.value) { fill(dateDbs, []); return Promise.resolve(); }
    return getJson("/api/restore_databases_for_date", { date: dateSel.value })
      .then(function (d) { fill(dateDbs, d.databases || []); })
      .catch(function (e) { showError(e.message); });
  }
  function loadBackupDatabases() {
    return getJson("/api/databases_with_backups").then(function (d) {
      fill(fileDb, d.databases || []);
      return loadFiles();
    }).catch(function (e) { showError(e.message); });
  }
  function loadFiles() {
    while (files.firstChild) files.removeChild(files.firstChild);
    chosenFile = null;
    targetBtn.disabled = true;
    if (!fileDb.value) return Promise.resolve();
    return getJson("/api/backup_files", { db: fileDb.value }).then(function (d) {
      (d.files || []).forEach(function (f) {
        var tr = document.createElement("tr");
        var td = document.createElement("td");
        td.textContent = f;
        tr.appendChild(td);
        var act = document.createElement("td");
        act.className = "text-end text-nowrap";
        var pick = document.createElement("button");
        pick.type = "button"; pick.className = "btn btn-link btn-sm p-0 me-2"; pick.textContent = "✓";
        pick.title = "Choose";
        pick.addEventListener("click", function () {
          chosenFile = f; targetBtn.disabled = false;
          Array.prototype.forEach.call(files.children, function (row) { row.classList.remove("table-active"); });
          tr.classList.add("table-active");
          if (!targetName.value) targetName.value = fileDb.value + "_copy";
        });
        var del = document.createElement("button");
        del.type = "button"; del.className = "btn btn-link btn-sm p-0 text-danger"; del.textContent = "✕";
        del.title = "Delete";
        del.addEventListener("click", function () {
          if (!window.confirm(f)) return;
          var form = document.createElement("form");
          form.method = "post"; form.action = "/delete";
          var fields = { database: fileDb.value, backup_file: f, server_id: serverId(), repository_id: repo.value };
          Object.keys(fields).forEach(function (k) {
            var i = document.createElement("input"); i.type = "hidden"; i.name = k; i.value = fields[k] || ""; form.appendChild(i);
          });
          document.body.appendChild(form); form.submit();
        });
        act.appendChild(pick); act.appendChild(del);
        tr.appendChild(act);
        files.appendChild(tr);
      });
    }).catch(function (e) { showError(e.message); });
  }
  function loadRoleDumps() {
    var q = repo && repo.value ? { repository_id: repo.value } : {};
    return fetch("/api/list_role_dumps?" + new URLSearchParams(q), { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.json(); })
      .then(function (d) {
        fill(document.getElementById("muRoleDumps"), (d.dumps || []).map(function (x) {
          return { value: x.path, text: x.date + " — " + x.server_name + " (" + x.filename + ")" };
        }));
      }).catch(function () {});
  }

  dateSel.addEventListener("change", loadDateDatabases);
  fileDb.addEventListener("change", loadFiles);
  if (repo) repo.addEventListener("change", function () { loadDates(); loadBackupDatabases(); loadRoleDumps(); });

  document.getElementById("muBackupForm").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var all = document.getElementById("muAll").checked;
    post("/backup_server", {
      server_id: serverId(), repository_id: repo.value,
      databases: all ? "all" : selected(document.getElementById("muDatabases")).join(","),
      include_roles_backup: document.getElementById("muRoles").checked ? "1" : "0",
      send_email_report: document.getElementById("muEmail").checked ? "1" : "0"
    }).then(started).catch(function (e) { showError(e.message); });
  });
  document.getElementById("muRestoreDateForm").addEventListener("submit", function (ev) {
    ev.preventDefault();
    if (!dateSel.value) { showError(texts.choose_date); return; }
    var dbs = selected(dateDbs);
    if (!dbs.length) { showError(texts.choose_databases); return; }
    post("/restore_selected", {
      restore_date: dateSel.value, source_server_id: serverId(), target_server_id: serverId(),
      repository_id: repo.value, databases: dbs.join(",")
    }).then(started).catch(function (e) { showError(e.message); });
  });
  document.getElementById("muRestoreAll").addEventListener("click", function () {
    if (!dateSel.value) { showError(texts.choose_date); return; }
    post("/restore_all", {
      restore_date: dateSel.value, source_server_id: serverId(), target_server_id: serverId(),
      repository_id: repo.value, databases: "all"
    }).then(started).catch(function (e) { showError(e.message); });
  });
  document.getElementById("muCopyRoles").addEventListener("click", function () {
    var target = document.getElementById("muRolesTarget").value;
    if (!target) { showError(texts.choose_target); return; }
    showMessage(texts.starting);
    postJson("/migrate_roles_between_servers", { source_server_id: serverId(), target_server_id: target })
      .then(function (d) { showMessage(d.message); loadRoleDumps(); })
      .catch(function (e) { showError(e.message); });
  });
  document.getElementById("muTargetForm").addEventListener("submit", function (ev) {
    ev.preventDefault();
    if (!chosenFile) return;
    post("/restore_to_target", {
      source_db: fileDb.value, backup_file: chosenFile, target_db_name: targetName.value,
      source_server_id: serverId(), target_server_id: serverId(), repository_id: repo.value
    }).then(started).catch(function (e) { showError(e.message); });
  });
  document.getElementById("muDumpRoles").addEventListener("click", function () {
    showMessage(texts.starting);
    post("/dump_roles", { server_id: serverId(), repository_id: repo.value })
      .then(function (d) { showMessage(d.message); loadRoleDumps(); }).catch(function (e) { showError(e.message); });
  });
  document.getElementById("muRestoreRoles").addEventListener("click", function () {
    var path = document.getElementById("muRoleDumps").value;
    if (!path) { showError(texts.choose_dump); return; }
    showMessage(texts.starting);
    post("/restore_roles", { roles_file_path: path, target_server_id: serverId() })
      .then(function (d) { showMessage(d.message); }).catch(function (e) { showError(e.message); });
  });

  var progress = document.getElementById("muProgress");
  var statusLine = document.getElementById("muStatus");
  var logBox = document.getElementById("muLog");
  // Polling: every second while an operation runs or one was just started
  // here, every 8 s when idle. Right after a start the global status may
  // still be the previous run's ("completed", 100 %): such a snapshot, the
  // same as the last one seen before the start, is not shown until the new
  // run has written its own (or WATCH_MS have passed).
  var FAST_MS = 1000, IDLE_MS = 8000, WATCH_MS = 15000;
  var timer = null;
  var lastSeen = "";
  var watch = null;  // {since, before}
  function snapshotKey(s) { return [s.running, s.progress, s.message, (s.log || []).length, s.error].join("|"); }
  function render(s) {
    var p = Math.max(0, Math.min(100, Number(s.progress) || 0));
    progress.style.width = p + "%";
    progress.textContent = p ? p + "%" : "";
    progress.classList.toggle("bg-danger", !!s.error);
    statusLine.textContent = s.message || "";
    logBox.textContent = (s.log || []).join("\n");
    logBox.classList.toggle("d-none", !(s.log || []).length);
  }
  function beginWatch(message) {
    watch = { since: Date.now(), before: lastSeen };
    render({ progress: 0, message: message || texts.starting || "", log: [], error: false });
    poll();
  }
  function poll() {
    if (timer) clearTimeout(timer);
    fetch("/status", { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.json(); })
      .then(function (s) {
        var key = snapshotKey(s);
        var active = !!s.running || (s.jobs || []).length > 0;
        if (watch) {
          var stale = key === watch.before && Date.now() - watch.since < WATCH_MS;
          if (stale) {
            timer = setTimeout(poll, FAST_MS);
            return;
          }
          if (!active) watch = null;  // the new run has finished and shown its end
        }
        lastSeen = key;
        render(s);
        timer = setTimeout(poll, active || watch ? FAST_MS : IDLE_MS);
      }).catch(function () { timer = setTimeout(poll, IDLE_MS); });
  }

  loadDates();
  loadBackupDatabases();
  loadRoleDumps();
  poll();
})();
