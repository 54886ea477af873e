/* -------------------------------------------------------------- log viewer */

const LOG_KINDS = [
  ['access', 'Zugriffe', 'Jede Anfrage an die Website, wie nginx sie schreibt'],
  ['error', 'Fehler', 'Fehler und Warnungen von nginx'],
  ['php', 'PHP-Fehler', 'Fehler und Hinweise der PHP-Skripte'],
];
const LOG_LINES = [100, 300, 1000];

function logLines() {
  try {
    const n = Number(localStorage.getItem('logs-lines'));
    if (LOG_LINES.includes(n)) return n;
  } catch (e) {
    /* storage refused */
  }
  return 300;
}

function logInfo(r) {
  if (r.size === undefined) return 'existiert noch nicht';
  return fmtBytes(r.size) + ' · geändert ' + fmtDate(r.modified);
}

async function logsTool(site, area) {
  const parts = hashParts();
  let kind = LOG_KINDS.some((k) => k[0] === parts[2]) ? parts[2] : 'access';
  let lines = logLines();
  const tabs = LOG_KINDS.map(([k, l]) => `<button type="button" class="tab${k === kind ? ' on' : ''}" data-log="${k}" aria-pressed="${k === kind}">${esc(l)}</button>`).join('');
  const opts = LOG_LINES.map((n) => `<option value="${n}"${n === lines ? ' selected' : ''}>${n} Zeilen</option>`).join('');
  area.innerHTML = '<section class="card">' +
    `<div class="tabs" role="group" aria-label="Log">${tabs}</div>` +
    '<div class="ch pad"><div><div class="muted small" data-log-hint></div><div class="mono small" data-log-file></div><div class="muted small" data-log-info></div></div>' +
    `<div class="logbar"><select data-lines aria-label="Zeilen">${opts}</select><button type="button" class="sm" data-reload>Aktualisieren</button></div></div>` +
    `<div class="pad lgv">${logPane('Log', 'Lade …', 'wide', 'data-log-text')}</div></section>`;
  const pre = $('[data-log-text]', area);
  const hint = $('[data-log-hint]', area);
  const fileEl = $('[data-log-file]', area);
  const info = $('[data-log-info]', area);
  const reloadBtn = $('[data-reload]', area);
  let seq = 0;
  const load = async () => {
    const mine = ++seq;
    const [, label, about] = LOG_KINDS.find((k) => k[0] === kind);
    hint.textContent = about;
    pre.setAttribute('aria-label', 'Log: ' + label);
    reloadBtn.disabled = true;
    let r;
    try {
      r = await api('GET', `/api/domains/${encodeURIComponent(site.name)}/logs/${kind}?lines=${lines}`);
    } catch (e) {
      if (pre.isConnected && mine === seq) {
        pre.textContent = e.message;
        reloadBtn.disabled = false;
      }
      return;
    }
    if (!pre.isConnected || mine !== seq) return;
    reloadBtn.disabled = false;
    fileEl.textContent = r.file || '';
    info.textContent = logInfo(r);
    if (r.size === undefined) pre.textContent = r.log || 'Die Datei existiert noch nicht – sie entsteht mit dem ersten Eintrag.';
    else pre.textContent = r.log || 'Die Datei ist leer.';
    // The newest lines are at the end.
    pre.scrollTop = pre.scrollHeight;
  };
  $('.tabs', area).addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-log]');
    if (!b || b.dataset.log === kind) return;
    kind = b.dataset.log;
    area.querySelectorAll('.tabs [data-log]').forEach((x) => {
      x.classList.toggle('on', x === b);
      x.setAttribute('aria-pressed', String(x === b));
    });
    history.replaceState(null, '', '#/logs/' + encodeURIComponent(site.name) + (kind === 'access' ? '' : '/' + kind));
    load();
  });
  $('[data-lines]', area).addEventListener('change', (ev) => {
    lines = Number(ev.target.value) || 300;
    try {
      localStorage.setItem('logs-lines', String(lines));
    } catch (e) {
      /* storage refused: the choice lasts for this page only */
    }
    load();
  });
  reloadBtn.addEventListener('click', load);
  await load();
}

function viewLogs() {
  return domainTool('logs', 'Logs', 'Zugriffe und Fehler der Websites', logsTool, { open: 'Logs ansehen' });
}
