// The hosting edition's pages: websites and their settings, certificates,
// redirects, SFTP sessions, the dashboard cards and the settings tiles. Plain
// script sharing the global scope with core.js, whose helpers (api, shell,
// esc, dataTable, openModal, …) it calls by name.
//
// The content security policy forbids inline scripts and style attributes:
// handlers are bound with addEventListener, sizes set through element.style.
'use strict';

/* ------------------------------------------------------------ small helpers */

function siteURL(d) {
  return (d.ssl ? 'https://' : 'http://') + d.name;
}

// The longest other name of which name is a subdomain; "" when none.
function parentOf(name, names) {
  let best = '';
  for (const n of names || []) {
    if (n === name || n.length <= best.length) continue;
    if (name.endsWith('.' + n)) best = n;
  }
  return best;
}

function subTag(name, names) {
  const p = parentOf(name, names);
  return p ? ` <span class="tag" title="${esc('Subdomain von ' + p)}">Subdomain</span>` : '';
}

// Subdomains sort right after their parent.
function domainSortKey(name, names) {
  const p = parentOf(name, names);
  return p ? p + ' 1 ' + name : name + ' 0';
}

// A wildcard certificate covers exactly one label below its name.
function oneLabelBelow(name, parent) {
  if (!parent || !name.endsWith('.' + parent)) return false;
  return !name.slice(0, name.length - parent.length - 1).includes('.');
}

function hasOwnSettings(d) {
  return !!((d.php_settings && Object.keys(d.php_settings).length) || d.php_extra || d.nginx_extra);
}

function fmHash(site, path) {
  const parts = String(path || '').split('/').filter(Boolean).map(encodeURIComponent);
  return '#/files/' + encodeURIComponent(site) + '/' + parts.join('/');
}

function rememberDomain(name) {
  try {
    localStorage.setItem('last-domain', name);
  } catch (e) {
    /* storage refused: nothing to remember then */
  }
}

function onLabel(on) {
  return on ? 'an' : 'aus';
}

// "1 Std. 2 Min.", "5 Min.", "59 Sek.".
function fmtSessionAge(sec) {
  sec = Math.max(0, Math.floor(Number(sec) || 0));
  if (sec < 60) return sec + ' Sek.';
  if (sec < 3600) return Math.floor(sec / 60) + ' Min.';
  return Math.floor(sec / 3600) + ' Std. ' + Math.floor((sec % 3600) / 60) + ' Min.';
}

// Without a route of its own the server answers a GET with the front end's
// page, which api() reads as an empty object: a reply is only taken when it
// carries the member that every real answer of that route has.
function withMember(r, key, kind) {
  if (!r || typeof r !== 'object') return false;
  return kind === 'array' ? Array.isArray(r[key]) : typeof r[key] === kind;
}

function errNote(msg) {
  return `<div class="note bad">${esc(msg)}</div>`;
}

function codeOptions(codes, current) {
  const list = Array.isArray(codes) && codes.length ? codes : [{ code: 301, label: '301' }];
  const cur = Number(current) || 301;
  return list.map((c) => `<option value="${esc(c.code)}"${Number(c.code) === cur ? ' selected' : ''}>${esc(c.label)}</option>`).join('');
}
