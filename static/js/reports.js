// Reports page: lists stored reports through /api/reports with the filters
// and paging of the form, previews one report (its CSV as a table, its PDF
// opened inline in a new tab) and links the downloads. Every text from the server is set
// as text (never as HTML).
(function () {
  "use strict";

  var rowsBody = document.getElementById("repRows");
  if (!rowsBody) return;

  var form = document.getElementById("repFilters");
  var texts = document.getElementById("repTexts").dataset;
  var errorBox = document.getElementById("repError");
  var emptyBox = document.getElementById("repEmpty");
  var prev = document.getElementById("repPrev");
  var next = document.getElementById("repNext");
  var pageLabel = document.getElementById("repPage");
  var preview = document.getElementById("repPreview");
  var offset = 0;
  var latest = 0;  // the newest list asked for: an older answer is dropped

  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function show(node, visible) { node.classList.toggle("d-none", !visible); }

  function limit() { return parseInt(document.getElementById("repLimit").value, 10) || 50; }

  function query() {
    var params = new URLSearchParams();
    ["operation_type", "user", "date_from", "date_to"].forEach(function (name) {
      var field = form.elements[name];
      if (field && field.value.trim()) params.set(name, field.value.trim());
    });
    params.set("limit", String(limit()));
    params.set("offset", String(offset));
    return params.toString();
  }

  function link(href, text, cls) {
    var a = el("a", cls || "btn btn-outline-secondary btn-sm", text);
    a.href = href;
    return a;
  }

  function renderRows(reports) {
    rowsBody.textContent = "";
    reports.forEach(function (r) {
      var tr = el("tr");
      tr.dataset.reportId = String(r.id);
      tr.appendChild(el("td", "text-nowrap small", r.created_at_text || ""));
      tr.appendChild(el("td", null, r.operation_type || ""));
      tr.appendChild(el("td", null, r.title || ""));
      tr.appendChild(el("td", null, r.user_name || ""));
      tr.appendChild(el("td", null, r.server_name || ""));
      tr.appendChild(el("td", null, r.repository_name || ""));
      tr.appendChild(el("td", null, r.email_sent ? "\u2713" : "\u2014"));
      var actions = el("td", "text-end text-nowrap");
      var btn = el("button", "btn btn-primary btn-sm me-1 rep-preview", texts.preview);
      btn.type = "button";
      btn.addEventListener("click", function () { openPreview(r.id); });
      actions.appendChild(btn);
      actions.appendChild(link("/api/reports/" + r.id + "/download?format=csv", texts.csv, "btn btn-outline-secondary btn-sm me-1"));
      actions.appendChild(link("/api/reports/" + r.id + "/download?format=pdf", texts.pdf));
      tr.appendChild(actions);
      rowsBody.appendChild(tr);
    });
  }

  function load() {
    show(errorBox, false);
    var asked = ++latest;
    fetch("/api/reports?" + query(), { headers: { "Accept": "application/json" }, credentials: "same-origin" })
      .then(function (resp) { if (!resp.ok) throw new Error(String(resp.status)); return resp.json(); })
      .then(function (data) {
        if (asked !== latest) return;
        var reports = data.reports || [];
        renderRows(reports);
        show(emptyBox, reports.length === 0);
        prev.disabled = offset === 0;
        next.disabled = reports.length < limit();
        pageLabel.textContent = String(Math.floor(offset / limit()) + 1);
      })
      .catch(function () { if (asked === latest) show(errorBox, true); });
  }

  function openPreview(id) {
    fetch("/api/reports/" + encodeURIComponent(id) + "/preview", { headers: { "Accept": "application/json" }, credentials: "same-origin" })
      .then(function (resp) { if (!resp.ok) throw new Error(String(resp.status)); return resp.json(); })
      .then(function (p) {
        document.getElementById("repPreviewTitle").textContent = p.title || "";
        var table = document.getElementById("repPreviewTable");
        var head = table.tHead;
        var body = table.tBodies[0];
        head.textContent = "";
        body.textContent = "";
        if (p.headers.length) {
          var hr = el("tr");
          p.headers.forEach(function (h) { hr.appendChild(el("th", null, h)); });
          head.appendChild(hr);
        }
        p.rows.forEach(function (row) {
          var tr = el("tr");
          row.forEach(function (cell) { tr.appendChild(el("td", null, cell)); });
          body.appendChild(tr);
        });
        show(document.getElementById("repPreviewNoCsv"), p.headers.length === 0);
        show(document.getElementById("repPreviewTruncated"), p.truncated);
        document.getElementById("repPreviewCsv").href = p.csv_url;
        var pdfLink = document.getElementById("repPreviewPdf");
        pdfLink.href = p.pdf_url;
        show(pdfLink, p.has_pdf);
        show(document.getElementById("repPreviewNoPdf"), !p.has_pdf);
        show(preview, true);
        preview.scrollIntoView({ block: "start" });
      })
      .catch(function () { show(errorBox, true); });
  }

  form.addEventListener("submit", function (ev) { ev.preventDefault(); offset = 0; load(); });
  form.addEventListener("reset", function () { setTimeout(function () { offset = 0; load(); }, 0); });
  document.getElementById("repLimit").addEventListener("change", function () { offset = 0; load(); });
  prev.addEventListener("click", function () { offset = Math.max(0, offset - limit()); load(); });
  next.addEventListener("click", function () { offset += limit(); load(); });
  document.getElementById("repPreviewClose").addEventListener("click", function () {
    show(preview, false);
  });
  load();
})();
