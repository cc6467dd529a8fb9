// The plan editor of the plans page: reads a plan (GET /api/plans/<id>),
// lists the databases of the chosen servers and the backup points, and
// saves through POST /api/plans/create or PUT /api/plans/<id>.
(function () {
  "use strict";
  var modalEl = document.getElementById("planEditor");
  if (!modalEl || !window.bootstrap) return;
  var modal = new bootstrap.Modal(modalEl);
  var texts = document.getElementById("peTexts").dataset;
  var $ = function (id) { return document.getElementById(id); };
  var editingId = null;
  var chosenDatabases = [];

  function postJson(url, body, method) {
    return fetch(url, {
      method: method || "POST",
      headers: { "Content-Type": "application/json", "Accept": "application/json" },
      credentials: "same-origin",
      body: JSON.stringify(body)
    }).then(function (r) {
      return r.json().catch(function () { return { error: "HTTP " + r.status }; }).then(function (data) {
        return { status: r.status, data: data };
      });
    });
  }

  function checkedValues(selector) {
    return Array.prototype.map.call(document.querySelectorAll(selector + ":checked"), function (el) { return el.value; });
  }
  function serverIds() { return checkedValues(".pe-server").map(Number); }
  function scope() { return $("peScopeSelected").checked ? "selected" : "all"; }
  function isTest() { return $("peMode").value === "test_restore"; }

  function showError(message) {
    var box = $("peError");
    box.textContent = message || "";
    box.classList.toggle("d-none", !message);
  }

  function toggle(selector, shown) {
    document.querySelectorAll(selector).forEach(function (el) { el.classList.toggle("d-none", !shown); });
  }

  function updateVisibility() {
    var schedule = $("peSchedule").value;
    toggle(".pe-timed", schedule !== "manual" && schedule !== "cron");
    toggle(".pe-cron", schedule === "cron");
    toggle(".pe-weekly", schedule === "weekly");
    toggle(".pe-monthly", schedule === "monthly");
    var retention = $("peRetention").value;
    toggle(".pe-simple", retention !== "gfs");
    toggle(".pe-gfs", retention === "gfs");
    toggle(".pe-test-only", isTest());
    toggle(".pe-backup-only", !isTest());
    toggle(".pe-specific", isTest() && $("peSelection").value === "specific");
    $("peDatabases").classList.toggle("d-none", scope() !== "selected");
  }

  // One select per engine of the chosen servers, offering the servers of that engine.
  function renderTargets(map) {
    var box = $("peTargets");
    var current = map || readTargets();
    box.textContent = "";
    var engines = [];
    var engineLabels = {};
    document.querySelectorAll(".pe-server:checked").forEach(function (el) {
      if (engines.indexOf(el.dataset.engine) < 0) engines.push(el.dataset.engine);
      engineLabels[el.dataset.engine] = el.dataset.engineLabel || el.dataset.engine;
    });
    engines.forEach(function (engine) {
      var label = document.createElement("label");
      label.className = "form-label small me-2";
      label.textContent = texts.target + " (" + engineLabels[engine] + ")";
      var select = document.createElement("select");
      select.className = "form-select form-select-sm d-inline-block w-auto pe-target";
      select.dataset.engine = engine;
      select.setAttribute("aria-label", label.textContent);
      select.appendChild(new Option("", ""));
      var offered = 0;
      document.querySelectorAll(".pe-server").forEach(function (el) {
        if (el.dataset.engine !== engine) return;
        offered += 1;
        select.appendChild(new Option(el.dataset.name, el.value, false, String(current[engine]) === el.value));
      });
      // The only server of an engine is its target unless another was chosen.
      if (offered === 1 && !current[engine]) select.selectedIndex = 1;
      var row = document.createElement("div");
      row.className = "mb-1";
      row.appendChild(label);
      row.appendChild(select);
      box.appendChild(row);
    });
  }
  function readTargets() {
    var map = {};
    document.querySelectorAll(".pe-target").forEach(function (el) { if (el.value) map[el.dataset.engine] = Number(el.value); });
    return map;
  }

  function rememberDatabases() {
    if (!$("peDatabases").querySelector("input")) return;
    chosenDatabases = checkedValues(".pe-db");
  }

  function loadDatabases() {
    var box = $("peDatabases");
    if (scope() !== "selected") return Promise.resolve();
    var ids = serverIds();
    if (!ids.length) { box.textContent = texts.none; return Promise.resolve(); }
    return postJson("/api/plans/databases", { server_ids: ids }).then(function (r) {
      box.textContent = "";
      var list = (r.data && r.data.databases) || [];
      if (!list.length) box.textContent = texts.none;
      list.forEach(function (entry, i) {
        var value = entry.server_id + ":" + entry.name;
        var wrap = document.createElement("div");
        wrap.className = "form-check form-check-inline";
        var input = document.createElement("input");
        input.type = "checkbox";
        input.className = "form-check-input pe-db";
        input.id = "peDb" + i;
        input.value = value;
        input.checked = chosenDatabases.indexOf(value) >= 0;
        var label = document.createElement("label");
        label.className = "form-check-label";
        label.htmlFor = input.id;
        var server = document.getElementById("peServer" + entry.server_id);
        label.textContent = entry.name + (server ? " (" + server.dataset.name + ")" : "");
        wrap.appendChild(input);
        wrap.appendChild(label);
        box.appendChild(wrap);
      });
    });
  }

  function loadPoints(selected) {
    var select = $("pePoint");
    if (!isTest() || $("peSelection").value !== "specific") return Promise.resolve();
    rememberDatabases();
    return postJson("/api/plans/backup_points", {
      servers: serverIds(), repositories: checkedValues(".pe-repo").map(Number), db_scope: scope(), databases: chosenDatabases
    }).then(function (r) {
      var keep = selected || select.value;
      select.textContent = "";
      ((r.data && r.data.points) || []).forEach(function (p) {
        select.appendChild(new Option(p.label, p.value, false, p.value === keep));
      });
      if (keep && !select.querySelector("option[value='" + keep + "']")) select.appendChild(new Option(keep.replace("T", " "), keep, false, true));
    });
  }

  function collect() {
    rememberDatabases();
    var retention = $("peRetention").value;
    var config = retention === "gfs"
      ? { daily: Number($("peDaily").value), monthly: Number($("peMonthly").value), yearly: Number($("peYearly").value) }
      : { type: retention, value: Number($("peRetentionValue").value) };
    var body = {
      name: $("peName").value,
      plan_mode: $("peMode").value,
      servers: serverIds(),
      repositories: checkedValues(".pe-repo").map(Number),
      db_scope: scope(),
      databases: scope() === "selected" ? chosenDatabases : [],
      schedule: $("peSchedule").value,
      schedule_time: $("peTime").value || "02:00",
      schedule_weekday: Number($("peWeekday").value),
      schedule_day: Number($("peDay").value),
      schedule_cron: $("peCron").value,
      retention: retention === "gfs" ? "gfs" : "simple",
      retention_config: config,
      send_email_report: $("peEmail").checked,
      send_gotify_report: $("peGotify") ? $("peGotify").checked : false,
      include_roles_backup: $("peRoles").checked,
      test_db_suffix: $("peSuffix").value,
      test_cleanup: $("peCleanup").checked,
      test_backup_selection: $("peSelection").value,
      test_backup_point: $("peSelection").value === "specific" ? ($("pePoint").value || null) : null
    };
    if (isTest()) body.test_target_servers = readTargets();
    return body;
  }

  function fill(plan) {
    $("peName").value = plan.name || "";
    $("peMode").value = plan.plan_mode === "test_restore" ? "test_restore" : "backup";
    var servers = (plan.servers || []).map(String);
    document.querySelectorAll(".pe-server").forEach(function (el) { el.checked = servers.indexOf(el.value) >= 0; });
    var repos = (plan.repositories || []).map(String);
    document.querySelectorAll(".pe-repo").forEach(function (el) { el.checked = repos.indexOf(el.value) >= 0; });
    $(plan.db_scope === "selected" ? "peScopeSelected" : "peScopeAll").checked = true;
    chosenDatabases = (plan.databases || []).slice();
    $("peDatabases").textContent = "";
    $("peSchedule").value = plan.schedule || "manual";
    $("peTime").value = plan.schedule_time || "02:00";
    $("peWeekday").value = String(plan.schedule_weekday || 0);
    $("peDay").value = String(plan.schedule_day || 1);
    var row = plan.id != null ? document.querySelector("tr[data-plan-id='" + Number(plan.id) + "']") : null;
    $("peCron").value = row ? row.dataset.scheduleCron || "" : "";
    var cfg = plan.retention_config || {};
    if (plan.retention && plan.retention !== "simple") {
      $("peRetention").value = "gfs";
      $("peDaily").value = cfg.daily != null ? cfg.daily : 7;
      $("peMonthly").value = cfg.monthly != null ? cfg.monthly : 12;
      $("peYearly").value = cfg.yearly != null ? cfg.yearly : 3;
    } else {
      $("peRetention").value = cfg.type === "count" ? "count" : "days";
      $("peRetentionValue").value = cfg.value != null ? cfg.value : 30;
    }
    $("peEmail").checked = plan.send_email_report !== false;
    if ($("peGotify")) $("peGotify").checked = !!plan.send_gotify_report;
    $("peRoles").checked = !!plan.include_roles_backup;
    $("peSuffix").value = plan.test_db_suffix || "_test";
    $("peCleanup").checked = plan.test_cleanup !== false;
    $("peSelection").value = plan.test_backup_selection === "specific" ? "specific" : "latest";
    $("pePoint").textContent = "";
    renderTargets(plan.test_target_servers || {});
    updateVisibility();
    return Promise.all([loadDatabases(), loadPoints(plan.test_backup_point)]);
  }

  function open(planId) {
    showError("");
    editingId = planId;
    $("planEditorTitle").textContent = planId ? texts.edit : texts.new;
    if (!planId) {
      fill({});
      modal.show();
      return;
    }
    fetch("/api/plans/" + planId, { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        if (!data.ok) { window.alert(data.error || "?"); return; }
        fill(data.plan);
        modal.show();
      });
  }

  $("newPlanButton").addEventListener("click", function () { open(null); });
  // Rows may be replaced by the live update below: one listener for all.
  document.addEventListener("click", function (ev) {
    var btn = ev.target.closest ? ev.target.closest(".plan-edit") : null;
    if (btn) open(btn.dataset.planId);
  });
  ["peSchedule", "peRetention", "peMode", "peSelection"].forEach(function (id) {
    $(id).addEventListener("change", function () { updateVisibility(); if (id === "peSelection" || id === "peMode") loadPoints(); });
  });
  document.querySelectorAll("input[name='peScope']").forEach(function (el) {
    el.addEventListener("change", function () { updateVisibility(); loadDatabases(); });
  });
  document.querySelectorAll(".pe-server").forEach(function (el) {
    el.addEventListener("change", function () { rememberDatabases(); renderTargets(); loadDatabases(); });
  });
  $("peDatabases").addEventListener("change", function () { rememberDatabases(); });

  $("planEditorForm").addEventListener("submit", function (ev) {
    ev.preventDefault();
    showError("");
    rememberDatabases();
    if (scope() === "selected" && !chosenDatabases.length) { showError(texts.noDatabases); return; }
    var save = $("peSave");
    save.disabled = true;
    var request = editingId ? postJson("/api/plans/" + editingId, collect(), "PUT") : postJson("/api/plans/create", collect());
    request.then(function (r) {
      save.disabled = false;
      if (r.status === 200 && r.data.ok) { window.location.assign("/plans"); return; }
      showError((r.data && r.data.error) || ("HTTP " + r.status));
    }).catch(function (e) { save.disabled = false; showError(String(e)); });
  });

  // ---- Live state: the monitor's poll keeps the banner and "Last run" current ----
  var banner = $("planTaskStatus");
  var wasRunning = !!banner;
  function showBanner(status) {
    if (!banner) {
      banner = document.createElement("div");
      banner.className = "alert alert-info py-2";
      banner.id = "planTaskStatus";
      banner.setAttribute("role", "status");
      var table = document.querySelector("section.card");
      table.parentNode.insertBefore(banner, table);
    }
    banner.textContent = "";
    banner.appendChild(document.createTextNode((status.message || "") + (status.plan_name ? " · " + status.plan_name : "") + " "));
    var badge = document.createElement("span");
    badge.className = "badge text-bg-light";
    badge.textContent = (status.progress || 0) + "%";
    banner.appendChild(badge);
    banner.classList.remove("d-none");
  }
  // The listing as the server renders it now: rows with their last run.
  function refreshRows() {
    return fetch("/plans", { credentials: "same-origin" }).then(function (r) { return r.text(); }).then(function (html) {
      var doc = new DOMParser().parseFromString(html, "text/html");
      var fresh = doc.querySelector("#plansTable tbody");
      var rows = document.querySelector("#plansTable tbody");
      if (fresh && rows) rows.replaceWith(document.importNode(fresh, true));
    });
  }
  function poll() {
    fetch("/status", { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (status) {
        if (!status) return;
        var running = !!status.running;
        if (running) showBanner(status);
        else if (banner) banner.classList.add("d-none");
        if (wasRunning && !running) refreshRows();
        wasRunning = running;
      })
      .catch(function () {})
      .then(function () { window.setTimeout(poll, 2000); });
  }
  window.setTimeout(poll, 2000);
})();
