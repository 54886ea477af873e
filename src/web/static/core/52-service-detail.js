/* ---------------------------------------------------- one service's page */

function svcFigures(s) {
  const running = s.active === 'active';
  // systemd reports the main PID of a stopped unit as 0.
  const pid = s.pid && s.pid !== '0' ? s.pid : '–';
  return '<div class="grid4 tiles4">' +
    keyFigure('Läuft seit', running ? fmtDur(s.since) : '–', fmtDate(s.since)) +
    keyFigure('Arbeitsspeicher', s.memory ? fmtBytes(s.memory) : '–', 'Hauptprozess PID ' + pid) +
    keyFigure('Autostart', s.enabled === 'enabled' ? 'an' : s.enabled || '–', s.sub || '') +
    keyFigure('Automatische Neustarts', s.restarts || '0', 'seit dem letzten Start') +
    '</div>';
}

function svcTestCard(s) {
  if (!s.test) return '';
  const body = s.test_ok
    ? '<div class="note ok">Konfiguration ist gültig.</div>'
    : `<div class="note bad">Konfiguration enthält Fehler:</div><pre class="code">${esc(s.test)}</pre>`;
  return `<section class="card pad stack" data-test><h2>Konfigurationstest</h2>${body}</section>`;
}

function svcProblemsCard(s) {
  const body = s.problems
    ? `<pre class="code">${esc(s.problems)}</pre>`
    : '<div class="note ok">Keine Warnungen oder Fehler in den letzten 14 Tagen.</div>';
  return '<section class="card pad stack" data-problems><div><h2>Letzte Probleme</h2>' +
    `<p class="muted small">Warnungen und Fehler der letzten 14 Tage aus dem Systemprotokoll</p></div>${body}</section>`;
}

function svcConfigCard(s) {
  const files = Array.isArray(s.config_files) ? s.config_files : [];
  return `<section class="card pad stack" data-config><h2>${esc(s.config_title || 'Konfiguration')}</h2>` +
    (files.length ? `<p class="small"><span class="muted">Dateien: </span><span class="mono">${files.map(esc).join(' · ')}</span></p>` : '') +
    (s.config ? `<pre class="code">${esc(s.config)}</pre>` : '<p class="muted">Für diesen Dienst wird keine Konfiguration angezeigt.</p>') +
    (s.unit ? `<p class="small"><span class="muted">systemd-Unit: </span><span class="mono">${esc(s.unit)}</span></p>` : '') +
    '</section>';
}

async function viewServiceDetail(name) {
  shell('services', '<a class="back" href="#/services">← Alle Dienste</a><div class="stack" data-svc-detail><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-svc-detail]');
  let s;
  try {
    s = await api('GET', '/api/services/' + encodeURIComponent(name));
  } catch (e) {
    loadFailed(box, e);
    return;
  }
  if (!box.isConnected) return;
  s = s || {};
  const running = s.active === 'active';
  const button = `<button type="button" data-svc="${esc(s.name || name)}" data-op="${running ? 'restart' : 'start'}"${running ? '' : ' class="pri"'}>` +
    `${running ? 'Neu starten' : 'Starten'}</button>`;
  box.innerHTML =
    `<div class="head"><div class="ht"><h1>${esc(s.name || name)}</h1><div class="hs">${esc(s.description)}</div></div>` +
    `<div class="ha">${svcBadge(s.active)}${button}</div></div>` +
    svcFigures(s) + svcTestCard(s) + svcProblemsCard(s) + svcConfigCard(s);
  bindSvcButtons(box, () => {
    if (box.isConnected) viewServiceDetail(name);
  });
}
