// Settings page: opens the section a refusal names, shows the S3 fields of
// the repository form only for S3, runs the test buttons (the form's fields
// are posted to the button's URL and the answer is shown beside it), and
// sends the accounts' permissions, roles and blocks.
(function () {
  'use strict';
  const MASK = '(ustawione)';
  async function getJson(url, options) {
    const response = await fetch(url, Object.assign({ credentials: 'same-origin' }, options || {}));
    let data = {};
    try { data = await response.json(); } catch (e) { data = { error: 'HTTP ' + response.status }; }
    return { response, data };
  }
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
      const answer = button.parentElement.querySelector('.qv-test-answer') || form.querySelector('.qv-test-answer');
      const body = new URLSearchParams();
      for (const [name, value] of new FormData(form)) {
        // A masked secret stays on the server: the test uses the stored one.
        if (name !== 'form_type' && value !== MASK) body.append(name, value);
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
        // A value the save refused is told beside what was saved.
        const warnings = Array.isArray(data.warnings) ? data.warnings : [];
        answer.textContent = [data.message || data.error || ('HTTP ' + response.status)].concat(warnings).join(' ');
        answer.className = 'col-12 small qv-test-answer ' +
          (data.status !== 'OK' ? 'text-danger' : warnings.length ? 'text-warning' : 'text-success');
      } catch (e) {
        answer.textContent = String(e);
        answer.className = 'col-12 small qv-test-answer text-danger';
      }
    });
  });

  // Accounts: the permissions form, the role and the block of each account
  // are sent to the user administration API; the list shows the change at
  // once, and a refusal is told beside the form.
  function postJson(url, body) {
    return getJson(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: JSON.stringify(body),
    });
  }
  function tell(node, text, ok) {
    if (!node) return;
    node.textContent = text;
    node.className = node.className.replace(/\s*text-(success|danger)/g, '') + (ok ? ' text-success' : ' text-danger');
  }
  document.querySelectorAll('.qv-rights-form').forEach((form) => {
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const row = form.closest('tr');
      const answer = form.querySelector('.qv-rights-answer');
      const userId = Number(form.dataset.userId);
      const body = { user_id: userId };
      const granted = [];
      form.querySelectorAll('input.qv-right').forEach((box) => {
        body[box.name] = box.checked;
        if (box.checked) granted.push(box.labels[0].textContent);
      });
      const servers = Array.from(form.querySelectorAll('input.qv-right-server:checked'));
      if (servers.length) body.allowed_servers = servers.map((box) => box.value);
      const databases = form.elements.allowed_databases.value.split('\n').map((s) => s.trim()).filter(Boolean);
      if (databases.length) body.allowed_databases = databases;
      // A stored list the page could not read stays as it is unless its
      // field was changed.
      const serversKept = !!form.elements.keep_allowed_servers &&
        Array.from(form.querySelectorAll('input.qv-right-server')).every((box) => box.checked === box.defaultChecked);
      const textarea = form.elements.allowed_databases;
      const databasesKept = !!form.elements.keep_allowed_databases && textarea.value === textarea.defaultValue;
      if (serversKept) body.keep_allowed_servers = true;
      if (databasesKept) body.keep_allowed_databases = true;
      const button = form.querySelector('button[type=submit]');
      button.disabled = true;
      try {
        let { data } = await postJson('/api/update_permissions', body);
        const role = form.elements.role ? form.elements.role.value : form.dataset.role;
        if (data.ok && role !== form.dataset.role) {
          ({ data } = await postJson('/api/change_role', { user_id: userId, role }));
          if (data.ok) {
            form.dataset.role = role;
            row.querySelector('.qv-user-role').textContent = role;
          }
        }
        if (data.ok) {
          const all = form.dataset.all;
          row.querySelector('.qv-rights-summary').textContent =
            form.dataset.role === 'admin' ? form.dataset.adminSummary : (granted.length ? granted.join(', ') : '—');
          if (!serversKept) {
            row.querySelector('.qv-servers-summary').textContent =
              servers.length ? servers.map((box) => box.dataset.name).join(', ') : all;
          }
          if (!databasesKept) row.querySelector('.qv-databases-summary').textContent = databases.length ? databases.join(', ') : all;
        }
        tell(answer, data.ok ? form.dataset.saved : (data.error || ''), !!data.ok);
      } catch (e) {
        tell(answer, String(e), false);
      } finally {
        button.disabled = false;
      }
    });
  });
  document.querySelectorAll('.qv-block-button').forEach((button) => {
    button.addEventListener('click', async () => {
      const row = button.closest('tr');
      const answer = row.querySelector('.qv-user-answer');
      button.disabled = true;
      try {
        const { data } = await postJson('/api/toggle_block', { user_id: Number(button.dataset.userId) });
        if (data.ok) {
          button.dataset.blocked = data.blocked ? '1' : '';
          button.textContent = data.blocked ? button.dataset.unblock : button.dataset.block;
          const status = row.querySelector('.qv-user-status');
          status.textContent = '';
          if (data.blocked) {
            const badge = document.createElement('span');
            badge.className = 'badge text-bg-warning';
            badge.textContent = button.dataset.blockedBadge;
            status.appendChild(badge);
          }
          answer.textContent = '';
        } else {
          tell(answer, data.error || '', false);
        }
      } catch (e) {
        tell(answer, String(e), false);
      } finally {
        button.disabled = false;
      }
    });
  });

  // The backup key, shown on request (administrators; each view is audited).
  const showKey = document.getElementById('showKeyButton');
  if (showKey) {
    showKey.addEventListener('click', async () => {
      const out = document.getElementById('shownKey');
      const { data } = await getJson('/api/get_backup_key');
      out.textContent = data.key || data.error || '';
    });
  }

  // The file name a backup taken now would get with the pattern being typed.
  const pattern = document.getElementById('setPattern');
  const preview = document.getElementById('patternPreview');
  if (pattern && preview) {
    let timer = null;
    const update = async () => {
      const { data } = await getJson('/api/backup_name_preview?pattern=' + encodeURIComponent(pattern.value));
      preview.textContent = data.preview ? data.preview : (data.error || '');
    };
    pattern.addEventListener('input', () => { clearTimeout(timer); timer = setTimeout(update, 300); });
    update();
  }

  // PostgreSQL client tools: the installed versions, and the client a
  // registered server would be backed up with.
  const toolsOut = document.getElementById('pgToolsAnswer');
  const listClients = document.getElementById('listClientsButton');
  if (listClients && toolsOut) {
    listClients.addEventListener('click', async () => {
      const { data } = await getJson('/api/pg_clients');
      if (!data.ok) { toolsOut.textContent = data.error || ''; return; }
      toolsOut.textContent = data.clients.length
        ? data.clients.map((c) => c.major + ': ' + (c.version_label || c.pg_dump)).join('\n')
        : '-';
    });
  }
  const probe = document.getElementById('probeButton');
  if (probe && toolsOut) {
    probe.addEventListener('click', async () => {
      const server = document.getElementById('probeServer');
      const { data } = await getJson('/api/pg_tool_probe', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ server_id: server ? server.value : '' }),
      });
      toolsOut.textContent = data.error ? data.error : (data.message || data.selection_reason) + '\n' + (data.pg_dump || '');
      toolsOut.className = 'small mt-2 mb-0 text-wrap ' + (data.ok ? 'text-success' : 'text-danger');
    });
  }
})();
