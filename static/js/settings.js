// Settings page: opens the section a refusal names, shows the S3 fields of
// the repository form only for S3, and runs the test buttons (the form's
// fields are posted to the button's URL and the answer is shown beside it).
(function () {
  'use strict';
  const focus = document.getElementById('settingsFocus');
  if (focus && focus.dataset.focus) {
    const section = document.getElementById('section-' + focus.dataset.focus);
    if (section) section.scrollIntoView();
  }

  const repoType = document.getElementById('repoType');
  function showRepoFields() {
    const s3 = repoType && repoType.value === 's3';
    document.querySelectorAll('.qv-repo-s3').forEach((el) => { el.style.display = s3 ? '' : 'none'; });
    document.querySelectorAll('.qv-repo-fs').forEach((el) => { el.style.display = s3 ? 'none' : ''; });
  }
  if (repoType) {
    repoType.addEventListener('change', showRepoFields);
    showRepoFields();
  }

  document.querySelectorAll('.qv-test-button').forEach((button) => {
    button.addEventListener('click', async () => {
      const form = button.closest('form');
      const answer = form.querySelector('.qv-test-answer');
      const body = new URLSearchParams();
      for (const [name, value] of new FormData(form)) {
        if (name !== 'form_type') body.append(name, value);
      }
      button.disabled = true;
      answer.textContent = '…';
      answer.className = 'small qv-test-answer text-muted';
      try {
        const response = await fetch(button.dataset.url, {
          method: 'POST',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
          body: body.toString(),
          credentials: 'same-origin',
        });
        let data = {};
        try { data = await response.json(); } catch (e) { data = { status: 'ERROR', message: 'HTTP ' + response.status }; }
        const ok = data.status === 'OK';
        answer.textContent = data.message || data.error || ('HTTP ' + response.status);
        answer.className = 'small qv-test-answer ' + (ok ? 'text-success' : 'text-danger');
      } catch (e) {
        answer.textContent = String(e);
        answer.className = 'small qv-test-answer text-danger';
      } finally {
        button.disabled = false;
      }
    });
  });

  // Forms whose endpoint answers JSON (the certificate upload): sent in the
  // background, the answer shown in the form.
  document.querySelectorAll('.qv-json-form').forEach((form) => {
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const answer = form.querySelector('.qv-test-answer');
      answer.textContent = '…';
      try {
        const response = await fetch(form.action, { method: 'POST', body: new FormData(form), credentials: 'same-origin' });
        const data = await response.json().catch(() => ({ status: 'ERROR', message: 'HTTP ' + response.status }));
        answer.textContent = data.message || data.error || ('HTTP ' + response.status);
        answer.className = 'col-12 small qv-test-answer ' + (data.status === 'OK' ? 'text-success' : 'text-danger');
      } catch (e) {
        answer.textContent = String(e);
        answer.className = 'col-12 small qv-test-answer text-danger';
      }
    });
  });
})();
