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

// A count with its noun in the right number: "1 Datei", "3 Dateien". The
// number decides as it is written, so 1.2 reads "1 Datei" too.
function plural(n, one, many) {
  const shown = Math.abs(Math.round(Number(n) || 0));
  return fmtNum(n) + ' ' + (shown === 1 ? one : many);
}

// A name (domain, user, file, DNS name) as HTML that may wrap after its
// dots, hyphens and underscores and nowhere else, so that a narrow column
// breaks "shop.beispiel.de" into whole labels instead of single letters.
function escName(v) {
  return esc(v).replace(/([._-])(?=[^._-])/g, '$1<wbr>');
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

// Dates and numbers in de-DE's own forms ("05.03.2024", "05.03.2024,
// 14:07", "1.234.567") are written here rather than by the browser's locale
// formatting: its first use in a page loads the locale's data, 20 to 40 ms
// of one task (four times that on a phone), and nearly every page shows a
// date or a number as it is drawn.
function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

function dayText(d) {
  return pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) + '.' + d.getFullYear();
}

function fmtDate(t) {
  const d = parseTime(t);
  if (!d) return '–';
  return dayText(d) + ', ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

function fmtDay(t) {
  const d = parseTime(t);
  if (!d) return 'unbefristet';
  return dayText(d);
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
  // Under an hour the minutes, as the server info says it.
  if (sec < 3600) return Math.floor(sec / 60) + ' Min.';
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

// cls adds a variant such as "big"; label says what the bar measures (a
// screen reader announces "CPU-Auslastung, 69 %" rather than "69 %").
function bar(percent, cls, label) {
  const p = Math.max(0, Math.min(100, Math.round(Number(percent) || 0)));
  return `<div class="bar${cls ? ' ' + esc(cls) : ''}" data-pct="${p}" role="progressbar" aria-label="${esc(label || 'Fortschritt')}" ` +
    `aria-valuemin="0" aria-valuemax="100" aria-valuenow="${p}"><i></i></div>`;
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

// A dark log pane. It scrolls, so it takes the keyboard's focus (arrow keys
// and Page Down scroll it), and it is named for what it shows. cls adds
// classes ("wide"), attrs the data attributes that pick it out; text is
// plain text.
function logPane(label, text, cls, attrs) {
  return `<pre class="log${cls ? ' ' + esc(cls) : ''}" tabindex="0" role="region" aria-label="${esc(label)}"${attrs ? ' ' + attrs : ''}>${esc(text)}</pre>`;
}

function stopTimer() {
  if (state.timer) clearInterval(state.timer);
  state.timer = null;
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
