// Setup wizard: the Test buttons, key generation, quick import and unlock.
(function () {
  "use strict";
  const lang = document.documentElement.lang || "en";

  async function post(url, fields) {
    const body = new URLSearchParams();
    for (const [k, v] of Object.entries(fields)) body.append(k, v);
    const res = await fetch(url + "?lang=" + encodeURIComponent(lang), {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body,
      credentials: "same-origin",
    });
    let data;
    try {
      data = await res.json();
    } catch (e) {
      data = { status: "ERROR", message: "HTTP " + res.status };
    }
    return data;
  }

  function show(el, data) {
    if (!el) return;
    el.textContent = data.message || data.status || "";
    el.className = "small " + (data.status === "OK" ? "text-success" : "text-danger");
  }

  function formFields(form) {
    const out = {};
    for (const [k, v] of new FormData(form).entries()) out[k] = v;
    return out;
  }

  const form = document.getElementById("setupForm");
  if (form) {
    for (const btn of form.querySelectorAll("button[data-test]")) {
      btn.addEventListener("click", async () => {
        const target = document.getElementById(btn.id + "Result");
        btn.disabled = true;
        if (target) { target.textContent = "…"; target.className = "small text-muted"; }
        try {
          const data = await post(btn.dataset.test, formFields(form));
          show(target, data);
          if (btn.id === "testPostgres") {
            const box = document.getElementById("importBox");
            if (box) box.classList.toggle("d-none", !data.suggest_import);
          }
        } finally {
          btn.disabled = false;
        }
      });
    }
    // "Back up databases of the application database server": the source
    // is the database step's server, so the source-server fields are off
    // and show what is used (the name "PostgreSQL", the database step's
    // host, port and user); unticked, they get back what was typed.
    const same = document.getElementById("backup_server_same_as_app");
    if (same) {
      const fields = Array.from(form.querySelectorAll("[data-source-field]"));
      const typed = new Map();
      const shown = (field) => {
        if (field.dataset.sameFrom !== undefined) {
          const from = document.getElementById(field.dataset.sameFrom);
          return from ? from.value : "";
        }
        return field.dataset.sameValue;
      };
      const sync = () => {
        for (const field of fields) {
          const value = shown(field);
          if (same.checked) {
            if (!field.disabled) typed.set(field, field.value);
            if (value !== undefined) field.value = value;
          } else if (field.disabled && typed.has(field)) {
            field.value = typed.get(field);
          }
          field.disabled = same.checked;
        }
      };
      same.addEventListener("change", sync);
      for (const id of ["pg_host", "pg_port", "pg_user"]) {
        const from = document.getElementById(id);
        if (from) from.addEventListener("input", () => { if (same.checked) sync(); });
      }
      sync();
    }
    const gen = document.getElementById("generateKey");
    if (gen) {
      gen.addEventListener("click", async () => {
        const data = await post("/setup/api/generate_encryption_key", {});
        const field = document.getElementById("master_encryption_key");
        if (data.status === "OK" && field) { field.value = data.key; field.type = "text"; }
        show(document.getElementById("generateKeyResult"), data);
      });
    }
    const imp = document.getElementById("finishImport");
    if (imp) {
      imp.addEventListener("click", async () => {
        const f = formFields(form);
        const fields = { pg_host: f.pg_host, pg_port: f.pg_port, pg_user: f.pg_user, pg_password: f.pg_password,
                         master_encryption_key: document.getElementById("importKey").value };
        const result = document.getElementById("importResult");
        const check = await post("/setup/api/verify_import_key", fields);
        if (check.status !== "OK") { show(result, check); return; }
        const data = await post("/setup/api/finish_import", fields);
        if (data.status === "OK" && data.redirect) { window.location.href = data.redirect; return; }
        show(result, data);
      });
    }
  }

  const unlock = document.getElementById("unlockForm");
  if (unlock) {
    unlock.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const data = await post("/setup/api/unlock_reconfig",
                              { master_encryption_key: document.getElementById("unlockKey").value });
      show(document.getElementById("unlockResult"), data);
      if (data.status === "OK") window.location.href = "/setup";
    });
  }
})();
