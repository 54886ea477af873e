// Core script of the panel's single-page front end. Plain script, no build
// step, no libraries: every page assembles HTML text and sets it into a
// container. The names defined here at top level are shared with the
// edition's product.js and the other pages, which call them directly.
//
// The server's content security policy forbids inline scripts and style
// attributes, so markup never carries style="…" or on…= handlers: widths are
// written through the style object after insertion, handlers are bound with
// addEventListener.
'use strict';

/* ------------------------------------------------------------------ state */

var state = { info: { name: 'Panel' }, user: null, timer: null, newsUnread: 0 };

// Hook object: product.js fills it in before the first page is drawn.
var Panel = {
  navProduct: [],
  views: {},
  statCard: () => '',
  dashSection: () => '',
  statusCards: () => '',
  dashMain: null,
  statsSection: null,
};

class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status || 0;
  }
}

/* ---------------------------------------------------------------- helpers */

function $(sel, root = document) {
  return root.querySelector(sel);
}

function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function fmtBytes(n) {
  n = Number(n);
  if (!n) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (Math.abs(n) >= 1024 && i < 4) {
    n /= 1024;
    i++;
  }
  const txt = i >= 3 ? n.toFixed(1).replace('.', ',') : String(Math.round(n));
  return txt + ' ' + units[i];
}

function pct(a, b) {
  if (!b) return 0;
  return Math.min(100, Math.round((a / b) * 100));
}

// The store writes an unset time as 0001-01-01T00:00:00Z.
function isZeroTime(t) {
  return !t || String(t).startsWith('0001');
}

function parseTime(t) {
  if (isZeroTime(t)) return null;
  const d = new Date(t);
  return isNaN(d.getTime()) ? null : d;
}

function fmtDate(t) {
  const d = parseTime(t);
  if (!d) return '–';
  return d.toLocaleString('de-DE', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function fmtDay(t) {
  const d = parseTime(t);
  if (!d) return 'unbefristet';
  return d.toLocaleDateString('de-DE', { day: '2-digit', month: '2-digit', year: 'numeric' });
}

function fmtAgo(t) {
  const d = parseTime(t);
  if (!d) return 'nie';
  const min = Math.round((Date.now() - d.getTime()) / 60000);
  if (min < 1) return 'gerade eben';
  if (min < 60) return 'vor ' + min + ' Min.';
  if (min < 1440) return 'vor ' + Math.round(min / 60) + ' Std.';
  const days = Math.round(min / 1440);
  return 'vor ' + days + (days === 1 ? ' Tag' : ' Tagen');
}

function fmtUptime(sec) {
  sec = Number(sec) || 0;
  const days = Math.floor(sec / 86400);
  if (days >= 1) return days + (days === 1 ? ' Tag' : ' Tage');
  return Math.floor(sec / 3600) + ' Std.';
}

// Short running time of a job for the activity panel ("seit …").
function fmtSince(t) {
  const d = parseTime(t);
  if (!d) return '–';
  const s = Math.max(0, Math.floor((Date.now() - d.getTime()) / 1000));
  if (s < 60) return s + ' Sek.';
  if (s < 3600) return Math.floor(s / 60) + ' Min.';
  return Math.floor(s / 3600) + ' Std. ' + Math.floor((s % 3600) / 60) + ' Min.';
}

const LEVEL_LABEL = { ok: 'in Ordnung', warn: 'Hinweis', bad: 'Problem' };

function levelClass(level) {
  return LEVEL_LABEL[level] ? level : 'ok';
}

// title is text; main, sub and actions are HTML (callers escape what they pass).
function statusCard(level, title, main, sub, actions) {
  const lv = levelClass(level);
  return `<div class="card scard ${lv}">${cardInner(lv, title, main, sub)}${actions ? `<div class="sact">${actions}</div>` : ''}</div>`;
}

function kpiCard(level, title, main, sub, link) {
  const lv = levelClass(level);
  return `<a class="card scard kpi link ${lv}" href="${esc(link || '#/')}">${cardInner(lv, title, main, sub)}</a>`;
}

function cardInner(lv, title, main, sub) {
  return `<div class="lbl"><span class="dot ${lv}" role="img" aria-label="${LEVEL_LABEL[lv]}" title="${LEVEL_LABEL[lv]}"></span>${esc(title)}</div>` +
    `<div class="val">${main === undefined || main === null ? '' : main}</div>` +
    `<div class="sub">${sub || ''}</div>`;
}

// cls adds a variant such as "big".
function bar(percent, cls) {
  const p = Math.max(0, Math.min(100, Math.round(Number(percent) || 0)));
  return `<div class="bar${cls ? ' ' + esc(cls) : ''}" data-pct="${p}" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${p}"><i></i></div>`;
}

function paintBars(root) {
  root = root || $('#main') || document;
  const bars = root.querySelectorAll('.bar[data-pct]');
  bars.forEach((b) => {
    const p = Number(b.dataset.pct) || 0;
    b.classList.toggle('warn', p >= 80 && p < 92);
    b.classList.toggle('bad', p >= 92);
  });
  // Set in the next frame so that the width change animates from the start.
  requestAnimationFrame(() => {
    bars.forEach((b) => {
      const fill = b.firstElementChild;
      if (fill) fill.style.width = (Number(b.dataset.pct) || 0) + '%';
    });
  });
}

function stopTimer() {
  if (state.timer) clearInterval(state.timer);
  state.timer = null;
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

/* ----------------------------------------------------------------- toasts */

function toast(message, bad) {
  const text = message instanceof Error ? message.message : String(message === undefined ? '' : message);
  if (bad) Act.addError(text);
  const box = $('#toasts');
  if (!box) return;
  const t = document.createElement('div');
  t.className = 'toast' + (bad ? ' bad' : '');
  t.setAttribute('role', bad ? 'alert' : 'status');
  t.innerHTML = `<span class="tic">${icon(bad ? 'alert' : 'check')}</span><span class="tmsg">${esc(text)}</span>` +
    '<button type="button" class="tx" aria-label="Schließen" title="Schließen">×</button>';
  let timer = null;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    clearTimeout(timer);
    t.classList.add('out');
    setTimeout(() => t.remove(), 200);
  };
  const arm = (ms) => {
    clearTimeout(timer);
    timer = setTimeout(close, ms);
  };
  t.querySelector('.tx').addEventListener('click', close);
  t.addEventListener('mouseenter', () => clearTimeout(timer));
  t.addEventListener('mouseleave', () => arm(2500));
  box.appendChild(t);
  arm(bad ? 10000 : 4000);
}

/* ------------------------------------------------------- request wrapper */

async function api(method, path, body, isForm) {
  const opts = { method, credentials: 'same-origin', headers: { 'X-Requested-With': 'panel' } };
  if (body !== undefined && body !== null) {
    if (isForm) {
      opts.body = body;
    } else {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
  }
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    throw new ApiError('Server nicht erreichbar');
  }
  let data = {};
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : {};
  } catch (e) {
    data = {};
  }
  if (res.status === 401 && path.split('?')[0] !== '/api/login') {
    showLogin();
    throw new ApiError('nicht angemeldet', 401);
  }
  if (res.status < 200 || res.status > 299) {
    // A failing route may still answer null, a list or a bare value.
    const msg = data && typeof data.error === 'string' ? data.error : '';
    throw new ApiError(msg || 'Fehler ' + res.status, res.status);
  }
  return data;
}

/* ---------------------------------------------------------------- dialogs */

// What the current dialog needs done when it closes or is replaced: the job
// dialog's poll stops, a pending confirmBox answers false.
let modalEnd = null;

function endModal() {
  const f = modalEnd;
  modalEnd = null;
  if (f) f();
}

function openModal(html, onReady) {
  endModal();
  const d = $('#modal');
  d.className = '';
  d.innerHTML = html;
  if (!d.open) d.showModal();
  d.querySelectorAll('[data-close]').forEach((el) => el.addEventListener('click', () => d.close()));
  if (onReady) onReady(d);
  return d;
}

function closeModal() {
  const d = $('#modal');
  if (d && d.open) d.close();
  endModal();
}

function confirmBox(title, text, okLabel, danger) {
  return new Promise((resolve) => {
    let ok = false;
    openModal(
      `<div class="mh"><h2>${esc(title)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
        `<div class="mb">${text || ''}</div>` +
        `<div class="mf"><button type="button" data-close>Abbrechen</button>` +
        `<button type="button" class="${danger ? 'pri danger' : 'pri'}" data-ok>${esc(okLabel || 'OK')}</button></div>`,
      (d) => {
        const okBtn = d.querySelector('[data-ok]');
        okBtn.addEventListener('click', () => {
          ok = true;
          d.close();
        });
        okBtn.focus();
      },
    );
    modalEnd = () => resolve(ok);
  });
}

function jobModal(id, title, onDone) {
  let timer = null;
  let live = true;
  openModal(
    `<div class="mh"><h2>${esc(title)}</h2><span class="b info" data-badge>läuft …</span></div>` +
      '<div class="mb"><pre class="log" data-log>Starte …</pre></div>' +
      '<div class="mf"><button type="button" data-close>Schließen</button></div>',
    (d) => {
      const pane = d.querySelector('[data-log]');
      const badge = d.querySelector('[data-badge]');
      const tick = async () => {
        timer = null;
        let job;
        try {
          job = await api('GET', '/api/jobs/' + encodeURIComponent(id));
        } catch (e) {
          if (!live) return;
          live = false;
          pane.textContent += '\n' + e.message;
          return;
        }
        if (!live) return;
        job = job || {};
        const atEnd = pane.scrollHeight - pane.scrollTop - pane.clientHeight <= 20;
        pane.textContent = job.log || '…';
        if (atEnd) pane.scrollTop = pane.scrollHeight;
        if (job.status !== 'running') {
          live = false;
          const ok = job.status === 'done';
          badge.className = 'b ' + (ok ? 'ok' : 'bad');
          badge.textContent = ok ? 'erfolgreich' : 'fehlgeschlagen';
          if (onDone) onDone(job);
          return;
        }
        timer = setTimeout(tick, 1500);
      };
      tick();
    },
  );
  modalEnd = () => {
    live = false;
    if (timer) clearTimeout(timer);
    timer = null;
  };
}

/* ------------------------------------------------------------------ icons */

const ICON = {
  news: '<rect x="3" y="4" width="14" height="16" rx="2"/><path d="M17 8h2.5a1.5 1.5 0 0 1 1.5 1.5V18a2 2 0 0 1-2 2H5M7 8.5h6M7 12h6M7 15.5h4"/>',
  dashboard: '<rect x="3.5" y="3.5" width="7" height="9" rx="1.5"/><rect x="13.5" y="3.5" width="7" height="5" rx="1.5"/><rect x="13.5" y="11.5" width="7" height="9" rx="1.5"/><rect x="3.5" y="15.5" width="7" height="5" rx="1.5"/>',
  stats: '<path d="M3.5 20.5h17"/><rect x="5" y="12" width="3.2" height="5.5" rx=".6"/><rect x="10.4" y="5" width="3.2" height="12.5" rx=".6"/><rect x="15.8" y="8.5" width="3.2" height="9" rx=".6"/>',
  domains: '<circle cx="12" cy="12" r="8.5"/><path d="M3.5 12h17M12 3.5c2.4 2.4 3.5 5.3 3.5 8.5s-1.1 6.1-3.5 8.5M12 3.5C9.6 5.9 8.5 8.8 8.5 12s1.1 6.1 3.5 8.5"/>',
  files: '<path d="M3.5 7.5a2 2 0 0 1 2-2h4l2 2h7a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/>',
  sftp: '<path d="M7.5 19V5M4 8.5 7.5 5 11 8.5M16.5 5v14M13 15.5l3.5 3.5 3.5-3.5"/>',
  databases: '<ellipse cx="12" cy="6" rx="7.5" ry="2.5"/><path d="M4.5 6v12c0 1.4 3.4 2.5 7.5 2.5s7.5-1.1 7.5-2.5V6M4.5 12c0 1.4 3.4 2.5 7.5 2.5s7.5-1.1 7.5-2.5"/>',
  cron: '<circle cx="12" cy="13.5" r="7"/><path d="M12 10v3.5l2.5 1.5M9.5 3h5M12 3v3.5"/>',
  ssl: '<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8.5 10.5V7.5a3.5 3.5 0 0 1 7 0v3M12 14.5v2.5"/>',
  redirects: '<path d="M4.5 18.5v-6a4.5 4.5 0 0 1 4.5-4.5h10.5M15.5 4l4 4-4 4"/>',
  logs: '<path d="M6.5 3.5h8l4 4v13h-12z"/><path d="M14.5 3.5v4h4M9.5 12h6M9.5 15.5h6M9.5 8.5h2"/>',
  php: '<path d="M8 7.5 3.5 12 8 16.5M16 7.5l4.5 4.5-4.5 4.5M13.5 5.5l-3 13"/>',
  services: '<path d="M12 3.5 3.5 8 12 12.5 20.5 8z"/><path d="M3.5 12.5 12 17l8.5-4.5M3.5 16.5 12 21l8.5-4.5"/>',
  updates: '<path d="M19.5 11a7.5 7.5 0 0 0-13.4-4.1L4.5 9M4.5 4.5V9H9M4.5 13a7.5 7.5 0 0 0 13.4 4.1l1.6-2.1M19.5 19.5V15H15"/>',
  account: '<circle cx="12" cy="8" r="3.8"/><path d="M4.5 20.5c.6-3.9 3.7-6.5 7.5-6.5s6.9 2.6 7.5 6.5"/>',
  servers: '<rect x="3.5" y="4" width="17" height="6.5" rx="1.5"/><rect x="3.5" y="13.5" width="17" height="6.5" rx="1.5"/><path d="M7 7.25h.01M7 16.75h.01M11 7.25h6M11 16.75h6"/>',
  sysinfo: '<circle cx="12" cy="12" r="8.5"/><path d="M12 11v5.5M12 7.8v.01"/>',
  components: '<path d="M12 3.5 4 7.5v9l8 4 8-4v-9z"/><path d="M4 7.5l8 4 8-4M12 11.5v9"/>',
  tasks: '<path d="M3.5 12.5h3.5l2.5-6.5 4.5 12 2.5-5.5h4"/>',
  download: '<path d="M12 4v11M7.5 10.5 12 15l4.5-4.5M5 19.5h14"/>',
  check: '<path d="M5 12.5 9.5 17 19 7.5"/>',
  alert: '<path d="M12 4 3 19.5h18z"/><path d="M12 10v4.5M12 17h.01"/>',
  bell: '<path d="M6.5 16.5v-5a5.5 5.5 0 0 1 11 0v5l1.5 2h-14z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>',
  tools: '<path d="M14.7 6.3a4 4 0 0 0 5 5l-8.9 8.9a2.1 2.1 0 0 1-3-3z"/><path d="M14.7 6.3 17 4M19.7 11.3 22 9"/>',
  power: '<path d="M12 3.5v8"/><path d="M7.2 6.8a7 7 0 1 0 9.6 0"/>',
  clock: '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>',
  dns: '<circle cx="12" cy="5.5" r="2"/><circle cx="5.5" cy="18.5" r="2"/><circle cx="18.5" cy="18.5" r="2"/><path d="M12 7.5V12m0 0-5.2 4.8M12 12l5.2 4.8"/>',
  ip: '<path d="M12 20.5s-6.5-5.8-6.5-11a6.5 6.5 0 0 1 13 0c0 5.2-6.5 11-6.5 11z"/><circle cx="12" cy="9.5" r="2.3"/>',
  backup: '<rect x="3.5" y="4.5" width="17" height="4.5" rx="1"/><path d="M5 9v9.5a1.5 1.5 0 0 0 1.5 1.5h11a1.5 1.5 0 0 0 1.5-1.5V9M10 13h4"/>',
  mail: '<rect x="3.5" y="5.5" width="17" height="13" rx="2"/><path d="m4 7 8 6 8-6"/>',
  shield: '<path d="M12 3.5 5 6.5v5c0 4.3 2.9 7.8 7 9 4.1-1.2 7-4.7 7-9v-5z"/><path d="m9 12 2 2 4-4"/>',
  support: '<path d="M4.5 5.5h15v10.5h-9l-4.5 4v-4h-1.5z"/><path d="M8.5 9.5h7M8.5 12.5h4.5"/>',
  settings: '<path d="M4 6.5h9M17 6.5h3M4 12h3M11 12h9M4 17.5h11M19 17.5h1"/><circle cx="15" cy="6.5" r="2"/><circle cx="9" cy="12" r="2"/><circle cx="17" cy="17.5" r="2"/>',
};

function icon(name, cls = 'ic') {
  const body = ICON[name];
  if (!body) return '';
  return `<svg class="${esc(cls)}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`;
}

// The product mark (the favicon's drawing) for the navigation and login card.
function logoMark() {
  return '<svg class="logo" viewBox="0 0 32 32" aria-hidden="true" focusable="false"><rect class="lg-bg" width="32" height="32" rx="7"/>' +
    '<rect class="lg-1" x="7" y="9" width="18" height="3" rx="1.5"/><rect class="lg-2" x="7" y="14.5" width="13" height="3" rx="1.5"/>' +
    '<rect class="lg-3" x="7" y="20" width="8" height="3" rx="1.5"/></svg>';
}

function versionLine() {
  const i = state.info;
  if (!i.version) return '';
  return 'Version ' + esc(i.version) + (i.level ? ' · Stand ' + esc(i.level) : '');
}

/* ------------------------------------------------------------ login page */

function showLogin() {
  stopTimer();
  Act.stop();
  closeModal();
  state.user = null;
  const name = state.info.name || 'Panel';
  document.title = name + ' – Anmelden';
  const app = $('#app');
  app.className = 'login';
  app.innerHTML =
    '<form class="card login-card" novalidate>' +
    `<div class="login-brand">${logoMark()}<div><div class="login-name">${esc(name)}</div>` +
    `<div class="muted small">${versionLine()}</div></div></div>` +
    '<label class="field"><span>Benutzer</span><input name="user" autocomplete="username" value="admin" required></label>' +
    '<label class="field"><span>Passwort</span><input name="password" type="password" autocomplete="current-password" required></label>' +
    '<div class="err" data-err role="alert"></div>' +
    '<button type="submit" class="pri wide">Anmelden</button>' +
    '</form>';
  const form = $('form', app);
  form.password.focus();
  const bg = new Image();
  bg.addEventListener('load', () => {
    if (!app.classList.contains('login')) return;
    app.style.setProperty('--login-bg', 'url("' + bg.src + '")');
    app.classList.add('has-bg');
  });
  bg.src = '/api/branding/login-bg?t=' + Date.now();
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const err = $('[data-err]', form);
    const btn = $('button[type=submit]', form);
    err.textContent = '';
    btn.disabled = true;
    try {
      const r = await api('POST', '/api/login', { user: form.user.value.trim(), password: form.password.value });
      state.user = (r && r.user) || form.user.value.trim();
      await loadMe();
    } catch (e) {
      btn.disabled = false;
      if (!state.user) {
        err.textContent = e.message;
        form.password.select();
      }
      return;
    }
    const hash = location.hash.replace(/^#\/?/, '');
    if (!hash) history.replaceState(null, '', '#/dashboard');
    await route();
    if (typeof newsPopup === 'function') newsPopup();
  });
}

/* --------------------------------------------------- navigation and frame */

const CORE_SETTINGS = ['stats', 'sysinfo', 'services', 'components', 'updates', 'tasks', 'changelog'];

function navEntries() {
  return [
    ['ÜBERSICHT'],
    ['dashboard', 'Dashboard'],
    ['news', 'Neuigkeiten'],
    ...(Panel.navProduct || []),
    ['SYSTEM'],
    ['tools', 'Einstellungen', 'settings'],
    ['support', 'Support'],
    ['account', 'Konto'],
  ];
}

function isSettingsPage(name) {
  return CORE_SETTINGS.includes(name) || (Panel.settingsPages || []).includes(name);
}

function navLabel(name) {
  const e = navEntries().find((x) => x.length > 1 && x[0] === name);
  return e ? e[1] : 'Dashboard';
}

function shell(active, inner) {
  Act.start();
  const current = isSettingsPage(active) ? 'tools' : active;
  let html = inner || '';
  if (isSettingsPage(active) && !/^\s*<a[\s>]/i.test(html)) {
    html = '<a class="back" href="#/tools">← Einstellungen</a>' + html;
  }
  const items = navEntries()
    .map((e) => {
      if (e.length === 1) return `<li class="h2s">${esc(e[0])}</li>`;
      const [view, label, ic] = e;
      const on = view === current;
      const count = view === 'news' && state.newsUnread > 0 ? `<span class="cnt" data-news-count>${esc(state.newsUnread)}</span>` : '';
      return `<li><a href="#/${esc(view)}" data-view="${esc(view)}"${on ? ' class="on" aria-current="page"' : ''}>` +
        `${icon(ic || view)}<span class="nl">${esc(label)}</span>${count}</a></li>`;
    })
    .join('');
  const app = $('#app');
  app.className = '';
  app.style.removeProperty('--login-bg');
  app.innerHTML =
    '<div class="shell">' +
    '<nav class="side" aria-label="Hauptnavigation">' +
    `<div class="brand">${logoMark()}<div><div class="bname">${esc(state.info.name)}</div>` +
    `<a class="bver" href="#/changelog" title="Änderungen und geplante Updates">${versionLine()}</a></div></div>` +
    `<ul class="nav">${items}</ul>` +
    `<div class="sfoot"><span class="small">angemeldet: <b>${esc(state.user)}</b></span>` +
    '<button type="button" class="ghost sm" data-logout>Abmelden</button></div>' +
    '</nav>' +
    `<main class="main" id="main">${html}</main>` +
    '</div>';
  $('[data-logout]', app).addEventListener('click', async () => {
    try {
      await api('POST', '/api/logout');
    } catch (e) {
      /* logging out locally is enough when the server is gone */
    }
    showLogin();
  });
  return $('#main');
}

/* ----------------------------------------------------------------- router */

const CORE_VIEWS = {
  news: 'viewNews',
  support: 'viewSupport',
  sysinfo: 'viewSysinfo',
  components: 'viewComponents',
  tasks: 'viewTasks',
  tools: 'viewTools',
  changelog: 'viewChangelog',
  stats: 'viewStats',
  dashboard: 'viewDashboard',
  services: 'viewServices',
  updates: 'viewUpdates',
  account: 'viewAccount',
};

// Pages of the core that other files may not have defined yet are looked up
// by their global name at the moment of routing.
function coreView(name) {
  const fn = Object.prototype.hasOwnProperty.call(CORE_VIEWS, name) ? globalThis[CORE_VIEWS[name]] : null;
  return typeof fn === 'function' ? fn : null;
}

function hashParts() {
  return location.hash.replace(/^#\/?/, '').split('/');
}

async function route() {
  stopTimer();
  closeModal();
  if (!state.user) {
    showLogin();
    return;
  }
  const name = hashParts()[0] || 'dashboard';
  const views = Panel.views || {};
  const fn = (Object.prototype.hasOwnProperty.call(views, name) && views[name]) || coreView(name) || viewDashboard;
  document.title = state.info.name + ' – ' + navLabel(name);
  try {
    await fn();
  } catch (e) {
    if (!(e instanceof ApiError)) console.error(e);
  }
}

async function start() {
  $('#modal').addEventListener('close', () => {
    if (!$('#modal').open) endModal();
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && Act.open && !$('#modal').open) Act.toggle(false);
  });
  try {
    const info = await api('GET', '/api/info');
    if (info && info.name) state.info = info;
  } catch (e) {
    /* keep the default name */
  }
  // Bound before the user is known: after a login from the login page the
  // address still has to drive the pages.
  window.addEventListener('hashchange', route);
  try {
    await loadMe();
  } catch (e) {
    return;
  }
  await route();
  if (typeof newsPopup === 'function') newsPopup();
}

/* ------------------------------------------------------------- data table */

const dtCollator = new Intl.Collator('de', { numeric: true, sensitivity: 'base' });

function dtLoad(id) {
  if (!id) return {};
  try {
    return JSON.parse(localStorage.getItem('dt-' + id)) || {};
  } catch (e) {
    return {};
  }
}

function dtSave(id, v) {
  if (!id) return;
  try {
    localStorage.setItem('dt-' + id, JSON.stringify(v));
  } catch (e) {
    /* storage refused: the table simply forgets its order */
  }
}

function dtCompare(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return dtCollator.compare(a === null || a === undefined ? '' : String(a), b === null || b === undefined ? '' : String(b));
}

function dataTable(container, o) {
  const cols = o.cols || [];
  const items = o.items || [];
  const textOf = o.text || ((r) => cols.map((c) => (c.key ? r[c.key] : '')).join(' '));
  const saved = dtLoad(o.id);
  const firstKey = (cols.find((c) => c.key) || {}).key || '';
  const known = (k) => cols.some((c) => c.key && c.key === k);
  const v = {
    q: '',
    sort: known(saved.sort) ? saved.sort : o.sort || firstKey,
    desc: typeof saved.desc === 'boolean' && known(saved.sort) ? saved.desc : !!o.desc,
    page: 0,
    per: [10, 25, 50, 100].includes(saved.per) ? saved.per : 25,
  };
  container.innerHTML =
    '<div class="dt"><div class="listbar"><input type="search" class="dt-q" placeholder="Suchen …" aria-label="Suchen">' +
    '<span class="muted small dt-count"></span></div><div class="tw"><table class="dt-table"></table></div>' +
    '<div class="dt-pager"></div></div>';
  const q = $('.dt-q', container);
  const tableEl = $('.dt-table', container);
  const counter = $('.dt-count', container);
  const pager = $('.dt-pager', container);

  const sortValue = (c, r) => (c.sort ? c.sort(r) : r[c.key]);
  const store = () => dtSave(o.id, { sort: v.sort, desc: v.desc, per: v.per });

  const draw = () => {
    const needle = v.q.trim().toLowerCase();
    let rows = needle ? items.filter((r) => String(textOf(r) || '').toLowerCase().includes(needle)) : items.slice();
    const col = cols.find((c) => c.key && c.key === v.sort);
    if (col) {
      rows = rows
        .map((r, i) => ({ r, i, s: sortValue(col, r) }))
        .sort((a, b) => dtCompare(a.s, b.s) * (v.desc ? -1 : 1) || a.i - b.i)
        .map((x) => x.r);
    }
    const pages = Math.max(1, Math.ceil(rows.length / v.per));
    if (v.page > pages - 1) v.page = pages - 1;
    const shown = rows.length > 10 ? rows.slice(v.page * v.per, (v.page + 1) * v.per) : rows;
    counter.textContent = rows.length + (rows.length === 1 ? ' Eintrag' : ' Einträge') + (needle ? ' (von ' + items.length + ')' : '');
    const head = cols
      .map((c) => {
        const cls = c.cls ? ` class="${esc(c.cls)}"` : '';
        if (!c.key) return `<th${cls}>${esc(c.label)}</th>`;
        const on = c.key === v.sort;
        const arrow = on ? (v.desc ? ' ↓' : ' ↑') : '';
        return `<th${cls}${on ? ` aria-sort="${v.desc ? 'descending' : 'ascending'}"` : ''}>` +
          `<button type="button" class="sorter${on ? ' on' : ''}" data-key="${esc(c.key)}">${esc(c.label)}<span class="arr">${arrow}</span></button></th>`;
      })
      .join('');
    let body;
    if (!shown.length) {
      body = `<tr class="none"><td colspan="${cols.length || 1}"><div class="empty">${esc(needle ? 'Nichts gefunden.' : o.empty || 'Keine Einträge.')}</div></td></tr>`;
    } else {
      body = shown
        .map((r) => {
          const href = o.href ? o.href(r) : '';
          const cells = cols.map((c) => `<td${c.cls ? ` class="${esc(c.cls)}"` : ''}>${c.html ? c.html(r) : esc(r[c.key])}</td>`).join('');
          return href ? `<tr class="click" data-href="${esc(href)}">${cells}</tr>` : `<tr>${cells}</tr>`;
        })
        .join('');
    }
    tableEl.innerHTML = `<thead><tr>${head}</tr></thead><tbody>${body}</tbody>`;
    if (rows.length > 10) {
      pager.className = 'dt-pager pager';
      pager.innerHTML =
        '<label class="per">Pro Seite <select class="dt-per">' +
        [10, 25, 50, 100].map((n) => `<option value="${n}"${n === v.per ? ' selected' : ''}>${n}</option>`).join('') +
        '</select></label><span class="grow"></span>' +
        `<button type="button" class="sm dt-prev"${v.page === 0 ? ' disabled' : ''}>‹ Zurück</button>` +
        `<span class="pg">Seite ${v.page + 1} von ${pages}</span>` +
        `<button type="button" class="sm dt-next"${v.page >= pages - 1 ? ' disabled' : ''}>Weiter ›</button>`;
    } else {
      pager.className = 'dt-pager';
      pager.innerHTML = '';
    }
    if (o.onRender) o.onRender(tableEl, shown);
  };

  q.addEventListener('input', () => {
    v.q = q.value;
    v.page = 0;
    draw();
  });
  tableEl.addEventListener('click', (ev) => {
    const s = ev.target.closest('.sorter');
    if (s) {
      const k = s.dataset.key;
      if (k === v.sort) v.desc = !v.desc;
      else {
        v.sort = k;
        v.desc = false;
      }
      store();
      draw();
      return;
    }
    const tr = ev.target.closest('tr.click');
    if (!tr || ev.target.closest('a, button, input, select, label, textarea')) return;
    location.href = tr.dataset.href;
  });
  pager.addEventListener('change', (ev) => {
    if (!ev.target.classList.contains('dt-per')) return;
    v.per = Number(ev.target.value) || 25;
    v.page = 0;
    store();
    draw();
  });
  pager.addEventListener('click', (ev) => {
    if (ev.target.closest('.dt-prev')) v.page = Math.max(0, v.page - 1);
    else if (ev.target.closest('.dt-next')) v.page += 1;
    else return;
    draw();
  });
  draw();
  return { redraw: draw };
}

/* --------------------------------------------------------- activity panel */

const ACT_TABS = [
  ['run', 'Laufend'],
  ['ok', 'Erfolg'],
  ['err', 'Fehler'],
];
const ACT_EMPTY = { run: 'Gerade läuft nichts im Hintergrund.', ok: 'Keine neuen Meldungen.', err: 'Keine Fehler.' };

const Act = {
  el: null,
  open: false,
  tab: 'run',
  polling: false,
  inflight: false,
  gen: 0,
  timer: null,
  redrawTimer: null,
  known: null,
  jobs: [],
  actions: [],
  byKey: {},

  st() {
    let s = null;
    try {
      s = JSON.parse(localStorage.getItem('act-state'));
    } catch (e) {
      s = null;
    }
    if (!s || typeof s !== 'object') s = {};
    if (!s.read || typeof s.read !== 'object') s.read = {};
    if (!s.gone || typeof s.gone !== 'object') s.gone = {};
    if (![2, 5, 10, 30, 60].includes(s.hide)) s.hide = 10;
    if (!s.since) {
      s.since = new Date().toISOString();
      this.save(s);
    }
    return s;
  },

  save(s) {
    const cut = (m) => {
      const keys = Object.keys(m);
      if (keys.length <= 300) return m;
      const out = {};
      keys.slice(-300).forEach((k) => (out[k] = m[k]));
      return out;
    };
    s.read = cut(s.read);
    s.gone = cut(s.gone);
    try {
      localStorage.setItem('act-state', JSON.stringify(s));
    } catch (e) {
      /* storage refused */
    }
  },

  errs() {
    try {
      const l = JSON.parse(localStorage.getItem('act-errs'));
      return Array.isArray(l) ? l : [];
    } catch (e) {
      return [];
    }
  },

  addError(text) {
    const l = this.errs();
    l.unshift({ time: new Date().toISOString(), text: String(text), page: location.hash || '#/' });
    try {
      localStorage.setItem('act-errs', JSON.stringify(l.slice(0, 40)));
    } catch (e) {
      /* storage refused */
    }
    if (this.el) this.draw();
  },

  build() {
    const root = document.createElement('div');
    root.className = 'act';
    root.innerHTML =
      '<section class="act-panel" id="act-panel" aria-label="Aktivitäten" hidden>' +
      '<div class="act-head"><h2>Aktivitäten</h2><button type="button" class="mx" data-act-close aria-label="Schließen" title="Schließen">×</button></div>' +
      '<div class="tabs act-tabs" role="tablist">' +
      ACT_TABS.map(([k, l]) => `<button type="button" class="tab" role="tab" data-tab="${k}">${l} <span class="tc"></span></button>`).join('') +
      '</div><ul class="act-list"></ul>' +
      '<div class="act-foot"><label class="small">Gelesene ausblenden nach <select data-hide>' +
      [2, 5, 10, 30, 60].map((n) => `<option value="${n}">${n} Min.</option>`).join('') +
      '</select></label><button type="button" class="linkbtn" data-allread>Alle gelesen</button></div>' +
      '</section>' +
      `<button type="button" class="act-btn" aria-expanded="false" aria-controls="act-panel" aria-label="Aktivitäten">${icon('bell')}` +
      '<span class="act-lbl">Aktivitäten</span><span class="act-cnt" hidden></span></button>';
    document.body.appendChild(root);
    this.el = root;
    $('.act-btn', root).addEventListener('click', () => this.toggle());
    $('[data-act-close]', root).addEventListener('click', () => this.toggle(false));
    $('.act-tabs', root).addEventListener('click', (ev) => {
      const b = ev.target.closest('[data-tab]');
      if (!b) return;
      this.tab = b.dataset.tab;
      this.draw();
    });
    $('[data-hide]', root).addEventListener('change', (ev) => {
      const s = this.st();
      s.hide = Number(ev.target.value) || 10;
      this.save(s);
      this.draw();
    });
    $('[data-allread]', root).addEventListener('click', () => {
      const s = this.st();
      const it = this.items();
      const now = new Date().toISOString();
      (this.tab === 'err' ? it.err : it.ok).forEach((e) => {
        delete s.read[e.key];
        s.read[e.key] = now;
      });
      this.save(s);
      this.draw();
    });
    $('.act-list', root).addEventListener('click', (ev) => {
      const li = ev.target.closest('li[data-key]');
      if (!li) return;
      const e = this.byKey[li.dataset.key];
      if (!e) return;
      const s = this.st();
      if (ev.target.closest('[data-gone]')) {
        s.gone[e.key] = 1;
        this.save(s);
        this.draw();
        return;
      }
      if (e.kind !== 'run') {
        if (!s.read[e.key]) {
          s.read[e.key] = new Date().toISOString();
          this.save(s);
        }
        this.draw();
      }
      if (e.job) jobModal(e.job.id, e.title);
    });
  },

  start() {
    if (!this.el) this.build();
    this.el.hidden = false;
    document.body.classList.add('act-shown');
    if (!this.redrawTimer) this.redrawTimer = setInterval(() => this.draw(), 30000);
    if (!this.polling) {
      this.polling = true;
      this.poll();
    }
  },

  stop() {
    this.polling = false;
    this.gen++;
    clearTimeout(this.timer);
    this.timer = null;
    this.known = null;
    if (this.redrawTimer) clearInterval(this.redrawTimer);
    this.redrawTimer = null;
    if (this.el) {
      this.toggle(false);
      this.el.hidden = true;
    }
    document.body.classList.remove('act-shown');
  },

  toggle(force) {
    if (!this.el) return;
    const open = typeof force === 'boolean' ? force : !this.open;
    this.open = open;
    $('.act-panel', this.el).hidden = !open;
    $('.act-btn', this.el).setAttribute('aria-expanded', String(open));
    document.body.classList.toggle('act-open', open);
    if (!open) return;
    const it = this.items();
    if (it.run.length) this.tab = 'run';
    else if (it.err.some((e) => e.isNew)) this.tab = 'err';
    else if (it.ok.some((e) => e.isNew)) this.tab = 'ok';
    this.draw();
    this.poll();
  },

  items() {
    const s = this.st();
    const now = Date.now();
    const since = Date.parse(s.since) || 0;
    const ts = (t) => {
      const d = parseTime(t);
      return d ? d.getTime() : 0;
    };
    const run = [];
    const ok = [];
    const err = [];
    for (const j of this.jobs) {
      const e = { key: 'j:' + j.id, job: j, title: j.title || j.type || j.id, mayNew: true };
      if (j.status === 'running') run.push({ ...e, kind: 'run', ts: ts(j.started) });
      else if (j.status === 'done') ok.push({ ...e, kind: 'ok', ts: ts(j.ended) || ts(j.started) });
      else err.push({ ...e, kind: 'err', ts: ts(j.ended) || ts(j.started), err: j.error || '' });
    }
    for (const a of this.actions) {
      const t = ts(a.time);
      const text = String(a.text || '');
      if (!t || now - t > 3600000 || text.startsWith('Anmeldung') || text.startsWith('Abmeldung')) continue;
      ok.push({ key: 'a:' + a.time + text, kind: 'ok', title: text, user: a.user, ts: t, mayNew: false });
    }
    for (const f of this.errs()) {
      err.push({ key: 'e:' + f.time, kind: 'err', title: f.text, page: f.page, ts: ts(f.time), mayNew: true });
    }
    const visible = (e) => {
      if (s.gone[e.key]) return false;
      const r = s.read[e.key];
      return !(r && now - Date.parse(r) > s.hide * 60000);
    };
    const finish = (list, cut) => {
      const out = list
        .filter(visible)
        .map((e) => ({ ...e, read: !!s.read[e.key], isNew: e.mayNew && !s.read[e.key] && e.ts > since }))
        .sort((a, b) => b.ts - a.ts);
      return cut ? out.slice(0, 40) : out;
    };
    return { run: finish(run, false), ok: finish(ok, true), err: finish(err, true), hide: s.hide };
  },

  async poll() {
    if (this.inflight) return;
    const gen = this.gen;
    clearTimeout(this.timer);
    this.timer = null;
    if (!state.user) {
      this.polling = false;
      return;
    }
    this.inflight = true;
    try {
      const d = await api('GET', '/api/activity/feed');
      if (gen !== this.gen) return;
      this.jobs = d && Array.isArray(d.jobs) ? d.jobs : [];
      this.actions = d && Array.isArray(d.actions) ? d.actions : [];
      const prev = this.known;
      this.known = {};
      this.jobs.forEach((j) => (this.known[j.id] = j.status));
      if (prev) {
        for (const j of this.jobs) {
          if (prev[j.id] !== 'running' || j.status === 'running') continue;
          const title = j.title || j.type || j.id;
          this.tab = j.status === 'done' ? 'ok' : 'err';
          if (!this.open) {
            if (j.status === 'done') toast('Fertig: ' + title);
            else toast(title + ' fehlgeschlagen: ' + (j.error || ''), true);
          }
        }
      }
      this.draw();
    } catch (e) {
      /* the feed is best effort; a 401 has already shown the login page */
    } finally {
      this.inflight = false;
    }
    if (gen !== this.gen || !this.polling) return;
    if (!state.user) {
      this.polling = false;
      return;
    }
    const running = this.jobs.some((j) => j.status === 'running');
    this.timer = setTimeout(() => this.poll(), running || this.open ? 3000 : 20000);
  },

  draw() {
    if (!this.el) return;
    const it = this.items();
    const nRun = it.run.length;
    const nErr = it.err.filter((e) => e.isNew).length;
    const nOk = it.ok.filter((e) => e.isNew).length;
    const btn = $('.act-btn', this.el);
    const cnt = $('.act-cnt', this.el);
    const n = nRun || nErr || nOk;
    cnt.hidden = !n;
    cnt.textContent = n ? String(n) : '';
    btn.classList.toggle('busy', nRun > 0);
    btn.classList.toggle('bad', !nRun && nErr > 0);
    btn.classList.toggle('good', !nRun && !nErr && nOk > 0);
    const label = nRun ? nRun + ' läuft' : nErr ? nErr + ' Fehler' : nOk ? nOk + ' fertig' : 'Aktivitäten';
    $('.act-lbl', btn).textContent = label;
    btn.setAttribute('aria-label', label);
    if (this.tab === 'run' && !nRun && (nErr || nOk)) this.tab = nErr ? 'err' : 'ok';
    const lists = { run: it.run, ok: it.ok, err: it.err };
    this.el.querySelectorAll('[data-tab]').forEach((b) => {
      const on = b.dataset.tab === this.tab;
      b.classList.toggle('on', on);
      b.setAttribute('aria-selected', String(on));
      $('.tc', b).textContent = lists[b.dataset.tab].length ? String(lists[b.dataset.tab].length) : '';
    });
    $('.act-foot', this.el).hidden = this.tab === 'run';
    $('[data-hide]', this.el).value = String(it.hide);
    this.byKey = {};
    const list = lists[this.tab];
    list.forEach((e) => (this.byKey[e.key] = e));
    const ul = $('.act-list', this.el);
    if (!list.length) {
      ul.innerHTML = `<li class="empty">${ACT_EMPTY[this.tab]}</li>`;
      return;
    }
    ul.innerHTML = list.map((e) => (e.kind === 'run' ? this.runItem(e) : this.doneItem(e))).join('');
    paintBars(ul);
  },

  runItem(e) {
    const j = e.job;
    const p = Number(j.progress);
    const meter = p >= 0 ? bar(p) : '<div class="bar ind"><i></i></div>';
    const meta = [j.detail ? esc(j.detail) : '', 'seit ' + esc(fmtSince(j.started)), '<span class="linklike">Protokoll ansehen</span>']
      .filter(Boolean)
      .join(' · ');
    return `<li class="ai run" data-key="${esc(e.key)}" tabindex="0"><div class="ab"><div class="at">${esc(e.title)}</div>${meter}` +
      `<div class="am">${meta}</div></div></li>`;
  },

  doneItem(e) {
    const meta = [esc(fmtAgo(new Date(e.ts).toISOString())), e.user ? esc(e.user) : '', e.page ? esc(e.page) : '', e.job ? '<span class="linklike">Protokoll ansehen</span>' : '']
      .filter(Boolean)
      .join(' · ');
    return `<li class="ai${e.isNew ? ' new' : ''}${e.read ? ' read' : ''}" data-key="${esc(e.key)}" tabindex="0">` +
      `<span class="dot ${e.kind === 'err' ? 'bad' : 'ok'}"></span><div class="ab"><div class="at">${esc(e.title)}</div>` +
      (e.err ? `<div class="ae">${esc(e.err)}</div>` : '') +
      `<div class="am">${meta}</div></div>` +
      '<button type="button" class="ax" data-gone aria-label="Ausblenden" title="Ausblenden">×</button></li>';
  },
};

/* ------------------------------------------------------------- core views */

async function loadMe() {
  const me = await api('GET', '/api/me');
  state.user = (me && me.user) || state.user;
  try {
    const n = await api('GET', '/api/news');
    state.newsUnread = (n && Number(n.unread)) || 0;
  } catch (e) {
    state.newsUnread = 0;
  }
}

function pageHead(title, sub, actions) {
  return `<div class="head"><div class="ht"><h1>${esc(title)}</h1>${sub ? `<div class="hs">${sub}</div>` : ''}</div>` +
    (actions ? `<div class="ha">${actions}</div>` : '') + '</div>';
}

function svcBadge(active) {
  if (active === 'active') return '<span class="b ok">läuft</span>';
  if (active === 'failed') return '<span class="b bad">Fehler</span>';
  return '<span class="b">gestoppt</span>';
}

function svcRows(list) {
  return list
    .map((s) => {
      const running = s.active === 'active';
      const op = running ? 'restart' : 'start';
      return `<tr><td><a href="#/services/${encodeURIComponent(s.name)}"><b>${esc(s.name)}</b></a></td><td>${svcBadge(s.active)}</td>` +
        `<td class="muted">${esc(s.enabled || '–')}</td>` +
        `<td class="r"><button type="button" class="sm${running ? '' : ' pri'}" data-svc="${esc(s.name)}" data-op="${op}">${running ? 'Neu starten' : 'Starten'}</button></td></tr>`;
    })
    .join('');
}

function svcTable(list) {
  if (!list || !list.length) return '<div class="empty">Keine Dienste gefunden</div>';
  return '<div class="tw"><table><thead><tr><th>Dienst</th><th>Status</th><th>Autostart</th><th class="r">Aktion</th></tr></thead>' +
    `<tbody>${svcRows(list)}</tbody></table></div>`;
}

function bindSvcButtons(root, reload) {
  root.querySelectorAll('[data-svc]').forEach((b) =>
    b.addEventListener('click', async () => {
      const name = b.dataset.svc;
      const op = b.dataset.op;
      b.disabled = true;
      try {
        await api('POST', '/api/services/action', { name, op });
        toast(name + ': ' + (op === 'restart' ? 'neu gestartet' : 'gestartet'));
      } catch (e) {
        toast(e.message, true);
      }
      if (reload) reload();
    }),
  );
}

function dashCards(d) {
  const s = d.sys || {};
  const apt = d.apt;
  const cards = [];
  if (!apt) {
    cards.push(kpiCard('warn', 'Systemupdates', 'Noch nicht geprüft', 'Prüfung läuft automatisch alle 12 Std.', '#/updates'));
  } else {
    const pk = apt.packages || [];
    const sec = pk.filter((p) => p.security).length;
    const level = !pk.length ? 'ok' : sec ? 'bad' : 'warn';
    const main = !pk.length ? 'Alles aktuell' : pk.length + ' Update' + (pk.length === 1 ? '' : 's');
    const sub = (sec ? `<b>${sec} Sicherheitsupdate${sec === 1 ? '' : 's'}</b> · ` : '') + 'geprüft ' + esc(fmtAgo(apt.checked));
    cards.push(kpiCard(level, 'Systemupdates', esc(main), sub, '#/updates'));
  }
  if (apt && apt.reboot_required) cards.push(kpiCard('warn', 'Neustart', 'Erforderlich', 'Ein Update wird erst nach Neustart aktiv', '#/tools/power'));
  else cards.push(kpiCard('ok', 'Neustart', 'Nicht nötig', 'läuft seit ' + esc(fmtUptime(s.uptime_sec)), '#/tools/power'));

  const svcs = Array.isArray(d.services) ? d.services : [];
  const stopped = svcs.filter((x) => x.active !== 'active');
  let main;
  if (d.agent_error) main = 'Agent fehlt';
  else if (stopped.length) main = stopped.length + ' von ' + svcs.length + ' gestoppt';
  else main = 'Alle ' + svcs.length + ' laufen';
  const names = stopped.length ? stopped.map((x) => x.name).join(', ') : svcs.slice(0, 3).map((x) => x.name).join(', ') + (svcs.length > 3 ? ' …' : '');
  cards.push(kpiCard(d.agent_error || stopped.length ? 'bad' : 'ok', 'Dienste', esc(main), esc(names), '#/services'));

  const pu = d.panel_update || {};
  if (Array.isArray(pu.steps) && pu.steps.length) {
    cards.push(kpiCard('warn', state.info.name, esc('Update ' + ((pu.latest && pu.latest.version) || '')), esc('installiert: ' + d.version + ' · Stand ' + d.level), '#/updates'));
  } else {
    const fresh = !isZeroTime(pu.checked) && !pu.error;
    cards.push(kpiCard('ok', state.info.name, esc('Version ' + (d.version || '')), esc('Stand ' + (d.level || '') + ' · ' + (fresh ? 'aktuell' : s.os || 'Linux')), '#/updates'));
  }
  return cards.join('');
}

function dashBody(d) {
  const s = d.sys || {};
  let html = '';
  if (d.agent_error) html += `<div class="note bad">${esc(d.agent_error)}</div>`;
  const disk = pct(s.disk_used, s.disk_total);
  if (s.disk_total && disk >= 85) {
    html += `<div class="note bad">Speicherplatz fast voll: ${disk} % belegt, nur noch ${esc(fmtBytes(s.disk_total - s.disk_used))} frei. <a href="#/stats">Statistik ansehen</a></div>`;
  }
  html += '<section class="sec" aria-labelledby="dash-status"><div class="ch"><h2 id="dash-status">Server-Status</h2>' +
    '<a href="#/stats">Auslastung &amp; Verlauf in der Statistik →</a></div>' +
    `<div class="kpis">${dashCards(d)}${Panel.statusCards(d) || ''}</div></section>`;
  const over = Panel.statCard(d) || '';
  if (over) html += `<section class="grid4 over" aria-label="Übersicht">${over}</section>`;
  if (typeof Panel.dashMain === 'function') {
    html += Panel.dashMain(d) || '';
  } else {
    html += '<div class="card"><div class="ch pad"><h2>Dienste</h2><a href="#/services">Alle verwalten →</a></div>' +
      `${svcTable(d.services)}</div>`;
  }
  html += Panel.dashSection(d) || '';
  return html;
}

async function viewDashboard() {
  shell('dashboard', pageHead('Dashboard', '<span data-host>&nbsp;</span>') + '<div class="stack" data-dash><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-dash]');
  const load = async () => {
    let d;
    try {
      d = await api('GET', '/api/dashboard');
    } catch (e) {
      return;
    }
    // Anything but an object counts as a failed load: the edition's hooks
    // read members of the reply.
    if (!box.isConnected || !d || typeof d !== 'object') return;
    const s = d.sys || {};
    $('[data-host]').textContent = [s.hostname || '–', s.os || 'Linux', 'Kernel ' + (s.kernel || '–')].join(' · ');
    box.innerHTML = dashBody(d);
    paintBars(box);
    bindSvcButtons(box, load);
  };
  await load();
  if (box.isConnected) state.timer = setInterval(load, 15000);
}

async function viewServices() {
  const name = decodeURIComponent(hashParts()[1] || '');
  if (name && typeof viewServiceDetail === 'function') return viewServiceDetail(name);
  shell('services', pageHead('Dienste', 'Systemdienste dieses Servers – für Status, Laufzeit, Probleme und Konfiguration auf den Namen klicken') +
    '<div class="card" data-svcs><div class="pad empty">Lade …</div></div>');
  const box = $('[data-svcs]');
  const load = async () => {
    try {
      const list = await api('GET', '/api/services');
      if (!box.isConnected) return;
      box.innerHTML = svcTable(Array.isArray(list) ? list : []);
      bindSvcButtons(box, load);
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="pad"><div class="note bad">${esc(e.message)}</div></div>`;
    }
  };
  await load();
}

const CONTACT_FIELDS = [
  ['name', 'Name', 'name'],
  ['company', 'Firma', 'organization'],
  ['email', 'E-Mail', 'email'],
  ['phone', 'Telefon', 'tel'],
  ['street', 'Straße und Hausnummer', 'street-address'],
  ['zip', 'PLZ', 'postal-code'],
  ['city', 'Ort', 'address-level2'],
  ['country', 'Land', 'country-name'],
];

async function viewAccount() {
  const fields = CONTACT_FIELDS.map(
    ([k, l, ac]) => `<label class="field f-${k}"><span>${l}</span><input name="${k}" autocomplete="${ac}"${k === 'email' ? ' type="email"' : k === 'phone' ? ' type="tel"' : ''}></label>`,
  ).join('');
  shell('account',
    pageHead('Konto', 'Angemeldet als <b>' + esc(state.user) + '</b>') +
      '<div class="row">' +
      '<form class="card pad col2 stack" data-contact novalidate><div><h2>Kontaktdaten</h2>' +
      '<p class="muted small">Damit wir dich bei Support-Anfragen erreichen können. Werden nur zusammen mit einem Ticket übermittelt.</p></div>' +
      `<div class="form">${fields}</div><div class="err" data-err role="alert"></div>` +
      '<div class="actions"><button type="submit" class="pri">Kontaktdaten speichern</button></div></form>' +
      '<form class="card pad col1 stack" data-pw><h2>Passwort ändern</h2>' +
      '<label class="field"><span>Aktuelles Passwort</span><input name="old" type="password" autocomplete="current-password" required></label>' +
      '<label class="field"><span>Neues Passwort (mind. 10 Zeichen)</span><input name="new" type="password" autocomplete="new-password" minlength="10" required></label>' +
      '<label class="field"><span>Neues Passwort wiederholen</span><input name="new2" type="password" autocomplete="new-password" minlength="10" required></label>' +
      '<div class="err" data-err role="alert"></div><div class="actions"><button type="submit" class="pri">Speichern</button></div></form>' +
      '</div>');
  const cf = $('[data-contact]');
  const pw = $('[data-pw]');
  cf.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const err = $('[data-err]', cf);
    const btn = $('button[type=submit]', cf);
    err.textContent = '';
    btn.disabled = true;
    const body = {};
    CONTACT_FIELDS.forEach(([k]) => (body[k] = cf.elements[k].value.trim()));
    try {
      await api('POST', '/api/account/contact', body);
      toast('Kontaktdaten gespeichert');
    } catch (e) {
      err.textContent = e.message;
    }
    btn.disabled = false;
  });
  pw.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const err = $('[data-err]', pw);
    err.textContent = '';
    if (!pw.reportValidity()) return;
    if (pw.elements.new.value !== pw.elements.new2.value) {
      err.textContent = 'Die Passwörter stimmen nicht überein';
      return;
    }
    const btn = $('button[type=submit]', pw);
    btn.disabled = true;
    try {
      await api('POST', '/api/account/password', { old: pw.elements.old.value, new: pw.elements.new.value });
      toast('Passwort geändert');
      pw.reset();
    } catch (e) {
      err.textContent = e.message;
    }
    btn.disabled = false;
  });
  let c = {};
  try {
    c = await api('GET', '/api/account/contact');
  } catch (e) {
    c = {};
  }
  if (!cf.isConnected) return;
  CONTACT_FIELDS.forEach(([k]) => {
    const v = c && typeof c[k] === 'string' ? c[k] : '';
    cf.elements[k].value = k === 'country' && !v ? 'Deutschland' : v;
  });
}

/* ------------------------------------------------------ charts and lists */

function fmtNum(n) {
  return Math.round(Number(n) || 0).toLocaleString('de-DE');
}

function fmtRate(n) {
  return fmtBytes(n) + '/s';
}

const NICE_STEPS = [1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10];

function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of NICE_STEPS) {
    const c = Number((m * p).toPrecision(12));
    if (c >= v) return c;
  }
  return 10 * p;
}

function chartWidth(el) {
  const w = el.clientWidth || el.getBoundingClientRect().width;
  return w ? Math.max(280, Math.floor(w)) : 600;
}

function fmtClock(t) {
  return new Date(t * 1000).toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' });
}

function fmtDayMonth(t) {
  return new Date(t * 1000).toLocaleDateString('de-DE', { day: '2-digit', month: '2-digit' });
}

function fmtDayMonthClock(t) {
  return fmtDayMonth(t) + ' ' + fmtClock(t);
}

function legendHtml(series) {
  return `<div class="legend">${series.map((s) => `<span class="lg ${esc(s.cls || '')}"><i></i>${esc(s.label)}</span>`).join('')}</div>`;
}

// Shows the chart's tooltip beside x (in view-box units), kept inside the chart.
function placeTip(el, svg, tip, x, W, top) {
  const r = svg.getBoundingClientRect();
  const scale = r.width / W || 1;
  const px = x * scale;
  tip.classList.remove('hid');
  const tw = tip.offsetWidth;
  let left = px + 12;
  if (left + tw > r.width) left = px - tw - 12;
  if (left < 0) left = Math.max(0, Math.min(r.width - tw, 0));
  tip.style.left = left + 'px';
  tip.style.top = svg.offsetTop + top * scale + 'px';
}

function lineChart(el, o) {
  const xs = o.xs || [];
  const series = o.series || [];
  el.classList.add('chart');
  if (!xs.length) {
    el.innerHTML = '<div class="chart-empty">Noch keine Messwerte – die erste Messung erfolgt nach einer Minute.</div>';
    return;
  }
  const W = chartWidth(el);
  const H = o.height || 190;
  const L = 58;
  const R = 10;
  const T = 10;
  const B = 24;
  const iw = W - L - R;
  const ih = H - T - B;
  const n = xs.length;
  const fmt = o.fmt || fmtNum;
  const xfmt = o.xfmt || fmtClock;
  const tipfmt = o.tipfmt || xfmt;
  let top = Number(o.max) > 0 ? Number(o.max) : 0;
  if (!top) {
    let m = 0;
    series.forEach((s) => (s.values || []).forEach((v) => (m = Math.max(m, Number(v) || 0))));
    top = niceMax(m * 1.05);
  }
  const X = (i) => L + (n === 1 ? 0 : (i * iw) / (n - 1));
  const Y = (v) => T + ih - (Math.min(Math.max(Number(v) || 0, 0), top) / top) * ih;
  const f1 = (v) => v.toFixed(1);
  let g = '';
  for (let k = 0; k <= 4; k++) {
    const v = (top * k) / 4;
    const y = f1(Y(v));
    g += `<line class="gl${k === 0 ? ' base' : ''}" x1="${L}" x2="${W - R}" y1="${y}" y2="${y}"/>` +
      `<text class="yl" x="${L - 8}" y="${f1(Y(v) + 4)}" text-anchor="end">${esc(fmt(v))}</text>`;
  }
  const cnt = Math.min(6, n);
  for (let j = 0; j < cnt; j++) {
    const i = cnt === 1 ? 0 : Math.round((j * (n - 1)) / (cnt - 1));
    const anchor = j === 0 ? 'start' : j === cnt - 1 ? 'end' : 'middle';
    g += `<text class="xl" x="${f1(X(i))}" y="${H - 6}" text-anchor="${anchor}">${esc(xfmt(xs[i]))}</text>`;
  }
  let paths = '';
  series.forEach((s, si) => {
    const vals = s.values || [];
    const d = xs.map((_, i) => (i ? 'L' : 'M') + f1(X(i)) + ',' + f1(Y(vals[i]))).join('');
    if (o.area && si === 0) {
      paths += `<path class="area ${esc(s.cls || '')}" d="${d}L${f1(X(n - 1))},${f1(Y(0))}L${f1(X(0))},${f1(Y(0))}Z"/>`;
    }
    paths += `<path class="ln ${esc(s.cls || '')}" d="${d}"/>`;
    if (n === 1) paths += `<circle class="pt ${esc(s.cls || '')}" cx="${f1(X(0))}" cy="${f1(Y(vals[0]))}" r="3"/>`;
  });
  el.innerHTML = legendHtml(series) +
    `<svg class="lc" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" role="img" aria-label="${esc(o.title || '')}">${g}${paths}` +
    `<line class="guide hid" x1="0" x2="0" y1="${T}" y2="${T + ih}"/>` +
    `<rect class="hit" x="${L}" y="${T}" width="${iw}" height="${ih}"/></svg><div class="tip hid" role="status"></div>`;
  const svg = $('svg', el);
  const guide = $('.guide', el);
  const tip = $('.tip', el);
  svg.addEventListener('mousemove', (ev) => {
    const r = svg.getBoundingClientRect();
    const x = ((ev.clientX - r.left) * W) / (r.width || W);
    const i = n === 1 ? 0 : Math.max(0, Math.min(n - 1, Math.round(((x - L) / iw) * (n - 1))));
    guide.setAttribute('x1', f1(X(i)));
    guide.setAttribute('x2', f1(X(i)));
    guide.classList.remove('hid');
    tip.innerHTML = `<div class="tt">${esc(tipfmt(xs[i]))}</div>` +
      series.map((s) => `<div class="tr"><span class="lg ${esc(s.cls || '')}"><i></i>${esc(s.label)}</span><b>${esc(fmt((s.values || [])[i] || 0))}</b></div>`).join('');
    placeTip(el, svg, tip, X(i), W, T);
  });
  svg.addEventListener('mouseleave', () => {
    guide.classList.add('hid');
    tip.classList.add('hid');
  });
}

function barChart(el, o) {
  const labels = o.labels || [];
  const series = o.series || [];
  el.classList.add('chart');
  if (!labels.length) {
    el.innerHTML = '<div class="chart-empty">Keine Daten</div>';
    return;
  }
  const W = chartWidth(el);
  const H = o.height || 200;
  const L = 50;
  const R = 6;
  const T = 10;
  const B = 24;
  const iw = W - L - R;
  const ih = H - T - B;
  const fmt = o.fmt || fmtNum;
  let m = 0;
  series.forEach((s) => (s.values || []).forEach((v) => (m = Math.max(m, Number(v) || 0))));
  const top = niceMax(m * 1.05);
  const slots = labels.length;
  const slot = iw / slots;
  const ns = Math.max(1, series.length);
  const bw = Math.max(2, Math.min(26, (slot * 0.78) / ns));
  const Y = (v) => T + ih - (Math.min(Math.max(Number(v) || 0, 0), top) / top) * ih;
  const f1 = (v) => v.toFixed(1);
  let g = '';
  for (let k = 0; k <= 4; k++) {
    const v = (top * k) / 4;
    g += `<line class="gl${k === 0 ? ' base' : ''}" x1="${L}" x2="${W - R}" y1="${f1(Y(v))}" y2="${f1(Y(v))}"/>` +
      `<text class="yl" x="${L - 8}" y="${f1(Y(v) + 4)}" text-anchor="end">${esc(fmt(v))}</text>`;
  }
  const every = slots <= 12 ? 1 : Math.max(1, Math.ceil(slots / Math.max(1, Math.floor((W - L) / 46))));
  let bars = '';
  let hits = '';
  labels.forEach((lab, k) => {
    const x0 = L + k * slot + (slot - bw * ns) / 2;
    series.forEach((s, si) => {
      const v = (s.values || [])[k] || 0;
      const y = Y(v);
      const h = T + ih - y;
      if (h > 0) bars += `<rect class="br ${esc(s.cls || '')}" x="${f1(x0 + si * bw)}" y="${f1(y)}" width="${f1(bw)}" height="${f1(h)}" rx="${f1(Math.min(3, bw / 2))}"/>`;
    });
    if (k % every === 0) g += `<text class="xl" x="${f1(L + k * slot + slot / 2)}" y="${H - 6}" text-anchor="middle">${esc(lab)}</text>`;
    hits += `<rect class="hit" data-k="${k}" x="${f1(L + k * slot)}" y="${T}" width="${f1(slot)}" height="${ih}"/>`;
  });
  el.innerHTML = legendHtml(series) +
    `<svg class="bc" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" role="img" aria-label="${esc(o.title || '')}">${g}${bars}${hits}</svg>` +
    '<div class="tip hid" role="status"></div>';
  const svg = $('svg', el);
  const tip = $('.tip', el);
  svg.addEventListener('mousemove', (ev) => {
    const h = ev.target.closest('.hit');
    if (!h) return;
    const k = Number(h.dataset.k);
    const tl = (o.tiplabels && o.tiplabels[k]) || labels[k];
    tip.innerHTML = `<div class="tt">${esc(tl)}</div>` +
      series.map((s) => `<div class="tr"><span class="lg ${esc(s.cls || '')}"><i></i>${esc(s.label)}</span><b>${esc(fmt((s.values || [])[k] || 0))}</b></div>`).join('');
    placeTip(el, svg, tip, L + k * slot + slot / 2, W, T);
  });
  svg.addEventListener('mouseleave', () => tip.classList.add('hid'));
}

function topList(items, fmt, empty) {
  fmt = fmt || fmtNum;
  if (!Array.isArray(items) || !items.length) return `<div class="empty">${esc(empty || 'Keine Daten')}</div>`;
  const max = items.reduce((m, i) => Math.max(m, Number(i.count) || 0), 0) || 1;
  return '<ol class="top">' +
    items
      .map((i) => {
        const w = Math.max(1, Math.round(((Number(i.count) || 0) / max) * 100));
        return `<li><div class="tl"><span class="tk mono" title="${esc(i.key)}">${esc(i.key)}</span><span class="tn">${esc(fmt(i.count))}</span></div>` +
          `<div class="tb"><i data-w="${w}"></i></div></li>`;
      })
      .join('') +
    '</ol>';
}

function paintTop(root) {
  (root || document).querySelectorAll('.top [data-w]').forEach((i) => (i.style.width = i.dataset.w + '%'));
}

/* ------------------------------------------------------- statistics page */

const STAT_RANGES = [
  ['1h', '1 Stunde'],
  ['24h', '24 Stunden'],
  ['7d', '7 Tage'],
  ['30d', '30 Tage'],
];

const STAT_CHARTS = [
  ['cpu', 'CPU'],
  ['mem', 'Arbeitsspeicher'],
  ['net', 'Netzwerk'],
  ['io', 'Festplatte (Lesen/Schreiben)'],
  ['load', 'Systemlast (Load)'],
  ['disk', 'Speicherplatz /'],
];

function statsRange() {
  try {
    const r = localStorage.getItem('stats-range');
    if (STAT_RANGES.some((x) => x[0] === r)) return r;
  } catch (e) {
    /* storage refused */
  }
  return '24h';
}

function fmtPctComma(v) {
  return (Number(v) || 0).toFixed(1).replace('.', ',') + ' %';
}

function statTile(label, val, meter, sub) {
  return `<div class="card stat"><div class="lbl">${esc(label)}</div><div class="val">${val}</div>${meter}<div class="sub">${sub}</div></div>`;
}

function statsTiles(d) {
  const s = d.now || {};
  const pts = d.points || [];
  const lastP = pts.length ? pts[pts.length - 1] : {};
  return statTile('CPU', esc(Math.round(Number(s.cpu_pct) || 0) + ' %'), bar(s.cpu_pct), esc((s.cpus || 0) + ' Kerne · Load ' + (s.load || '–'))) +
    statTile('Arbeitsspeicher', esc(fmtBytes(s.mem_used)), bar(pct(s.mem_used, s.mem_total)), esc('von ' + fmtBytes(s.mem_total) + ' · Swap ' + fmtBytes(s.swap_used))) +
    statTile('Speicherplatz /', esc(fmtBytes(s.disk_used)), bar(pct(s.disk_used, s.disk_total)),
      esc('von ' + fmtBytes(s.disk_total) + ' · ' + fmtBytes(Math.max(0, (s.disk_total || 0) - (s.disk_used || 0))) + ' frei')) +
    statTile('Netzwerk (letzte Minute)', esc(fmtRate(lastP.tx || 0)), '', esc('gesendet · empfangen ' + fmtRate(lastP.rx || 0)));
}

function statsCharts(root, d, range) {
  const pts = d.points || [];
  const tot = d.totals || {};
  const xs = pts.map((p) => p.t);
  const col = (k) => pts.map((p) => Number(p[k]) || 0);
  const short = range === '7d' || range === '30d';
  const xfmt = short ? fmtDayMonth : fmtClock;
  const base = { xs, xfmt, tipfmt: fmtDayMonthClock };
  const one = (v) => (Number(v) || 0).toFixed(1).replace('.', ',');
  const spec = {
    cpu: { series: [{ label: 'CPU', cls: 's1', values: col('cpu') }], max: 100, area: true, fmt: (v) => Math.round(v) + ' %' },
    mem: { series: [{ label: 'belegt', cls: 's1', values: col('mem') }, { label: 'Swap', cls: 's3', values: col('swap') }], max: tot.mem || 0, area: true, fmt: fmtBytes },
    net: { series: [{ label: 'gesendet', cls: 's1', values: col('tx') }, { label: 'empfangen', cls: 's2', values: col('rx') }], fmt: fmtRate },
    io: { series: [{ label: 'schreiben', cls: 's1', values: col('wr') }, { label: 'lesen', cls: 's2', values: col('rd') }], fmt: fmtRate },
    load: { series: [{ label: 'Load (1 min)', cls: 's1', values: col('load') }, { label: 'Kerne', cls: 's4', values: pts.map(() => Number(tot.cpus) || 0) }], fmt: one },
    disk: { series: [{ label: 'belegt', cls: 's1', values: col('disk') }], max: tot.disk || 0, area: true, fmt: fmtBytes },
  };
  STAT_CHARTS.forEach(([k, title]) => {
    const el = $(`[data-chart="${k}"]`, root);
    if (el) lineChart(el, { ...base, ...spec[k], title });
  });
}

function procTable(procs) {
  if (!procs.length) return '<div class="pad empty">Keine Prozesse</div>';
  return '<div class="tw"><table><thead><tr><th>Prozess</th><th>Benutzer</th><th class="r">PID</th><th class="r">CPU</th><th class="r">RAM</th></tr></thead><tbody>' +
    procs
      .map((p) => `<tr><td><b class="mono"${p.cmd ? ` title="${esc(p.cmd)}"` : ''}>${esc(p.name)}</b></td><td>${esc(p.user)}</td>` +
        `<td class="r mono">${esc(p.pid)}</td><td class="r">${esc(fmtPctComma(p.cpu))}</td><td class="r">${esc(fmtBytes(p.rss))}</td></tr>`)
      .join('') +
    '</tbody></table></div>';
}

async function viewStats() {
  let range = statsRange();
  const seg = STAT_RANGES.map(([k, l]) => `<button type="button" data-range="${k}" class="${k === range ? 'on' : ''}" aria-pressed="${k === range}">${l}</button>`).join('');
  shell('stats',
    pageHead('Statistik', '<span data-host>Server-Auslastung und Verlauf</span>', `<div class="seg" role="group" aria-label="Zeitraum">${seg}</div>`) +
      '<div class="stack" data-stats>' +
      `<div class="grid4 tiles4" data-tiles>${STAT_CHARTS.slice(0, 4).map(() => '<div class="card stat ph"></div>').join('')}</div>` +
      '<div class="charts">' +
      STAT_CHARTS.map(([k, t]) => `<div class="card pad"><h2 class="cht">${esc(t)}</h2><div class="cv" data-chart="${k}"><div class="chart-empty">Lade …</div></div></div>`).join('') +
      '</div>' +
      '<div class="card"><div class="ch pad"><div><h2>Prozesse</h2><div class="muted small">Die größten Verbraucher gerade jetzt (CPU über 1 Sekunde gemessen)</div></div>' +
      '<button type="button" class="sm" data-procs-reload>Aktualisieren</button></div><div data-procs><div class="pad empty">Lade …</div></div></div>' +
      '<div data-product></div></div>');
  const root = $('[data-stats]');
  let last = null;
  let seq = 0;
  const draw = () => {
    if (!last) return;
    const s = last.now || {};
    $('[data-host]').textContent = (s.hostname || '–') + ' · ' + (s.os || 'Linux') + ' · läuft seit ' + fmtUptime(s.uptime_sec);
    $('[data-tiles]', root).innerHTML = statsTiles(last);
    paintBars(root);
    statsCharts(root, last, range);
  };
  const load = async () => {
    const mine = ++seq;
    const want = range;
    let d;
    try {
      d = await api('GET', '/api/stats/server?range=' + encodeURIComponent(want));
    } catch (e) {
      return;
    }
    if (!root.isConnected || mine !== seq) return;
    last = d;
    draw();
  };
  $('.seg').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-range]');
    if (!b || b.dataset.range === range) return;
    range = b.dataset.range;
    try {
      localStorage.setItem('stats-range', range);
    } catch (e) {
      /* storage refused: the choice lasts for this page only */
    }
    document.querySelectorAll('.seg [data-range]').forEach((x) => {
      x.classList.toggle('on', x === b);
      x.setAttribute('aria-pressed', String(x === b));
    });
    load();
  });
  const procBox = $('[data-procs]', root);
  const procBtn = $('[data-procs-reload]', root);
  const loadProcs = async () => {
    procBtn.disabled = true;
    try {
      const r = await api('GET', '/api/stats/top');
      if (procBox.isConnected) procBox.innerHTML = procTable(r && Array.isArray(r.procs) ? r.procs : []);
    } catch (e) {
      if (procBox.isConnected) procBox.innerHTML = `<div class="pad"><div class="note bad">${esc(e.message)}</div></div>`;
    }
    procBtn.disabled = false;
  };
  procBtn.addEventListener('click', loadProcs);
  let resizeTimer = null;
  const onResize = () => {
    if (!root.isConnected) {
      window.removeEventListener('resize', onResize);
      return;
    }
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => last && statsCharts(root, last, range), 150);
  };
  window.addEventListener('resize', onResize);
  await load();
  if (!root.isConnected) return;
  state.timer = setInterval(load, 60000);
  loadProcs();
  if (typeof Panel.statsSection === 'function') await Panel.statsSection($('[data-product]', root));
}

/* ------------------------------------------------------------------ start */

// Deferred scripts run before DOMContentLoaded, so by then product.js has
// filled in Panel.
if (document.readyState === 'complete') start();
else document.addEventListener('DOMContentLoaded', start);
