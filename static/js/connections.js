// Connections page: the server choice from /api/connections_servers, the
// sessions from /connections grouped under their keys, and a confirmed
// "end session" per row through /kill_connection. Every text from a server
// is set as text (never as HTML).
(function () {
  "use strict";

  var groupsBox = document.getElementById("connGroups");
  if (!groupsBox) return;

  var form = document.getElementById("connFilters");
  var serverSelect = document.getElementById("connServer");
  var search = document.getElementById("connSearch");
  var errorBox = document.getElementById("connError");
  var noticeBox = document.getElementById("connNotice");
  var emptyBox = document.getElementById("connEmpty");
  var texts = document.getElementById("connTexts").dataset;

  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function show(node, visible) { node.classList.toggle("d-none", !visible); }

  function message(box, text) {
    box.textContent = text || "";
    show(box, !!text);
  }

  function loadServers() {
    fetch("/api/connections_servers", { headers: { "Accept": "application/json" }, credentials: "same-origin" })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        (data.servers || []).forEach(function (s) {
          var option = el("option", null, s.label);
          option.value = String(s.id);
          serverSelect.appendChild(option);
        });
      })
      .catch(function () {});
  }

  function endSession(entry, button) {
    if (!window.confirm(texts.confirm + " (" + entry.pid + ")")) return;
    button.disabled = true;
    fetch("/kill_connection", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "Accept": "application/json" },
      body: JSON.stringify({ pid: entry.pid, server_id: entry.server_id, db_name: entry.database })
    })
      .then(function (r) { return r.json().then(function (body) { return { ok: r.ok, body: body }; }); })
      .then(function (res) {
        if (res.ok) {
          message(errorBox, "");
          message(noticeBox, res.body.message);
          load();
        } else {
          message(noticeBox, "");
          message(errorBox, res.body.error || "");
          button.disabled = false;
        }
      })
      .catch(function (e) {
        message(errorBox, String(e));
        button.disabled = false;
      });
  }

  function render(groups) {
    groupsBox.textContent = "";
    var keys = Object.keys(groups).sort();
    show(emptyBox, keys.length === 0);
    keys.forEach(function (key) {
      var card = el("section", "card shadow-sm mb-3 qv-conn-group");
      card.appendChild(el("div", "card-header fw-semibold", key));
      var wrap = el("div", "table-responsive");
      var table = el("table", "table table-sm table-hover align-middle mb-0");
      var head = el("thead", "table-light");
      var hr = el("tr");
      [texts.pid, texts.user, texts.client, texts.app, texts.state, texts.since, ""].forEach(function (h) {
        hr.appendChild(el("th", null, h));
      });
      head.appendChild(hr);
      table.appendChild(head);
      var body = el("tbody");
      groups[key].forEach(function (entry) {
        var tr = el("tr");
        tr.dataset.pid = String(entry.pid);
        [entry.pid, entry.user, entry.ip, entry.app, entry.state, entry.since].forEach(function (v) {
          tr.appendChild(el("td", null, v));
        });
        var cell = el("td", "text-end");
        var button = el("button", "btn btn-outline-danger btn-sm qv-end-session", texts.end);
        button.type = "button";
        button.addEventListener("click", function () { endSession(entry, button); });
        cell.appendChild(button);
        tr.appendChild(cell);
        body.appendChild(tr);
      });
      table.appendChild(body);
      wrap.appendChild(table);
      card.appendChild(wrap);
      groupsBox.appendChild(card);
    });
  }

  function load() {
    var params = new URLSearchParams();
    if (serverSelect.value) params.set("server_id", serverSelect.value);
    if (search.value.trim()) params.set("q", search.value.trim());
    fetch("/connections?" + params.toString(), { headers: { "Accept": "application/json" }, credentials: "same-origin" })
      .then(function (r) { return r.json(); })
      .then(function (groups) { render(groups || {}); })
      .catch(function () { message(errorBox, texts.failed); });
  }

  form.addEventListener("submit", function (e) {
    e.preventDefault();
    load();
  });
  serverSelect.addEventListener("change", load);
  loadServers();
  load();
})();
