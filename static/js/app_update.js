// The navigation bar's Update button: starts the in-app update and polls
// its job until the program restarts or the run fails.
(function () {
  "use strict";
  var button = document.getElementById("qvUpdateApply");
  var progress = document.getElementById("qvUpdateProgress");
  if (!button || !progress) return;

  function show(job) {
    if (!job) return;
    progress.hidden = false;
    var text = job.status + " " + job.progress + "%";
    if (job.message) text += " — " + job.message;
    if (job.status === "error" && job.reason_key) text += " (" + job.reason_key + ")";
    progress.textContent = text;
    progress.title = text;
    progress.dataset.status = job.status;
  }

  function poll() {
    fetch("/api/app/update_job", { credentials: "same-origin", headers: { Accept: "application/json" } })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        var job = data && data.job;
        show(job);
        if (job && (job.status === "error" || job.status === "restarting")) {
          button.disabled = job.status === "restarting";
          if (job.status === "error") button.textContent = button.dataset.label;
          return;
        }
        window.setTimeout(poll, 1000);
      })
      .catch(function () { window.setTimeout(poll, 2000); });
  }

  button.dataset.label = button.textContent;
  button.addEventListener("click", function () {
    button.disabled = true;
    button.textContent = button.dataset.busy || button.textContent;
    fetch("/api/app/update_apply", {
      method: "POST",
      credentials: "same-origin",
      headers: { Accept: "application/json", "Content-Type": "application/json" },
      body: "{}"
    })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        if (!data || !data.ok) {
          progress.hidden = false;
          progress.textContent = (data && data.error) || "error";
          button.disabled = false;
          button.textContent = button.dataset.label;
          return;
        }
        show(data.job);
        poll();
      })
      .catch(function () {
        button.disabled = false;
        button.textContent = button.dataset.label;
      });
  });
})();
