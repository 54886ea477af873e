/* ------------------------------------------------------------- SQL import */

// The import dialog of a database row: a dump uploaded in chunks that
// survive dropped connections (the server tells where to go on), or a file
// inside a website's folder; then the agent's import job with its progress.

DB_ROW_BUTTONS.splice(1, 0, ['import', 'Importieren', '']);
DB_ACTIONS.import = (db, reload) => dbImportDialog(db, reload);

const DB_IMPORT_CHUNK = 16 * 1024 * 1024;
const DB_IMPORT_RETRIES = 8;

class ImportStop extends Error {}

function dbImportBase(db) {
  return '/api/databases/' + encodeURIComponent(db.name) + '/import';
}

// One POST of raw bytes; null when the connection broke.
async function dbImportPost(url, body) {
  let res;
  try {
    res = await fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'panel', 'Content-Type': 'application/octet-stream' },
      body,
    });
  } catch (e) {
    return null;
  }
  let data = {};
  try {
    data = (await res.json()) || {};
  } catch (e) {
    data = {};
  }
  if (res.status === 401) {
    showLogin();
    throw new ImportStop('nicht angemeldet');
  }
  return { status: res.status, data };
}

// Sends the file from where the server stands; the job id of the import.
async function dbImportUpload(db, file, opts, ui) {
  const base = dbImportBase(db);
  const started = await api('POST', base + '/start', { file: file.name, size: file.size });
  ui.uploadId = started.id;
  const chunk = Number(started.chunk) > 0 ? Number(started.chunk) : DB_IMPORT_CHUNK;
  const url = base + '/' + encodeURIComponent(started.id) + '/chunk?offset=';
  let pos = 0;
  // Attempts since the upload last got further than ever before: a server
  // that keeps refusing the same chunk (a full disk, say) must not be asked
  // again and again without end.
  let best = 0;
  let stalled = 0;
  const moved = (to) => {
    pos = to;
    if (pos > best) {
      best = pos;
      stalled = 0;
      return;
    }
    stalled++;
  };
  while (pos < file.size) {
    if (ui.stopped) throw new ImportStop('Upload abgebrochen');
    if (stalled > DB_IMPORT_RETRIES) {
      throw new Error('Verbindung zum Server immer wieder unterbrochen – bitte später erneut versuchen');
    }
    ui.show(pos / file.size * 100, 'Hochladen: ' + fmtBytes(pos) + ' von ' + fmtBytes(file.size));
    const r = await dbImportPost(url + pos, file.slice(pos, pos + chunk));
    if (ui.stopped) throw new ImportStop('Upload abgebrochen');
    if (r && r.status === 200 && typeof r.data.received === 'number') {
      moved(r.data.received);
      continue;
    }
    // The server names another position: go on from there at once.
    if (r && r.status === 409 && typeof r.data.received === 'number' && r.data.received !== pos) {
      moved(r.data.received);
      continue;
    }
    if (r && (r.status === 400 || r.status === 404)) throw new Error(r.data.error || 'Upload fehlgeschlagen');
    // A broken connection, or a chunk the server could not take: its own
    // text tells the user why (no space on the disk, say).
    const why = r && typeof r.data.error === 'string' && r.data.error ? r.data.error : '';
    stalled++;
    if (stalled > DB_IMPORT_RETRIES) {
      if (why) throw new Error(why + ' – Upload nach ' + DB_IMPORT_RETRIES + ' Versuchen gestoppt');
      throw new Error('Verbindung zum Server immer wieder unterbrochen – bitte später erneut versuchen');
    }
    ui.note((why || 'Verbindung unterbrochen') + ' – neuer Versuch ' + stalled + '/' + DB_IMPORT_RETRIES + ' …');
    await ui.wait(Math.min(30, 2 ** stalled) * 1000);
    if (ui.stopped) throw new ImportStop('Upload abgebrochen');
    const probe = await dbImportPost(url + '-1', '');
    if (probe && typeof probe.data.received === 'number') pos = probe.data.received;
    ui.note('');
  }
  ui.show(100, 'Hochgeladen: ' + fmtBytes(file.size));
  const job = await api('POST', base + '/' + encodeURIComponent(started.id) + '/finish', opts);
  ui.uploadId = '';
  return job.job;
}

// Reads the job every second until it ends; its final state.
async function dbImportFollow(jobId, ui) {
  ui.jobId = jobId;
  for (;;) {
    let job;
    try {
      job = (await api('GET', '/api/jobs/' + encodeURIComponent(jobId))) || {};
    } catch (e) {
      if (!ui.alive()) return null;
      throw e;
    }
    if (!ui.alive()) return null;
    if (Number(job.progress) >= 0) ui.show(Number(job.progress), job.detail || '');
    if (job.status !== 'running') return job;
    await ui.wait(1000);
  }
}

async function dbImportDialog(db, reload) {
  let domains = [];
  try {
    const r = await api('GET', '/api/databases');
    domains = Array.isArray(r.domains) ? r.domains : [];
  } catch (e) {
    domains = db.domain ? [db.domain] : [];
  }
  const siteOpts = domains
    .map((n) => `<option value="${esc(n)}"${n === db.domain ? ' selected' : ''}>${esc(n)}</option>`)
    .join('');
  const d = openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>${esc('SQL-Import: ' + db.name)}</h2></div>` +
      '<div class="mb stack">' +
      '<div class="field" role="radiogroup" aria-label="Quelle"><span>Quelle</span><div>' +
      '<label class="check"><input type="radio" name="source" value="upload" checked><span>Datei hochladen</span></label> ' +
      '<label class="check"><input type="radio" name="source" value="file"><span>Datei aus einer Website</span></label></div></div>' +
      '<label class="field" data-src="upload"><span>SQL-Datei</span><input type="file" name="dump" accept=".sql,.gz,.zip">' +
      '<span class="hint">.sql, .sql.gz oder .zip mit einer .sql-Datei, bis 5 GB; eine abgebrochene Verbindung wird fortgesetzt.</span></label>' +
      '<div class="stack" data-src="file" hidden>' +
      `<label class="field"><span>Website</span><select name="domain">${siteOpts}</select></label>` +
      '<label class="field"><span>Pfad in der Website</span><input name="path" class="mono" autocomplete="off" spellcheck="false" placeholder="backup/dump.sql.gz">' +
      '<span class="hint">z. B. eine per SFTP hochgeladene Datei; ZIP-Dateien bitte direkt hochladen.</span></label></div>' +
      '<label class="check"><input type="checkbox" name="clean" checked><span>CREATE DATABASE/USE-Anweisungen und DEFINER-Angaben entfernen</span></label>' +
      '<label class="check"><input type="checkbox" name="drop"><span>Vorhandene Tabellen und Views vorher löschen</span></label>' +
      '<div class="note bad" data-dropwarn hidden>Alle Tabellen und Views von <b>' + esc(db.name) + '</b> werden vor dem Import gelöscht. Zum Bestätigen noch einmal auf „Tabellen löschen und importieren“ klicken.</div>' +
      '<div class="stack" data-progress hidden><div class="bar big" role="progressbar" aria-label="Import" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0"><i></i></div>' +
      '<div class="muted small" data-detail></div><div class="small" data-retry></div></div>' +
      '<div class="note bad" data-stopwarn hidden>Import wirklich abbrechen? Bereits ausgeführte Anweisungen bleiben in der Datenbank, sie kann danach unvollständig sein.' +
      ' <button type="button" class="sm danger" data-stopyes>Ja, abbrechen</button> <button type="button" class="sm" data-stopno>Weiter importieren</button></div>' +
      '<div class="note ok" data-ok hidden></div>' +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-cancel>Abbrechen</button><button type="submit" class="pri" data-go>Importieren</button></div></form>',
  );
  const f = $('[data-f]', d);
  const err = $('[data-err]', f);
  const go = $('[data-go]', f);
  const cancelBtn = $('[data-cancel]', f);
  const progress = $('[data-progress]', f);
  const fill = $('.bar > i', progress);
  let phase = 'idle'; // idle, upload, import, end
  let dropConfirmed = false;
  let wake = null;
  const ui = {
    stopped: false,
    uploadId: '',
    jobId: '',
    alive: () => d.open && d.contains(f),
    show(pct, detail) {
      progress.hidden = false;
      const p = Math.max(0, Math.min(100, Number(pct) || 0));
      fill.style.width = p + '%';
      $('.bar', progress).setAttribute('aria-valuenow', String(Math.round(p)));
      $('[data-detail]', f).textContent = detail;
    },
    note(text) {
      $('[data-retry]', f).textContent = text;
    },
    wait(ms) {
      return new Promise((resolve) => {
        const t = setTimeout(() => {
          wake = null;
          resolve();
        }, ms);
        wake = () => {
          clearTimeout(t);
          wake = null;
          resolve();
        };
      });
    },
  };
  const source = () => f.elements.source.value;
  const showSource = () => {
    f.querySelectorAll('[data-src]').forEach((el) => (el.hidden = el.dataset.src !== source()));
  };
  f.querySelectorAll('input[name=source]').forEach((el) => el.addEventListener('change', showSource));
  f.elements.drop.addEventListener('change', () => {
    dropConfirmed = false;
    $('[data-dropwarn]', f).hidden = true;
    go.textContent = 'Importieren';
  });
  const lock = (busy) => {
    f.querySelectorAll('input, select').forEach((el) => (el.disabled = busy));
    go.hidden = busy;
    cancelBtn.textContent = busy ? (phase === 'upload' ? 'Upload abbrechen' : 'Import abbrechen') : 'Schließen';
  };
  // Escape must not drop a running upload or import out of sight.
  const onEscape = (ev) => {
    if (phase === 'upload' || phase === 'import') ev.preventDefault();
  };
  d.addEventListener('cancel', onEscape);
  // Replaced by another dialog (a new login, say): an upload stops and is
  // discarded; a running import goes on in the agent.
  modalEnd = () => {
    d.removeEventListener('cancel', onEscape);
    ui.stopped = true;
    if (wake) wake();
  };
  cancelBtn.addEventListener('click', () => {
    if (phase === 'upload') {
      ui.stopped = true;
      if (wake) wake();
      return;
    }
    if (phase === 'import') {
      $('[data-stopwarn]', f).hidden = false;
      return;
    }
    d.close();
  });
  $('[data-stopno]', f).addEventListener('click', () => ($('[data-stopwarn]', f).hidden = true));
  $('[data-stopyes]', f).addEventListener('click', async () => {
    $('[data-stopwarn]', f).hidden = true;
    try {
      await api('POST', '/api/jobs/' + encodeURIComponent(ui.jobId) + '/cancel', {});
    } catch (e) {
      err.textContent = e.message;
    }
  });
  f.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (phase !== 'idle') return;
    err.textContent = '';
    const opts = { drop: f.elements.drop.checked, clean: f.elements.clean.checked };
    const file = f.elements.dump.files && f.elements.dump.files[0];
    const path = f.elements.path.value.trim();
    if (source() === 'upload' && !file) return (err.textContent = 'Bitte eine Datei wählen');
    if (source() === 'file' && !path) return (err.textContent = 'Bitte den Pfad der Datei angeben');
    if (opts.drop && !dropConfirmed) {
      dropConfirmed = true;
      $('[data-dropwarn]', f).hidden = false;
      go.textContent = 'Tabellen löschen und importieren';
      return;
    }
    $('[data-dropwarn]', f).hidden = true;
    let job;
    try {
      if (source() === 'upload') {
        phase = 'upload';
        lock(true);
        job = await dbImportUpload(db, file, opts, ui);
      } else {
        phase = 'import';
        lock(true);
        const r = await api('POST', dbImportBase(db) + '/file', { domain: f.elements.domain.value, path, ...opts });
        job = r.job;
      }
      phase = 'import';
      lock(true);
      ui.show(0, 'Import startet …');
      const end = await dbImportFollow(job, ui);
      if (!end) return;
      if (end.status === 'done') {
        ui.show(100, end.detail || 'importiert');
        const ok = $('[data-ok]', f);
        ok.hidden = false;
        ok.textContent = 'Import abgeschlossen';
      } else {
        err.textContent = end.error || 'Import fehlgeschlagen';
      }
    } catch (e) {
      if (ui.uploadId) {
        const id = ui.uploadId;
        ui.uploadId = '';
        api('POST', dbImportBase(db) + '/' + encodeURIComponent(id) + '/cancel', {}).catch(() => {});
      }
      if (ui.alive()) err.textContent = e.message;
    } finally {
      $('[data-stopwarn]', f).hidden = true;
      phase = 'end';
      if (ui.alive()) lock(false);
      go.hidden = true;
      reload();
    }
  });
}
