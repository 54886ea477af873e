/* ------------------------------------------------------------ updates page */

// The online check's badge: never searched, failed, an update waiting, or
// nothing to do.
function onlineBadge(online) {
  const o = online || {};
  if (isZeroTime(o.checked)) return '<span class="b">nicht geprüft</span>';
  if (o.error) return '<span class="b bad">Update-Server nicht erreichbar</span>';
  if (Array.isArray(o.steps) && o.steps.length) return '<span class="b warn">Update verfügbar</span>';
  return '<span class="b ok">aktuell</span>';
}

function lastSearch(o) {
  return `<span class="muted small" data-searched>${isZeroTime(o.checked) ? 'noch nicht gesucht' : 'zuletzt gesucht ' + esc(fmtAgo(o.checked))}</span>`;
}

function stepTitle(step) {
  return (step.type === 'full' ? 'Vollpaket' : 'Update') + ' ' + (step.version || '') + ' · Stand ' + step.level;
}

function onlineBody(online) {
  const o = online || {};
  const steps = Array.isArray(o.steps) ? o.steps : [];
  if (!steps.length) {
    const note = o.error
      ? `<div class="note bad" data-online-note>${esc(o.error)}</div>`
      : '<p class="muted" data-online-note>Das Panel sucht alle 6 Stunden selbst nach neuen Versionen.</p>';
    return `${note}<div class="actions start"><button type="button" data-search>Jetzt suchen</button>${lastSearch(o)}</div>`;
  }
  const latest = o.latest || steps[steps.length - 1];
  let html = `<div class="note info" data-online-note>Version ${esc(latest.version)} (Stand ${esc(latest.level)}) ist verfügbar` +
    (steps.length > 1 ? ` – wird in ${steps.length} Schritten installiert` : '') + '</div>';
  html += steps
    .filter((s) => s.notes)
    .map((s) => `<details class="fold"${steps.length === 1 ? ' open' : ''}><summary>${esc(stepTitle(s))}</summary><pre class="notes">${esc(s.notes)}</pre></details>`)
    .join('');
  html += '<div class="actions start"><button type="button" class="pri" data-install-online>Jetzt aktualisieren</button>' +
    `<button type="button" data-search>Erneut suchen</button>${lastSearch(o)}</div>`;
  return html;
}

const UPDATE_SLOW = 'Das dauert ungewöhnlich lange. Prüfe das Update-Protokoll oder lade die Seite neu – bei einem Fehler wurde die alte Version wiederhergestellt.';

// A dialog that asks the health route every 3 seconds until reached(level)
// holds, then reloads the page; after limitMs it stops asking and says so.
function waitForHealth(text, reached, limitMs) {
  let timer = null;
  let live = true;
  const started = Date.now();
  openModal(
    '<div class="mh"><h2>Update läuft …</h2></div>' +
      `<div class="mb"><p data-wait-text>${esc(text)}</p><p class="muted small" data-wait-level></p></div>`,
    (d) => {
      const line = d.querySelector('[data-wait-level]');
      const tick = async () => {
        timer = null;
        if (!live) return;
        if (Date.now() - started >= limitMs) {
          live = false;
          d.querySelector('[data-wait-text]').textContent = UPDATE_SLOW;
          return;
        }
        try {
          const res = await fetch('/api/health', { cache: 'no-store', credentials: 'same-origin' });
          const h = await res.json();
          if (!live) return;
          if (h && h.level !== undefined) {
            line.textContent = 'Aktuell: Stand ' + h.level;
            if (reached(h.level)) {
              live = false;
              location.reload();
              return;
            }
          }
        } catch (e) {
          /* the panel is restarting: ask again */
        }
        if (live) timer = setTimeout(tick, 3000);
      };
      timer = setTimeout(tick, 3000);
    },
  );
  modalEnd = () => {
    live = false;
    if (timer) clearTimeout(timer);
  };
}

function waitForLevel(level, text) {
  waitForHealth(text || 'Das Panel startet neu. Diese Seite lädt automatisch neu, sobald es wieder erreichbar ist.',
    (now) => Number(now) >= Number(level), 10 * 60 * 1000);
}

async function installOnline(d, btn) {
  const o = d.online || {};
  const steps = o.steps || [];
  const latest = o.latest || steps[steps.length - 1] || {};
  const ok = await confirmBox(
    'Panel aktualisieren',
    `<p>${esc(d.name)} wird auf Version <b>${esc(latest.version)}</b> (Stand ${esc(latest.level)}) aktualisiert` +
      (steps.length > 1 ? ` – in ${steps.length} Schritten nacheinander automatisch` : '') + '.</p>' +
      '<p>Vorher wird eine Sicherung angelegt; schlägt etwas fehl, wird automatisch zurückgerollt. ' +
      'Das Panel ist währenddessen kurz nicht erreichbar.</p>',
    'Jetzt aktualisieren',
  );
  if (!ok) return;
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = 'Lade herunter …';
  let r;
  try {
    r = await api('POST', '/api/updates/online-install');
  } catch (e) {
    toast(e.message, true);
    btn.disabled = false;
    btn.textContent = label;
    return;
  }
  waitForLevel(latest.level, r && r.more
    ? `Schritt 1 von ${steps.length} läuft. Die weiteren Schritte folgen automatisch – diese Seite lädt neu, wenn alles fertig ist.`
    : '');
}

async function installUpdate(d, up) {
  const m = up.manifest || {};
  const ok = await confirmBox(
    'Update installieren',
    `<p>${esc(d.name)} wird auf Version <b>${esc(m.version)}</b> (Stand ${esc(m.level)}) aktualisiert.</p>` +
      '<p>Das Panel ist dabei etwa eine Minute nicht erreichbar.</p>',
    'Installieren',
  );
  if (!ok) return;
  try {
    await api('POST', '/api/updates/install', { file: up.file });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  waitForHealth('Das Panel startet neu. Diese Seite lädt automatisch neu, sobald es wieder erreichbar ist.',
    (now) => String(now) === String(m.level), 3 * 60 * 1000);
}

function uploadResult(up) {
  const m = up.manifest || {};
  const facts = [m.name, m.version, 'Stand ' + m.level, m.type === 'full' ? 'Vollpaket' : 'Update', 'Signatur gültig'].map(esc).join(' · ');
  return `<div class="note ${up.blocked ? 'bad' : 'ok'}" data-upload-note><b>${facts}</b>` +
    (up.blocked ? `<div>${esc(up.blocked)}</div>` : '') + '</div>' +
    (m.notes ? `<pre class="notes">${esc(m.notes)}</pre>` : '') +
    (up.blocked ? '' : '<div class="actions start"><button type="button" class="pri" data-install-file>Jetzt installieren</button></div>');
}

function manualSection(d) {
  const next = 'update-' + (Number(d.level) + 1) + '.zip';
  return '<details class="fold" data-manual><summary>Update-Datei manuell einspielen</summary><div class="stack fold-body">' +
    `<p class="muted small">Lade das nächste Schritt-Paket (<code>${esc(next)}</code>) oder ein Vollpaket hoch. ` +
    'Signatur und Prüfsummen werden geprüft, vor der Installation wird eine Sicherung angelegt, und bei einem Fehler wird automatisch zurückgerollt.</p>' +
    '<div class="filepick"><input type="file" accept=".zip" data-file aria-label="Update-Datei"><span class="muted small" data-file-info></span>' +
    '<button type="button" data-upload disabled>Hochladen &amp; prüfen</button></div>' +
    '<div data-upload-result></div></div></details>';
}

function bindManual(root, d) {
  const input = $('[data-file]', root);
  const info = $('[data-file-info]', root);
  const btn = $('[data-upload]', root);
  const out = $('[data-upload-result]', root);
  input.addEventListener('change', () => {
    const f = input.files && input.files[0];
    info.textContent = f ? f.name + ' · ' + fmtBytes(f.size) : '';
    btn.disabled = !f;
  });
  btn.addEventListener('click', async () => {
    const f = input.files && input.files[0];
    if (!f) return;
    const form = new FormData();
    form.append('file', f);
    btn.disabled = true;
    out.innerHTML = '<p class="muted">Lade hoch und prüfe Signatur …</p>';
    let up;
    try {
      up = await api('POST', '/api/updates/upload', form, true);
    } catch (e) {
      out.innerHTML = `<div class="note bad">${esc(e.message)}</div>`;
      btn.disabled = false;
      return;
    }
    btn.disabled = false;
    out.innerHTML = uploadResult(up || {});
    const inst = $('[data-install-file]', out);
    if (inst) inst.addEventListener('click', () => installUpdate(d, up));
  });
}

function bindLog(root) {
  const box = $('[data-log-section]', root);
  box.addEventListener('toggle', async () => {
    if (!box.open) return;
    const pane = $('[data-update-log]', box);
    let text = '';
    try {
      const r = await api('GET', '/api/updates/log');
      text = (r && r.log) || '';
    } catch (e) {
      text = '';
    }
    pane.textContent = text || 'Noch keine Panel-Updates eingespielt.';
  });
}

async function viewUpdates() {
  shell('updates', pageHead('Updates', 'Panel-Updates online oder als Datei, Systempakete aktualisieren') +
    '<div class="stack" data-updates><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-updates]');
  let d;
  try {
    d = await api('GET', '/api/updates');
  } catch (e) {
    if (box.isConnected) box.innerHTML = `<div class="note bad">${esc(e.message)}</div>`;
    return;
  }
  if (!box.isConnected) return;
  d = d || {};
  const online = d.online || {};
  box.innerHTML =
    '<section class="card pad stack" data-panel-card>' +
    `<div class="ch"><div><h2>${esc(d.name || state.info.name)}</h2>` +
    `<div class="muted small">Version ${esc(d.version)} · Stand ${esc(d.level)}</div></div>${onlineBadge(online)}</div>` +
    `<div class="stack" data-online>${onlineBody(online)}</div>` +
    manualSection(d) +
    '<details class="fold" data-log-section><summary>Update-Protokoll anzeigen</summary>' +
    logPane('Update-Protokoll', 'Lade …', 'fold-body', 'data-update-log') + '</details>' +
    '</section>' +
    '<div data-apt-card></div>';
  const reload = () => viewUpdates();
  box.querySelectorAll('[data-search]').forEach((b) =>
    b.addEventListener('click', async () => {
      b.disabled = true;
      try {
        // The search answers the stored state, whose error says why it failed.
        const r = await api('POST', '/api/updates/online-check');
        const failed = r && r.online && r.online.error;
        if (failed) toast('Suche fehlgeschlagen: ' + failed, true);
        else toast('Nach Updates gesucht');
      } catch (e) {
        toast(e.message, true);
      }
      if (box.isConnected) reload();
    }),
  );
  const inst = $('[data-install-online]', box);
  if (inst) inst.addEventListener('click', () => installOnline(d, inst));
  bindManual(box, d);
  bindLog(box);
  // The system package card belongs to the system area's pages.
  if (typeof aptCard === 'function') aptCard($('[data-apt-card]', box), d.apt, reload);
}
