// Quorvane pages: language switch, sortable/filterable/paged tables, log views.
(function () {
  "use strict";

  // A database name as the pages show it: each blank at its start or end
  // drawn as "\u2423", so that " shop" and "shop" are told apart. For the
  // eye only: the value a page sends stays the name itself.
  window.qvShownName = function (name) {
    var text = String(name == null ? "" : name);
    var lead = /^\s*/.exec(text)[0].length;
    var trail = lead === text.length ? 0 : /\s*$/.exec(text)[0].length;
    if (!lead && !trail) return text;
    var marks = function (n) { return new Array(n + 1).join("\u2423"); };
    return marks(lead) + text.slice(lead, text.length - trail) + marks(trail);
  };

  // Language switch: store the choice in the session, then show the page again.
  document.querySelectorAll(".qv-lang [data-lang]").forEach(function (btn) {
    btn.addEventListener("click", function () {
      var lang = btn.getAttribute("data-lang");
      fetch("/api/set_language", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ language: lang })
      }).then(function (r) {
        if (r.ok) window.location.reload();
      });
    });
  });

  // Menus of our own: Debian's Bootstrap bundle carries no Popper, which
  // Bootstrap's dropdowns need. A toggle opens the menu below it; a click
  // elsewhere, Escape or a second click closes it.
  function closeMenus(except) {
    document.querySelectorAll(".qv-menu").forEach(function (menu) {
      if (menu === except) return;
      var list = menu.querySelector(".dropdown-menu");
      var toggle = menu.querySelector("[data-qv-menu-toggle]");
      if (list) list.classList.remove("show");
      if (toggle) {
        toggle.classList.remove("show");
        toggle.setAttribute("aria-expanded", "false");
      }
    });
  }
  document.querySelectorAll(".qv-menu [data-qv-menu-toggle]").forEach(function (toggle) {
    var menu = toggle.closest(".qv-menu");
    var list = menu.querySelector(".dropdown-menu");
    if (!list) return;
    toggle.addEventListener("click", function (event) {
      event.preventDefault();
      event.stopPropagation();
      var open = !list.classList.contains("show");
      closeMenus(menu);
      list.classList.toggle("show", open);
      toggle.classList.toggle("show", open);
      toggle.setAttribute("aria-expanded", open ? "true" : "false");
      if (open) {
        var first = list.querySelector("a.dropdown-item");
        if (first && event.detail === 0) first.focus();  // opened from the keyboard
      }
    });
  });
  document.addEventListener("click", function (event) {
    if (!event.target.closest || !event.target.closest(".qv-menu")) closeMenus(null);
  });
  document.addEventListener("keydown", function (event) {
    if (event.key !== "Escape") return;
    var open = document.querySelector(".qv-menu .dropdown-menu.show");
    if (!open) return;
    var toggle = open.closest(".qv-menu").querySelector("[data-qv-menu-toggle]");
    closeMenus(null);
    if (toggle) toggle.focus();
  });

  // The current page's entry in the navigation.
  document.querySelectorAll(".qv-navbar .nav-link").forEach(function (a) {
    if (a.getAttribute("href") === window.location.pathname) a.classList.add("active");
  });

  // Log views start at their newest lines.
  document.querySelectorAll("pre[data-follow-end]").forEach(function (pre) {
    pre.scrollTop = pre.scrollHeight;
  });

  function cellText(row, col) {
    var cell = row.cells[col];
    return cell ? cell.textContent.trim() : "";
  }

  function setupTable(table) {
    var tbody = table.tBodies[0];
    if (!tbody) return;
    var rows = Array.prototype.slice.call(tbody.rows);
    var pageSize = parseInt(table.getAttribute("data-page-size") || "0", 10);
    var page = 0;
    var sortCol = -1, sortDir = 1;
    var filters = {};
    var search = "";
    var searchBox = document.querySelector('input[data-table="' + table.id + '"]');

    var pager = null;
    if (pageSize > 0) {
      pager = document.createElement("div");
      pager.className = "qv-pager d-flex justify-content-between align-items-center px-3 py-2 small text-muted";
      pager.innerHTML = '<span class="qv-pager-info"></span><div class="btn-group btn-group-sm">' +
        '<button type="button" class="btn btn-outline-secondary qv-prev">&lsaquo;</button>' +
        '<button type="button" class="btn btn-outline-secondary qv-next">&rsaquo;</button></div>';
      var wrap = table.closest(".table-responsive") || table;
      wrap.parentNode.insertBefore(pager, wrap.nextSibling);
      pager.querySelector(".qv-prev").addEventListener("click", function () { if (page > 0) { page--; draw(); } });
      pager.querySelector(".qv-next").addEventListener("click", function () { page++; draw(); });
    }

    function visibleRows() {
      return rows.filter(function (row) {
        for (var c in filters) {
          if (filters[c] !== "" && cellText(row, +c) !== filters[c]) return false;
        }
        if (search && row.textContent.toLowerCase().indexOf(search) < 0) return false;
        return true;
      });
    }

    function draw() {
      var shown = visibleRows();
      if (sortCol >= 0) {
        shown.sort(function (a, b) {
          return cellText(a, sortCol).localeCompare(cellText(b, sortCol), undefined, { numeric: true }) * sortDir;
        });
      }
      var pages = pageSize > 0 ? Math.max(1, Math.ceil(shown.length / pageSize)) : 1;
      if (page >= pages) page = pages - 1;
      var start = pageSize > 0 ? page * pageSize : 0;
      var end = pageSize > 0 ? start + pageSize : shown.length;
      rows.forEach(function (r) { r.style.display = "none"; });
      shown.forEach(function (r, i) {
        tbody.appendChild(r);
        if (i >= start && i < end) r.style.display = "";
      });
      if (pager) {
        pager.querySelector(".qv-pager-info").textContent =
          shown.length ? (start + 1) + "–" + Math.min(end, shown.length) + " / " + shown.length : "0";
        pager.querySelector(".qv-prev").disabled = page === 0;
        pager.querySelector(".qv-next").disabled = page >= pages - 1;
        pager.classList.toggle("d-none", shown.length <= pageSize);
      }
      var counter = document.getElementById(table.id.replace("Table", "Count"));
      if (counter) counter.textContent = String(shown.length);
    }

    var heads = table.tHead ? table.tHead.rows[0].cells : [];
    Array.prototype.forEach.call(heads, function (th, index) {
      if (!th.hasAttribute("data-sort")) return;
      th.addEventListener("click", function () {
        sortDir = sortCol === index ? -sortDir : 1;
        sortCol = index;
        Array.prototype.forEach.call(heads, function (h) { h.classList.remove("qv-asc", "qv-desc"); });
        th.classList.add(sortDir > 0 ? "qv-asc" : "qv-desc");
        draw();
      });
    });
    table.querySelectorAll("select[data-col]").forEach(function (sel) {
      sel.addEventListener("change", function () {
        filters[sel.getAttribute("data-col")] = sel.value;
        page = 0;
        draw();
      });
    });
    if (searchBox) {
      searchBox.addEventListener("input", function () {
        search = searchBox.value.trim().toLowerCase();
        page = 0;
        draw();
      });
    }
    // A page script that drew the body anew says so: its rows are taken
    // again, under the sort, filters and page in force.
    table.addEventListener("qv-rows-changed", function () {
      rows = Array.prototype.slice.call(tbody.rows);
      draw();
    });
    draw();
  }

  document.querySelectorAll("table.qv-table[data-sortable]").forEach(setupTable);
})();
