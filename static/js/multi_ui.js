// Multi-operation page: fills the lists from the catalogue API for the
// chosen server and repository, starts operations with scripted requests,
// shows the pages' error codes as alerts and polls /status for the monitor.
// Before anything that drops an existing database (a restore over it, a
// migration that replaces it) the page asks the server which of the named
// databases exist and lets the user confirm or cancel in a dialog that
// names each of them with its server; nothing is sent before that answer.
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
  // Roles are a whole server's work: a user narrowed to some databases has
  // no roles controls, and nothing is asked of the roles routes.
  var canRoles = !!page.can_roles && !!document.getElementById("muRoleDumps");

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
  function clearError() { errorBox.classList.add("d-none"); errorBox.textContent = ""; }
  // A database name as the page shows it (blanks at its ends marked); the
  // value sent stays the name as it is.
  var shown = window.qvShownName || function (name) { return name; };
  function asNames(list) { return (list || []).map(function (n) { return { value: n, text: shown(n) }; }); }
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
  // A list value is sent as one field per entry, so that every entry (a
  // database name with a blank or a comma in it) arrives whole.
  function post(path, fields) {
    var body = new URLSearchParams();
    Object.keys(fields).forEach(function (k) {
      var v = fields[k];
      if (Array.isArray(v)) v.forEach(function (x) { body.append(k, x); });
      else body.append(k, v);
    });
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
  // `names`, when given, are the databases the run was sent for.
  function started(d, names) {
    var text = d.message || "";
    if (names && names.length) text += " " + names.map(shown).join(", ");
    showMessage(text);
    beginWatch(d.message);
  }
  // Refills a list; the values chosen before stay chosen where they are
  // still listed.
  function fill(select, values) {
    var kept = {};
    Array.prototype.forEach.call(select.options, function (o) { if (o.selected) kept[o.value] = true; });
    while (select.firstChild) select.removeChild(select.firstChild);
    values.forEach(function (v) {
      var o = document.createElement("option");
      o.value = typeof v === "string" ? v : v.value;
      o.textContent = typeof v === "string" ? v : v.text;
      select.appendChild(o);
    });
    var again = Array.prototype.filter.call(select.options, function (o) { return kept[o.value]; });
    if (again.length) {
      if (!select.multiple) select.value = again[0].value;
      else again.forEach(function (o) { o.selected = true; });
    }
  }
  function selected(select) {
    return Array.prototype.filter.call(select.options, function (o) { return o.selected; }).map(function (o) { return o.value; });
  }
  function serverName(select, id) {
    var o = Array.prototype.find.call(select.options, function (x) { return x.value === String(id); });
    return o ? (o.getAttribute("data-name") || o.textContent) : String(id);
  }

  // ---- The question before a replace ----

  // Which of `names` exist on server `id`, each asked live on its own, four
  // questions at a time. A name whose presence cannot be learnt counts as
  // existing, marked unsure: the dialog then asks rather than keeps quiet.
  function existingOn(id, names) {
    var out = [];
    var queue = names.slice();
    function next() {
      if (!queue.length) return Promise.resolve();
      var name = queue.shift();
      var q = new URLSearchParams({ server_id: id, db_name: name });
      return fetch("/api/database_exists?" + q, { credentials: "same-origin", headers: { "Accept": "application/json" } })
        .then(function (r) { return r.json().then(function (d) { if (!r.ok) throw new Error(d.error || r.status); return d; }); })
        .then(function (d) {
          // The server's own spelling is the database a replace would take.
          if (d.exists) out.push({ name: name, existing: typeof d.name === "string" && d.name ? d.name : name, sure: true });
        },
              function () { out.push({ name: name, sure: false }); })
        .then(next);
    }
    var workers = [];
    for (var i = 0; i < Math.min(4, names.length); i++) workers.push(next());
    return Promise.all(workers).then(function () {
      return names.map(function (n) { return out.find(function (e) { return e.name === n; }); }).filter(Boolean);
    });
  }

  var dialog = document.getElementById("muReplaceDialog");
  var dialogList = document.getElementById("muReplaceList");
  var dialogConfirm = document.getElementById("muReplaceConfirm");
  var modal = null;
  var answerDialog = null;  // resolves the open question
  function closeDialog(yes) {
    var settle = answerDialog;
    answerDialog = null;
    if (modal) modal.hide();
    else { dialog.classList.remove("show"); dialog.style.display = "none"; dialog.setAttribute("aria-hidden", "true"); }
    if (settle) settle(yes);
  }
  if (dialog) {
    if (window.bootstrap && window.bootstrap.Modal) {
      modal = new window.bootstrap.Modal(dialog, { backdrop: "static", keyboard: true });
      // Escape or any other way out of the dialog is a cancel.
      dialog.addEventListener("hidden.bs.modal", function () { if (answerDialog) closeDialog(false); });
    }
    Array.prototype.forEach.call(dialog.querySelectorAll("[data-mu-cancel]"), function (b) {
      b.addEventListener("click", function () { closeDialog(false); });
    });
    dialogConfirm.addEventListener("click", function () { closeDialog(true); });
  }
  // Resolves true when nothing would be replaced or the user confirms the
  // list of `items` ({name, sure}) on the server named `server`.
  function confirmReplace(items, server) {
    if (!items.length) return Promise.resolve(true);
    while (dialogList.firstChild) dialogList.removeChild(dialogList.firstChild);
    items.forEach(function (it) {
      var li = document.createElement("li");
      var strong = document.createElement("strong");
      strong.textContent = it.existing && it.existing !== it.name ? shown(it.name) + " → " + shown(it.existing) : shown(it.name);
      var parts = (texts.on_server || "{db} on server {server}").split("{db}");
      function withServer(text) { return (text || "").split("{server}").join(server); }
      li.appendChild(document.createTextNode(withServer(parts[0])));
      li.appendChild(strong);
      li.appendChild(document.createTextNode(withServer(parts.slice(1).join(""))));
      if (!it.sure) li.appendChild(document.createTextNode(" " + (texts.not_checked || "")));
      li.setAttribute("data-db", it.name);
      dialogList.appendChild(li);
    });
    // A question still open (a second click) counts as cancelled.
    if (answerDialog) { var open = answerDialog; answerDialog = null; open(false); }
    return new Promise(function (resolve) {
      answerDialog = resolve;
      if (modal) modal.show();
      else { dialog.style.display = "block"; dialog.classList.add("show"); dialog.removeAttribute("aria-hidden"); }
    });
  }
  // Runs `start` once the databases `names` of server `id` that exist have
  // been confirmed as replaced; a cancel sends nothing.
  function afterConfirm(id, names, serverText, start) {
    return existingOn(id, names).then(function (items) {
      return confirmReplace(items, serverText);
    }).then(function (yes) { if (yes) return statusNow().then(start); });
  }

  var dateSel = document.getElementById("muDate");
  var dateDbs = document.getElementById("muDateDbs");
  var fileDb = document.getElementById("muFileDb");
  var files = document.querySelector("#muFiles tbody");
  var targetBtn = document.getElementById("muTargetBtn");
  var targetName = document.getElementById("muTargetName");
  var chosenFile = null;

  var noDates = document.getElementById("muNoDates");
  // The date list or its empty text, never both.
  function showDates(values) {
    fill(dateSel, values);
    dateSel.classList.toggle("d-none", !values.length);
    noDates.classList.toggle("d-none", values.length > 0);
  }
  function loadDates() {
    return getJson("/api/available_dates").then(function (d) {
      showDates(d.dates || []);
      return loadDateDatabases();
    }).catch(function (e) { showError(e.message); });
  }
  function loadDateDatabases() {
    if (!dateSel.value) { fill(dateDbs, []); return Promise.resolve(); }
    return getJson("/api/restore_databases_for_date", { date: dateSel.value })
      .then(function (d) { fill(dateDbs, asNames(d.databases)); })
      .catch(function (e) { showError(e.message); });
  }
  function loadBackupDatabases() {
    return getJson("/api/databases_with_backups").then(function (d) {
      fill(fileDb, asNames(d.databases));
      return loadFiles();
    }).catch(function (e) { showError(e.message); });
  }
  // A text with its "{name}" places filled (a value is never read as a pattern).
  function filled(text, values) {
    return String(text || "").replace(/\{(\w+)\}/g, function (all, k) {
      return Object.prototype.hasOwnProperty.call(values, k) ? values[k] : all;
    });
  }
  // The moment a backup's name carries ("YYYY-MM-DD", with its time when it
  // has one), or "".
  function fileMoment(name) {
    var m = /(\d{4}-\d{2}-\d{2})(?:[_ T](\d{2})[-:](\d{2})(?:[-:](\d{2}))?)?/.exec(name);
    if (!m) return "";
    return m[1] + (m[2] ? " " + m[2] + ":" + m[3] + (m[4] ? ":" + m[4] : "") : "");
  }
  function isArchive(name) { return /\.ozk$/i.test(name); }
  // Where a backup of the page's server and repository is named.
  function fileFields(name, db) {
    var q = { file: name, database: db };
    if (serverId()) q.server_id = serverId();
    if (repo && repo.value) q.repository_id = repo.value;
    return q;
  }
  function smallButton(cls, text, title) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "btn btn-sm " + cls;
    b.textContent = text;
    if (title) { b.title = title; b.setAttribute("aria-label", title); }
    return b;
  }
  // The SQL of an archive, prepared on the server while the monitor shows
  // its progress, then fetched once through its token.
  function preparedStatus(id) {
    return new Promise(function (resolve, reject) {
      function ask() {
        fetch("/api/prepare_ozk_sql/status/" + encodeURIComponent(id), { credentials: "same-origin", headers: { "Accept": "application/json" } })
          .then(function (r) { return r.json().then(function (d) { return { ok: r.ok, d: d }; }); })
          .then(function (x) {
            if (!x.ok || x.d.status === "error") reject(new Error(x.d.error || texts.failed || "Error"));
            else if (x.d.status === "ready") resolve(x.d);
            else setTimeout(ask, 1000);
          }, function () { setTimeout(ask, 2000); });
      }
      ask();
    });
  }
  function downloadSql(name, db, button) {
    var fields = fileFields(name, db);
    var body = { file_name: fields.file, database: fields.database };
    if (fields.server_id) body.server_id = fields.server_id;
    if (fields.repository_id) body.repository_id = fields.repository_id;
    var label = button.textContent;
    button.disabled = true;
    button.textContent = texts.preparing_sql || label;
    statusNow().then(function () { return postJson("/api/prepare_ozk_sql", body); }).then(function (d) {
      started(d);
      return preparedStatus(d.job_id);
    }).then(function (ready) {
      var a = document.createElement("a");
      a.href = "/download_prepared_sql/" + encodeURIComponent(ready.token);
      a.download = ready.download_name || "";
      a.className = "d-none";
      document.body.appendChild(a);
      a.click();
      a.remove();
    }).catch(function (e) { showError(e.message); }).then(function () {
      button.disabled = false;
      button.textContent = label;
    });
  }
  // The list of one database's backups; the file chosen before stays chosen
  // while it is still listed.
  var filesAsked = 0;  // only the latest answer fills the list
  function loadFiles() {
    var asked = ++filesAsked;
    var keep = chosenFile;
    while (files.firstChild) files.removeChild(files.firstChild);
    chosenFile = null;
    targetBtn.disabled = true;
    if (!fileDb.value) return Promise.resolve();
    var db = fileDb.value;
    return getJson("/api/backup_files", { db: db }).then(function (d) {
      if (asked !== filesAsked) return;
      (d.files || []).forEach(function (f) {
        var tr = document.createElement("tr");
        tr.setAttribute("data-file", f);
        var td = document.createElement("td");
        td.className = "qv-file-name";
        td.textContent = f;
        tr.appendChild(td);
        var act = document.createElement("td");
        act.className = "text-end qv-file-actions";
        function choose() {
          chosenFile = f; targetBtn.disabled = false;
          Array.prototype.forEach.call(files.children, function (row) { row.classList.remove("table-active"); });
          tr.classList.add("table-active");
        }
        var pick = smallButton("btn-link p-0 me-2 qv-file-pick", "✓", texts.use_file || "Use this file");
        pick.addEventListener("click", function () {
          choose();
          if (!targetName.value) targetName.value = db + "_copy";
        });
        act.appendChild(pick);
        if (page.can_download && isArchive(f)) {
          var raw = document.createElement("a");
          raw.className = "btn btn-link btn-sm p-0 me-2 qv-file-archive";
          raw.href = "/download_ozk_file?" + new URLSearchParams(fileFields(f, db));
          raw.setAttribute("download", f);
          raw.textContent = texts.download_archive || "Download archive";
          act.appendChild(raw);
          var sqlButton = smallButton("btn-link p-0 me-2 qv-file-sql", texts.download_sql || "Download SQL");
          sqlButton.addEventListener("click", function () { downloadSql(f, db, sqlButton); });
          act.appendChild(sqlButton);
        }
        var del = smallButton("btn-link p-0 text-danger qv-file-delete", "✕", texts.delete || "Delete");
        del.addEventListener("click", function () {
          var moment = fileMoment(f);
          var values = { file: f, db: db, server: serverName(server, serverId()), date: moment };
          var question = moment ? filled(texts.confirm_delete_dated, values) : filled(texts.confirm_delete, values);
          if (!window.confirm(question || f)) return;
          var form = document.createElement("form");
          form.method = "post"; form.action = "/delete";
          var fields = { database: db, backup_file: f, server_id: serverId(), repository_id: repo.value };
          Object.keys(fields).forEach(function (k) {
            var i = document.createElement("input"); i.type = "hidden"; i.name = k; i.value = fields[k] || ""; form.appendChild(i);
          });
          document.body.appendChild(form); form.submit();
        });
        act.appendChild(del);
        tr.appendChild(act);
        files.appendChild(tr);
        if (f === keep) choose();
      });
    }).catch(function (e) { showError(e.message); });
  }
  // Everything the page lists from the server, asked again.
  function refreshLists() {
    loadDates();
    loadBackupDatabases();
    loadRoleDumps();
    loadServerDatabases();
    if (migSource) loadMigDatabases();
  }
  // The backup form's list of the page's server, the databases chosen
  // before still chosen.
  function loadServerDatabases() {
    var list = document.getElementById("muDatabases");
    if (!list || !serverId()) return Promise.resolve();
    var q = new URLSearchParams({ server_id: serverId() });
    return fetch("/api/list_databases?" + q, { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (d) { if (d && Array.isArray(d.databases)) fill(list, asNames(d.databases)); })
      .catch(function () {});
  }
  function loadRoleDumps() {
    if (!canRoles) return Promise.resolve();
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
    statusNow().then(function () {
      var fields = {
        server_id: serverId(), repository_id: repo.value,
        include_roles_backup: canRoles && document.getElementById("muRoles").checked ? "1" : "0",
        send_email_report: document.getElementById("muEmail").checked ? "1" : "0"
      };
      if (all) fields.databases = "all";
      else fields.database = selected(document.getElementById("muDatabases"));
      return post("/backup_server", fields);
    }).then(started).catch(function (e) { showError(e.message); });
  });
  // A date restore goes back onto the page's server, over the databases of
  // the same names.
  function restoreDate(path, dbs) {
    var sid = serverId();
    return afterConfirm(sid, dbs, serverName(server, sid), function () {
      return post(path, {
        restore_date: dateSel.value, source_server_id: sid, target_server_id: sid,
        repository_id: repo.value, database: dbs
      }).then(started);
    }).catch(function (e) { showError(e.message); });
  }
  document.getElementById("muRestoreDateForm").addEventListener("submit", function (ev) {
    ev.preventDefault();
    if (!dateSel.value) { showError(texts.choose_date); return; }
    var dbs = selected(dateDbs);
    if (!dbs.length) { showError(texts.choose_databases); return; }
    restoreDate("/restore_selected", dbs);
  });
  // "All of this date" is the list the server names now: the one asked
  // about is the one sent, so no database outside the question is touched.
  document.getElementById("muRestoreAll").addEventListener("click", function () {
    if (!dateSel.value) { showError(texts.choose_date); return; }
    getJson("/api/restore_databases_for_date", { date: dateSel.value }).then(function (d) {
      var dbs = d.databases || [];
      if (!dbs.length) { showError(texts.no_date_databases); return; }
      return restoreDate("/restore_all", dbs);
    }).catch(function (e) { showError(e.message); });
  });
  if (canRoles) document.getElementById("muCopyRoles").addEventListener("click", function () {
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
    var sid = serverId();
    var source = fileDb.value, file = chosenFile;
    // An empty target name restores over the source database itself.
    var target = targetName.value.trim() || source;
    afterConfirm(sid, [target], serverName(server, sid), function () {
      return post("/restore_to_target", {
        source_db: source, backup_file: file, target_db_name: target,
        source_server_id: sid, target_server_id: sid, repository_id: repo.value
      }).then(started);
    }).catch(function (e) { showError(e.message); });
  });
  if (canRoles) document.getElementById("muDumpRoles").addEventListener("click", function () {
    showMessage(texts.starting);
    post("/dump_roles", { server_id: serverId(), repository_id: repo.value })
      .then(function (d) { showMessage(d.message); loadRoleDumps(); }).catch(function (e) { showError(e.message); });
  });
  if (canRoles) document.getElementById("muRestoreRoles").addEventListener("click", function () {
    var path = document.getElementById("muRoleDumps").value;
    if (!path) { showError(texts.choose_dump); return; }
    showMessage(texts.starting);
    post("/restore_roles", { roles_file_path: path, target_server_id: serverId() })
      .then(function (d) { showMessage(d.message); }).catch(function (e) { showError(e.message); });
  });

  // ---- Migration ----

  var migSource = document.getElementById("muMigSource");
  var migTarget = document.getElementById("muMigTarget");
  var migDb = document.getElementById("muMigDb");
  var migDbs = document.getElementById("muMigDbs");
  var migAll = document.getElementById("muMigAll");
  var migName = document.getElementById("muMigName");
  var migReplace = document.getElementById("muMigReplace");
  var migNameTyped = false;
  function migSerial() { return document.getElementById("muMigModeSerial").checked; }
  function showMigMode() {
    var serial = migSerial();
    document.getElementById("muMigOneSource").classList.toggle("d-none", serial);
    document.getElementById("muMigOneTarget").classList.toggle("d-none", serial);
    document.getElementById("muMigSerialSource").classList.toggle("d-none", !serial);
    document.getElementById("muMigSerialNote").classList.toggle("d-none", !serial);
    migDbs.disabled = migAll.checked;
  }
  // The proposed target name: the source's own on another server, a copy's
  // on the same one; a name the user typed stays.
  function proposeName() {
    if (migNameTyped || !migDb.value) return;
    migName.value = migSource.value === migTarget.value ? migDb.value + "_copy" : migDb.value;
  }
  function loadMigDatabases() {
    var q = new URLSearchParams({ server_id: migSource.value });
    return fetch("/api/list_databases?" + q, { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.json(); })
      .then(function (d) {
        fill(migDb, asNames(d.databases));
        fill(migDbs, asNames(d.databases));
        proposeName();
        return d.databases || [];
      }).catch(function (e) { showError(e.message); return []; });
  }
  if (migSource) {
    if (serverId()) migSource.value = serverId();
    // The first other server is the proposed target.
    var other = Array.prototype.find.call(migTarget.options, function (o) { return o.value !== migSource.value; });
    if (other) migTarget.value = other.value;
    migSource.addEventListener("change", loadMigDatabases);
    migTarget.addEventListener("change", proposeName);
    migDb.addEventListener("change", proposeName);
    migName.addEventListener("input", function () { migNameTyped = migName.value.trim() !== ""; });
    migAll.addEventListener("change", showMigMode);
    Array.prototype.forEach.call(document.querySelectorAll("input[name=muMigMode]"), function (r) {
      r.addEventListener("change", showMigMode);
    });
    showMigMode();
    document.getElementById("muMigrateForm").addEventListener("submit", function (ev) {
      ev.preventDefault();
      var sid = migSource.value, tid = migTarget.value;
      if (!sid || !tid) { showError(texts.choose_target); return; }
      var common = {
        source_server_id: sid, target_server_id: tid,
        replace_if_exists: migReplace.checked,
        include_roles: canRoles && document.getElementById("muMigRoles").checked,
        send_email_report: document.getElementById("muMigEmail").checked,
        send_gotify_report: document.getElementById("muMigGotify").checked
      };
      var targetText = serverName(migTarget, tid);
      // Without "replace" the run stops at a target that exists, so there
      // is nothing to ask.
      function guarded(names, start) {
        if (!migReplace.checked) return statusNow().then(start);
        return afterConfirm(tid, names, targetText, start);
      }
      if (!migSerial()) {
        var source = migDb.value, target = migName.value.trim();
        if (!source || !target) { showError(texts.choose_migration); return; }
        guarded([target], function () {
          var body = Object.assign({ source_db: source, target_db_name: target }, common);
          return postJson("/migrate_database", body).then(started);
        }).catch(function (e) { showError(e.message); });
        return;
      }
      if (sid === tid) { showError(texts.serial_same_server); return; }
      // "All" is the source's list as it is now: the names asked about are
      // the names sent.
      var names = migAll.checked ? loadMigDatabases() : Promise.resolve(selected(migDbs));
      names.then(function (list) {
        if (!list.length) { showError(texts.choose_databases); return; }
        return guarded(list, function () {
          // With "replace" the confirmed names go; without it "all" lets
          // the server take the databases the user may copy.
          var body = Object.assign({ databases: migAll.checked && !migReplace.checked ? "all" : list }, common);
          return postJson("/migrate_databases", body).then(function (d) { started(d, list); });
        });
      }).catch(function (e) { showError(e.message); });
    });
  }

  var progress = document.getElementById("muProgress");
  var statusLine = document.getElementById("muStatus");
  var logBox = document.getElementById("muLog");
  // Polling: every second while an operation runs or one was just started
  // here, every 8 s when idle. Right after a start the global status is
  // still the previous run's until the new run writes its first message: a
  // snapshot with the message seen before the start is shown as "starting"
  // (never as the earlier run's end) until the new run has spoken, or
  // WATCH_MS have passed without it.
  var FAST_MS = 1000, IDLE_MS = 8000, WATCH_MS = 15000;
  var timer = null;
  var lastSeen = null;  // the last snapshot's message and key
  var watch = null;     // {since, before, heard}
  var wasActive = false;  // a run was going at the last poll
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
    watch = { since: Date.now(), before: lastSeen, heard: false };
    render({ progress: 0, message: message || texts.starting || "", log: [], error: false });
    poll();
  }
  // The status as it was before a start, so that its message is known even
  // when the page has not polled yet.
  function statusNow() {
    return fetch("/status", { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.json(); })
      .then(function (s) { lastSeen = { message: s.message || "", key: snapshotKey(s) }; })
      .catch(function () {});
  }
  function poll() {
    if (timer) clearTimeout(timer);
    fetch("/status", { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.json(); })
      .then(function (s) {
        var key = snapshotKey(s);
        var active = !!s.running || (s.jobs || []).length > 0;
        if (watch && !watch.heard) {
          var old = watch.before && (s.message || "") === watch.before.message;
          if (old && Date.now() - watch.since < WATCH_MS) {
            timer = setTimeout(poll, FAST_MS);
            return;
          }
          watch.heard = true;
        }
        // A run that ended (one started here, or one seen running) may have
        // added or removed backups and databases: the lists are asked again.
        var ended = !active && (wasActive || !!watch);
        if (watch && !active) {
          // The run started here has ended: a success clears what an
          // earlier attempt left in the alert area.
          if (!s.error) clearError();
          watch = null;
        }
        wasActive = active;
        lastSeen = { message: s.message || "", key: key };
        render(s);
        if (ended) refreshLists();
        timer = setTimeout(poll, active || watch ? FAST_MS : IDLE_MS);
      }).catch(function () { timer = setTimeout(poll, IDLE_MS); });
  }

  loadDates();
  loadBackupDatabases();
  if (migSource) loadMigDatabases();
  loadRoleDumps();
  poll();
})();
