/* -------------------------------------------------------------- site page */

const SITE_SECTIONS = ['info', 'php', 'nginx', 'redir', 'sftp', 'cron', 'dns'];

async function viewDomain() {
  const parts = hashParts();
  const name = decodeURIComponent(parts[1] || '');
  const wanted = SITE_SECTIONS.includes(parts[2]) ? parts[2] : '';
  const main = shell('domains', '<a class="back" href="#/domains">← Alle Domains</a><div data-site><div class="card pad empty">Lade …</div></div>');
  const root = $('[data-site]', main);
  let det;
  try {
    det = await api('GET', '/api/domains/' + encodeURIComponent(name));
  } catch (e) {
    if (root.isConnected) root.innerHTML = errNote(e.message);
    return;
  }
  if (!root.isConnected) return;
  drawSitePage(root, det, wanted);
}

function sitePageHead(d) {
  const line = (d.ssl ? '<span class="b ok">SSL aktiv</span>' : '<span class="b">ohne SSL</span>') +
    ` <span>${esc('PHP ' + (d.php || '–'))}</span> <span class="muted">·</span> <span class="mono">${esc(d.sys_user)}</span>`;
  const acts = `<a class="btn" href="${esc(siteURL(d))}" target="_blank" rel="noopener">Website öffnen</a>` +
    (d.ssl ? '' : '<button type="button" class="pri" data-ssl-on>SSL aktivieren</button>');
  return pageHead(d.name, `<span class="sline">${line}</span>`, acts);
}

function drawSitePage(root, det, wanted) {
  const d = det.domain || {};
  const name = d.name;
  const docroot = d.docroot || 'public';
  root.innerHTML =
    sitePageHead(d) +
    '<div class="dov">' +
    '<div class="card dshot" data-shot><div class="shotph">Lade Vorschau …</div></div>' +
    '<div class="card pad dinfo">' +
    `<div class="kv"><span>Adresse</span><a href="${esc(siteURL(d))}" target="_blank" rel="noopener">${esc(siteURL(d))}</a></div>` +
    `<div class="kv"><span>PHP</span><span>${esc(d.php || '–')}</span></div>` +
    `<div class="kv"><span>Dokumentenstamm</span><span class="mono">${esc(docroot)}</span></div>` +
    `<div class="kv"><span>Angelegt</span><span>${esc(fmtDay(d.created))}</span></div>` +
    '<div class="figs">' +
    [['visitors', 'Besucher heute'], ['pageviews', 'Seitenaufrufe'], ['bytes', 'Traffic'], ['s5', 'Serverfehler']]
      .map(([k, l]) => `<div class="fig"><div class="fv" data-fig="${k}">–</div><div class="fl">${l}</div></div>`)
      .join('') +
    '</div>' +
    `<a class="small" href="#/domainstats/${encodeURIComponent(name)}">Ausführliche Statistik →</a>` +
    '</div></div>' +
    `<div class="ktiles" data-tiles>${domainKTiles(d, null)}</div>` +
    '<div class="dsecs" data-secs>' +
    `<section class="card pad" data-sec="info" hidden>${infoSection(det)}</section>` +
    '<form class="stack" data-sec="settings" novalidate hidden></form>' +
    '<section class="card pad" data-sec="redir" hidden></section>' +
    '<section class="card pad" data-sec="sftp" hidden><div class="ch"><h2>FTP / SFTP</h2><span id="sfst"></span></div><div id="sfbody"></div></section>' +
    '<section class="card pad" data-sec="cron" hidden><div class="ch"><div><h2>Cronjobs</h2><div class="muted small" id="crons"></div></div>' +
    '<button type="button" class="sm pri" id="cadd">+ Cronjob</button></div><div id="clist"></div></section>' +
    '<section class="card pad" data-sec="dns" hidden><div class="ch"><h2>DNS</h2><button type="button" class="sm" data-dns-again>Erneut prüfen</button></div><div data-dnsbox class="dnsarea">Prüfe DNS …</div></section>' +
    '</div>';

  const redraw = async () => {
    let fresh;
    try {
      fresh = await api('GET', '/api/domains/' + encodeURIComponent(name));
    } catch (e) {
      toast(e.message, true);
      return;
    }
    if (root.isConnected) drawSitePage(root, fresh, active);
  };
  const sslOn = $('[data-ssl-on]', root);
  if (sslOn) sslOn.addEventListener('click', () => sslDialog(name, redraw));

  let active = '';
  let overview = null;
  const secs = $('[data-secs]', root);
  const markTiles = () => {
    root.querySelectorAll('.ktile[data-key]').forEach((t) => {
      const on = t.dataset.key === active;
      t.classList.toggle('on', on);
      t.setAttribute('aria-pressed', String(on));
    });
  };
  const show = (key, scroll) => {
    active = key;
    const sec = key === 'php' || key === 'nginx' ? 'settings' : key;
    secs.querySelectorAll('[data-sec]').forEach((s) => (s.hidden = s.dataset.sec !== sec));
    markTiles();
    history.replaceState(null, '', '#/domain/' + encodeURIComponent(name) + (key ? '/' + key : ''));
    if (key && scroll) {
      const target = key === 'nginx' ? $('[data-nginx]', secs) || secs : secs;
      target.scrollIntoView({ behavior: 'smooth', block: 'start' });
    }
  };
  $('[data-tiles]', root).addEventListener('click', (ev) => {
    const t = ev.target.closest('.ktile[data-key]');
    if (!t) return;
    show(t.dataset.key === active ? '' : t.dataset.key, true);
  });

  settingsForm($('[data-sec="settings"]', root), det, redraw);
  redirectSection($('[data-sec="redir"]', root), d, det.redirect_codes);
  sftpSection(d, det.sftp || { port: 22 });
  cronSection(d);
  const dnsBoxEl = $('[data-dnsbox]', root);
  const checkDns = async () => {
    dnsBoxEl.textContent = 'Prüfe DNS …';
    try {
      const c = await dnsCheck(name);
      if (dnsBoxEl.isConnected) dnsBoxEl.innerHTML = dnsBox(c, d.www);
    } catch (e) {
      if (dnsBoxEl.isConnected) dnsBoxEl.innerHTML = errNote(e.message);
    }
  };
  $('[data-dns-again]', root).addEventListener('click', checkDns);
  checkDns();

  show(wanted || '', !!wanted);
  rememberDomain(name);
  let tileSite = d;
  const drawTiles = () => {
    $('[data-tiles]', root).innerHTML = domainKTiles(tileSite, overview);
    markTiles();
  };
  const reloadOverview = domainOverview(name, root, d, (ov) => {
    overview = ov;
    drawTiles();
  });
  followSiteChanges(root, name, async () => {
    try {
      const fresh = await api('GET', '/api/domains/' + encodeURIComponent(name));
      if (fresh && fresh.domain) tileSite = fresh.domain;
    } catch (e) {
      /* the tiles keep the figures they had */
    }
    if (!root.isConnected) return;
    drawTiles();
    reloadOverview();
  });
}

// The tiles sum up what the sections below them change (cron jobs,
// redirects, accounts, files): after any change to this site made through
// the panel their figures are asked for again, once for a burst of changes.
// A redraw of the page replaces the listener of the previous drawing.
function followSiteChanges(root, name, refresh) {
  if (root.siteChanges) document.removeEventListener('panel-change', root.siteChanges);
  const prefix = '/api/domains/' + encodeURIComponent(name) + '/';
  let timer = 0;
  const listener = (ev) => {
    if (!root.isConnected) {
      document.removeEventListener('panel-change', listener);
      return;
    }
    const p = ev.detail.path.split('?')[0];
    if (!p.startsWith(prefix) || /\/(overview|shot)/.test(p.slice(prefix.length - 1))) return;
    clearTimeout(timer);
    timer = setTimeout(refresh, 300);
  };
  root.siteChanges = listener;
  document.addEventListener('panel-change', listener);
}

function infoSection(det) {
  const d = det.domain || {};
  const p = det.paths || {};
  const dbs = Array.isArray(det.databases) && det.databases.length ? det.databases.map((x) => x.name).join(', ') : '–';
  return '<h2>Infos</h2><div class="kvs">' +
    `<div class="kv"><span>Website-Dateien</span><span class="mono">${esc(p.public)}</span></div>` +
    `<div class="kv"><span>Logs</span><span class="mono">${esc(p.logs)}</span></div>` +
    `<div class="kv"><span>Systembenutzer</span><span class="mono">${esc(d.sys_user)}</span></div>` +
    `<div class="kv"><span>Datenbanken</span><span>${esc(dbs)}</span></div>` +
    `<div class="kv"><span>Angelegt</span><span>${esc(fmtDate(d.created))}</span></div></div>`;
}
