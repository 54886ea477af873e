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

// What a page or section shows for an area the server does not offer yet.
const NOT_BUILT = 'Dieser Bereich ist in dieser Version noch nicht enthalten.';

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

/* -------------------------------------------------------------- DNS check */

function dnsCheck(name) {
  return api('GET', '/api/dns/check?domain=' + encodeURIComponent(name));
}

function dnsLine(r) {
  r = r || {};
  if (r.ok) return `<div class="dnsl ok"><span class="dnsm">✓</span><span>${esc(r.name)} zeigt auf diesen Server</span></div>`;
  const ips = Array.isArray(r.ips) && r.ips.length ? ` (${esc(r.ips.join(', '))})` : '';
  return `<div class="dnsl bad"><span class="dnsm">!</span><span>${esc(r.name)}: ${esc(r.error)}${ips}</span></div>`;
}

function dnsAllOk(c, www) {
  return !!(c && c.domain && c.domain.ok && (!www || (c.www && c.www.ok)));
}

function dnsBox(c, www) {
  c = c || {};
  let html = dnsLine(c.domain);
  if (www) html += dnsLine(c.www);
  if (!dnsAllOk(c, www)) {
    const ips = Array.isArray(c.server_ips) && c.server_ips.length ? c.server_ips.join(', ') : 'unbekannt';
    html += `<div class="dnsn">Dieser Server: <b class="mono">${esc(ips)}</b> – A/AAAA-Eintrag beim Domain-Anbieter auf diese Adresse setzen.</div>`;
  }
  return `<div class="dnsbox">${html}</div>`;
}

/* -------------------------------------------------------- domain picker */

let domainCache = null;

async function domainList() {
  const r = await api('GET', '/api/domains');
  domainCache = Array.isArray(r.domains) ? r.domains : [];
  return domainCache;
}

async function fillDomainSelect(sel, current, cb) {
  let list = domainCache;
  if (!list) {
    try {
      list = await domainList();
    } catch (e) {
      list = [];
    }
  }
  sel.innerHTML = list.map((d) => `<option value="${esc(d.name)}"${d.name === current ? ' selected' : ''}>${esc(d.name)}</option>`).join('');
  sel.addEventListener('change', () => {
    const d = list.find((x) => x.name === sel.value);
    if (!d) return;
    rememberDomain(d.name);
    if (cb) cb(d);
  });
}

function domainCols() {
  return [
    {
      label: 'Domain',
      key: 'name',
      html: (d) => `<a href="#/domain/${encodeURIComponent(d.name)}"><b>${esc(d.name)}</b></a>` +
        (d.www ? `<div class="muted small">+ www.${esc(d.name)}</div>` : ''),
    },
    {
      label: 'SSL',
      key: 'ssl',
      sort: (d) => (d.ssl ? 0 : 1),
      html: (d) => (d.ssl ? '<span class="b ok">aktiv</span>' : '<span class="b">ohne</span>'),
    },
    { label: 'PHP', key: 'php', html: (d) => esc('PHP ' + (d.php || '–')) },
    { label: 'Angelegt', key: 'created', html: (d) => esc(fmtDay(d.created)) },
  ];
}

// Frame of the per-site tool pages: #/<key> lists the sites, #/<key>/<name>
// draws the tool for one of them.
async function domainTool(key, title, sub, tool, opts) {
  opts = opts || {};
  const name = decodeURIComponent(hashParts()[1] || '');
  if (!name) {
    const main = shell(key, pageHead(title, esc(sub + ' – Domain auswählen')) + '<div class="card" data-dlist><div class="pad empty">Lade …</div></div>');
    const box = $('[data-dlist]', main);
    let list;
    try {
      list = await domainList();
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!box.isConnected) return;
    if (!list.length) {
      box.innerHTML = '<div class="pad empty"><b>Noch keine Domain</b><p>Lege zuerst eine Website an.</p>' +
        '<p><a class="btn pri" href="#/domains">Zu Websites &amp; Domains</a></p></div>';
      return;
    }
    const target = (d) => (opts.href ? opts.href(d) : '#/' + key + '/' + encodeURIComponent(d.name));
    const open = (opts.open || 'Öffnen') + ' ›';
    dataTable(box, {
      id: 'dom',
      items: list,
      text: (d) => d.name,
      empty: 'Keine Domains.',
      href: target,
      cols: [...domainCols(), { label: '', cls: 'r', html: (d) => `<a class="btn sm" href="${esc(target(d))}">${esc(open)}</a>` }],
    });
    return;
  }
  const main = shell(key,
    `<a class="back" href="#/${esc(key)}">← Alle Domains</a>` +
      pageHead(title, esc(sub), '<label class="dpick"><span>Domain</span><select data-dsel aria-label="Domain"></select></label>') +
      '<div data-tool><div class="card pad empty">Lade …</div></div>');
  const area = $('[data-tool]', main);
  let list;
  try {
    list = await domainList();
  } catch (e) {
    if (area.isConnected) area.innerHTML = errNote(e.message);
    return;
  }
  if (!area.isConnected) return;
  const d = list.find((x) => x.name === name);
  if (!d) {
    area.innerHTML = `<div class="card pad empty">Domain ${esc(name)} nicht gefunden.</div>`;
    return;
  }
  rememberDomain(d.name);
  await fillDomainSelect($('[data-dsel]', main), d.name, (o) => {
    location.hash = '#/' + key + '/' + encodeURIComponent(o.name);
  });
  await tool(d, area);
}

/* -------------------------------------------------------------- site list */

async function viewDomains() {
  const main = shell('domains',
    pageHead('Websites & Domains', '', '<button type="button" class="pri" data-add>+ Domain hinzufügen</button>') +
      '<div class="card" data-sites><div class="pad empty">Lade …</div></div>');
  const box = $('[data-sites]', main);
  let names = [];
  let phps = [];
  const phpLoad = api('GET', '/api/php').then(
    (r) => (phps = Array.isArray(r) ? r : []),
    (e) => toast(e.message, true),
  );
  $('[data-add]', main).addEventListener('click', async () => {
    await phpLoad;
    addDomainDialog(names, phps, load);
  });
  box.addEventListener('click', (ev) => {
    const s = ev.target.closest('[data-ssl]');
    if (s) return sslDialog(s.dataset.ssl, load);
    const del = ev.target.closest('[data-del]');
    if (del) deleteDomain(del.dataset.del, load);
  });
  const badges = dnsBadges(box);
  async function load() {
    let list;
    try {
      list = await domainList();
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!box.isConnected) return;
    names = list.map((d) => d.name);
    if (!list.length) {
      box.innerHTML = '<div class="pad empty">Noch keine Domains. Lege oben deine erste Website an.</div>';
      return;
    }
    badges.sites(list);
    dataTable(box, {
      id: 'domains',
      items: list,
      text: (d) => d.name + ' ' + (d.sys_user || ''),
      empty: 'Keine Domains.',
      cols: siteListCols(names),
      onRender: (table) => badges.render(table),
    });
  }
  await Promise.all([phpLoad, load()]);
}

function siteListCols(names) {
  return [
    {
      label: 'Domain',
      key: 'name',
      sort: (d) => domainSortKey(d.name, names),
      html: (d) => {
        let second = '';
        if (d.forward && d.forward.url) second = `→ ${esc(d.forward.url)} (${esc(d.forward.code || 301)})`;
        else if (d.canonical === 'www') second = '→ www.' + esc(d.name);
        else if (d.www) second = '+ www.' + esc(d.name);
        return `<a href="#/domain/${encodeURIComponent(d.name)}"><b>${esc(d.name)}</b></a>${subTag(d.name, names)}` +
          (second ? `<div class="muted small">${second}</div>` : '');
      },
    },
    { label: 'DNS', html: (d) => `<span class="b" data-dns="${esc(d.name)}">prüfe …</span>` },
    {
      label: 'PHP',
      key: 'php',
      cls: 'nowrap',
      html: (d) => esc('PHP ' + (d.php || '–')) + (hasOwnSettings(d) ? ' <span class="tag" title="eigene Einstellungen">angepasst</span>' : ''),
    },
    {
      label: 'SSL',
      key: 'ssl',
      sort: (d) => (d.ssl ? 0 : 1),
      html: (d) => (d.ssl ? '<span class="b ok">aktiv</span>' : `<button type="button" class="sm" data-ssl="${esc(d.name)}">SSL aktivieren</button>`),
    },
    { label: 'Systembenutzer', key: 'sys_user', html: (d) => `<span class="mono">${esc(d.sys_user)}</span>` },
    { label: 'Angelegt', key: 'created', html: (d) => esc(fmtDay(d.created)) },
    {
      label: 'Aktionen',
      cls: 'r nowrap',
      html: (d) => `<a class="btn sm" href="#/domain/${encodeURIComponent(d.name)}">Verwalten</a> ` +
        `<a class="btn sm" href="${esc(siteURL(d))}" target="_blank" rel="noopener">Öffnen ↗</a> ` +
        `<button type="button" class="sm danger" data-del="${esc(d.name)}">Löschen</button>`,
    },
  ];
}

function dnsVerdict(d, c) {
  if (!c) return { cls: '', text: '–', tip: '' };
  const part = (r, n) => (r && r.ok !== undefined ? n + ': ' + (Array.isArray(r.ips) && r.ips.length && !r.error ? r.ips.join(', ') : r.error || (r.ips || []).join(', ')) : '');
  const tip = [part(c.domain, d.name), part(c.www, 'www.' + d.name)].filter(Boolean).join('\n');
  if (!c.domain || !c.domain.ok) return { cls: 'bad', text: 'zeigt nicht hierher', tip };
  if (d.www && !(c.www && c.www.ok)) return { cls: 'warn', text: 'www fehlt', tip };
  return { cls: 'ok', text: 'ok', tip };
}

// The DNS badges of the site list. One worker checks the shown rows one
// after another; a name counts as seen from the moment it is queued, so a
// redraw while checks are running asks for nothing twice, and results are
// kept so that sorting or searching does not ask again. A result is painted
// into whatever table the box holds when it arrives, because a reload of
// the list replaces the table while a check is under way.
function dnsBadges(box) {
  const seen = {};
  const queue = [];
  let byName = {};
  let running = false;
  const paint = (name) => {
    const d = byName[name];
    const s = seen[name];
    if (!d || !s || !s.done) return;
    const v = dnsVerdict(d, s.result);
    box.querySelectorAll(`[data-dns="${CSS.escape(name)}"]`).forEach((el) => {
      el.className = 'b' + (v.cls ? ' ' + v.cls : '');
      el.textContent = v.text;
      if (v.tip) el.title = v.tip;
    });
  };
  const work = async () => {
    if (running) return;
    running = true;
    while (queue.length && box.isConnected) {
      const name = queue.shift();
      if (!byName[name]) {
        // Deleted while it waited: a site of that name made later asks anew.
        delete seen[name];
        continue;
      }
      let result = null;
      try {
        result = await dnsCheck(name);
      } catch (e) {
        result = null;
      }
      seen[name] = { done: true, result };
      if (box.isConnected) paint(name);
    }
    running = false;
  };
  return {
    sites(list) {
      byName = {};
      list.forEach((d) => (byName[d.name] = d));
    },
    render(table) {
      table.querySelectorAll('[data-dns]').forEach((el) => {
        const name = el.dataset.dns;
        if (!byName[name]) return;
        if (!seen[name]) {
          seen[name] = { done: false };
          queue.push(name);
        } else paint(name);
      });
      work();
    },
  };
}

/* -------------------------------------------------------- creation dialog */

function addDomainDialog(names, phps, reload) {
  const opts = phps.map((v, i) => `<option value="${esc(v)}"${i === phps.length - 1 ? ' selected' : ''}>PHP ${esc(v)}</option>`).join('');
  openModal(
    '<form class="mform" data-f novalidate><div class="mh"><h2>Domain hinzufügen</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>' +
      '<div class="mb">' +
      '<label class="field"><span>Domain oder Subdomain</span><input name="domain" placeholder="beispiel.de oder shop.beispiel.de" autocomplete="off" autocapitalize="off" spellcheck="false" required></label>' +
      `<label class="field"><span>PHP-Version</span><select name="php">${opts}</select></label>` +
      '<label class="check"><input type="checkbox" name="www" checked><span data-wwwl>auch www.… bedienen</span></label>' +
      '<div class="note info" data-sub hidden></div>' +
      '<div class="dnsarea muted small" data-dns>Die DNS-Einträge werden beim Tippen geprüft.</div>' +
      '<p class="muted small">Die Website bekommt einen eigenen Systembenutzer, einen eigenen PHP-FPM-Pool und eine eigene nginx-Seite und liegt unter <span class="mono" data-root>/var/www/&lt;domain&gt;/public</span>.</p>' +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">Anlegen</button></div></form>',
    (dlg) => {
      const f = $('[data-f]', dlg);
      const input = f.elements.domain;
      const www = f.elements.www;
      const dnsEl = $('[data-dns]', f);
      const subEl = $('[data-sub]', f);
      const err = $('[data-err]', f);
      let timer = null;
      let seq = 0;
      const value = () => input.value.trim().toLowerCase();
      const check = async () => {
        clearTimeout(timer);
        const v = value();
        const mine = ++seq;
        if (!/^[a-z0-9.-]+\.[a-z]{2,}$/.test(v)) {
          dnsEl.textContent = 'Die DNS-Einträge werden beim Tippen geprüft.';
          return;
        }
        dnsEl.textContent = 'Prüfe DNS …';
        let c;
        try {
          c = await dnsCheck(v);
        } catch (e) {
          if (mine === seq && value() === v) dnsEl.textContent = e.message;
          return;
        }
        if (mine !== seq || value() !== v || !dnsEl.isConnected) return;
        dnsEl.innerHTML = dnsBox(c, www.checked) +
          (dnsAllOk(c, www.checked) ? '' : '<div class="muted small">Anlegen ist trotzdem möglich – SSL klappt erst, wenn die Domain auf diesen Server zeigt.</div>');
      };
      input.addEventListener('input', () => {
        const v = value();
        $('[data-wwwl]', f).textContent = 'auch www.' + (v || '…') + ' bedienen';
        $('[data-root]', f).textContent = '/var/www/' + (v || '<domain>') + '/public';
        www.checked = v.split('.').length <= 2;
        const p = parentOf(v, names);
        subEl.hidden = !p;
        if (p) {
          subEl.innerHTML = `<b>Subdomain von ${esc(p)}</b><br>Die Subdomain bekommt einen eigenen Ordner <span class="mono">/var/www/${esc(v)}</span>, ` +
            'eigene PHP-Einstellungen und ein eigenes Zertifikat. Ihr Name muss per A-Eintrag auf diesen Server zeigen.';
        }
        seq++;
        clearTimeout(timer);
        timer = setTimeout(check, 600);
      });
      www.addEventListener('change', check);
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        err.textContent = '';
        btn.disabled = true;
        try {
          await api('POST', '/api/domains', { domain: input.value.trim(), php: f.elements.php.value, www: www.checked });
        } catch (e) {
          err.textContent = e.message;
          btn.disabled = false;
          return;
        }
        clearTimeout(timer);
        closeModal();
        toast('Domain angelegt');
        reload();
      });
      input.focus();
    },
  );
}

/* ----------------------------------------------------- certificate dialog */

function sslDialog(name, reload) {
  openModal(
    `<form class="mform" data-f><div class="mh"><h2>${esc('SSL für ' + name)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb"><p>Es wird ein kostenloses Zertifikat von Let\'s Encrypt ausgestellt und automatisch verlängert. ' +
      'Die Domain muss dafür schon per DNS (A/AAAA) auf diesen Server zeigen.</p>' +
      '<div class="dnsarea muted small" data-dns>Prüfe DNS …</div>' +
      '<label class="field"><span>E-Mail für Ablauf-Hinweise</span><input type="email" name="email" autocomplete="email" required></label>' +
      '<label class="check" data-force hidden><input type="checkbox" name="force"><span>Trotzdem versuchen (z. B. bei Cloudflare-Proxy)</span></label>' +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">Zertifikat anfordern</button></div></form>',
    (dlg) => {
      const f = $('[data-f]', dlg);
      const dnsEl = $('[data-dns]', f);
      const err = $('[data-err]', f);
      f.elements.email.focus();
      (async () => {
        try {
          const det = await api('GET', '/api/domains/' + encodeURIComponent(name));
          const www = !!(det.domain && det.domain.www);
          const c = await dnsCheck(name);
          if (!dnsEl.isConnected) return;
          dnsEl.innerHTML = dnsBox(c, www);
          $('[data-force]', f).hidden = dnsAllOk(c, www);
        } catch (e) {
          if (dnsEl.isConnected) dnsEl.textContent = '';
        }
      })();
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        if (!f.reportValidity()) return;
        const btn = $('button[type=submit]', f);
        err.textContent = '';
        btn.disabled = true;
        let r;
        try {
          r = await api('POST', '/api/domains/' + encodeURIComponent(name) + '/ssl', { email: f.elements.email.value.trim(), force: f.elements.force.checked });
        } catch (e) {
          err.textContent = e.message;
          btn.disabled = false;
          return;
        }
        jobModal(r.job, 'SSL für ' + name, () => setTimeout(reload, 3500));
      });
    },
  );
}

/* ---------------------------------------------------------------- delete */

async function deleteDomain(name, reload) {
  const ok = await confirmBox('Domain löschen',
    `<p><b>${esc(name)}</b> wird aus nginx und PHP entfernt. Die Dateien werden nicht gelöscht, sondern nach <span class="mono">/var/www/.deleted/</span> verschoben.</p>`,
    'Endgültig entfernen', true);
  if (!ok) return;
  try {
    await api('DELETE', '/api/domains/' + encodeURIComponent(name));
    toast(name + ' entfernt');
  } catch (e) {
    toast(e.message, true);
  }
  reload();
}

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
  domainOverview(name, root, d, (ov) => {
    overview = ov;
    $('[data-tiles]', root).innerHTML = domainKTiles(d, overview);
    markTiles();
  });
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

/* ------------------------------------------------------- key-figure tiles */

function ktile(ic, label, value, text, dot, target) {
  const head = `<span class="kl">${esc(label)}${dot ? `<span class="dot ${dot}" role="img" aria-label="${esc(LEVEL_LABEL[dot] || '')}"></span>` : ''}</span>`;
  const body = `<span class="tic">${icon(ic)}</span><span class="kb">${head}<span class="kvl"><b>${esc(value)}</b> · ${esc(text)}</span></span>`;
  if (target.key) return `<button type="button" class="ktile" data-key="${esc(target.key)}" aria-pressed="false">${body}</button>`;
  return `<a class="ktile" href="${esc(target.href)}">${body}</a>`;
}

function lastDay(ov) {
  const days = ov && ov.stats && Array.isArray(ov.stats.days) ? ov.stats.days : [];
  return days.length ? days[days.length - 1] || {} : {};
}

// ov is the overview reply, null while it is loading and false when it
// could not be had; figures that only the overview knows then read "–".
function domainKTiles(d, ov) {
  const n = encodeURIComponent(d.name);
  const wait = ov === false ? '–' : '…';
  const usage = (ov && ov.usage) || {};
  const accounts = Array.isArray(d.ftp_accounts) ? d.ftp_accounts.length : 0;
  const mail = (ov && ov.mail) || {};
  const boxes = Number(mail.boxes) || 0;
  const bk = (ov && ov.backups) || {};
  const cert = ov && ov.cert;
  let sslVal = 'aus';
  let sslText = 'Zertifikat holen';
  let sslDot = '';
  if (cert) {
    sslVal = cert.error ? 'Fehler' : cert.days + ' Tage';
    sslText = cert.error ? 'Zertifikat' : 'bis ' + fmtDay(cert.expires);
  } else if (d.ssl) {
    sslVal = wait;
    sslText = 'Zertifikat';
  }
  if (ov) sslDot = !cert ? 'warn' : cert.error || cert.days < 0 ? 'bad' : cert.days < 14 ? 'warn' : 'ok';
  const age = bk.last ? fmtAgo(bk.last).replace(/^v/, 'V') : 'keine';
  const redirs = Array.isArray(d.redirects) ? d.redirects.length : 0;
  return [
    ktile('php', 'Hosting & PHP', 'PHP ' + (d.php || '–'), 'Version, php.ini', '', { key: 'php' }),
    ktile('files', 'Dateimanager', ov ? fmtBytes(usage.total) : wait, (ov ? fmtNum(usage.files) : wait) + ' Dateien', '', { href: fmHash(d.name, d.docroot || 'public') }),
    ktile('sftp', 'FTP / SFTP', d.sftp && d.ftp ? 'SFTP + FTPS' : d.sftp ? 'SFTP aktiv' : 'aus',
      accounts ? '+ ' + accounts + ' Zugänge' : 'Zugang für FileZilla & Co.', '', { key: 'sftp' }),
    ktile('databases', 'Datenbanken', ov ? fmtNum(ov.databases) : wait, 'MariaDB', '', { href: '#/databases/' + n }),
    ktile('mail', 'E-Mail', ov ? (mail.on ? boxes + (boxes === 1 ? ' Postfach' : ' Postfächer') : 'aus') : wait, 'Postfächer', '', { href: '#/mail/' + n }),
    ktile('cron', 'Cronjobs', ov ? fmtNum(ov.crons) : wait, 'aktive Aufgaben', '', { key: 'cron' }),
    ktile('backup', 'Backups', ov ? age : wait, (ov ? fmtNum(bk.count) : wait) + ' vorhanden', ov ? (bk.last ? 'ok' : 'warn') : '', { href: '#/backups/' + n }),
    ktile('ssl', 'SSL/TLS', sslVal, sslText, sslDot, { href: '#/ssl' }),
    ktile('redirects', 'Weiterleitungen', redirs ? String(redirs) : 'keine', 'HTTPS, www, Seiten', '', { key: 'redir' }),
    ktile('stats', 'Statistik', (ov ? fmtNum(lastDay(ov).visitors) : wait) + ' Besucher', 'heute', '', { href: '#/domainstats/' + n }),
    ktile('logs', 'Logs', 'ansehen', 'Zugriffe, Fehler', '', { href: '#/logs/' + n }),
    ktile('settings', 'nginx', d.nginx_extra ? 'eigene Regeln' : 'Standard', 'Direktiven', '', { key: 'nginx' }),
    ktile('dns', 'DNS', 'prüfen', 'zeigt hierher?', '', { key: 'dns' }),
    ktile('sysinfo', 'Infos', 'Details', 'Pfade, Benutzer', '', { key: 'info' }),
  ].join('');
}

/* ------------------------------------------------- overview and preview */

// onData gets each overview that arrives, or false when the first load
// fails; a later failure keeps the figures of the last good answer.
function domainOverview(name, root, d, onData) {
  const shotEl = $('[data-shot]', root);
  let got = false;
  const load = async () => {
    if (!shotEl.isConnected) return;
    let ov;
    let failed = '';
    try {
      ov = await api('GET', '/api/domains/' + encodeURIComponent(name) + '/overview');
      if (!withMember(ov, 'name', 'string')) failed = `<span>${esc(NOT_BUILT)}</span>`;
    } catch (e) {
      failed = errNote(e.message);
    }
    if (!shotEl.isConnected) return;
    if (failed) {
      shotEl.innerHTML = `<div class="shotph">${failed}</div>`;
      if (!got) onData(false);
      return;
    }
    got = true;
    drawShot(shotEl, name, d, ov, load);
    const day = lastDay(ov);
    const fig = (k, v) => {
      const el = $(`[data-fig="${k}"]`, root);
      if (el) el.textContent = v;
    };
    fig('visitors', fmtNum(day.visitors));
    fig('pageviews', fmtNum(day.pageviews));
    fig('bytes', fmtBytes(day.bytes));
    fig('s5', fmtNum(day.s5));
    onData(ov);
    if (ov.shot && ov.shot.busy) setTimeout(load, 6000);
  };
  load();
}

function drawShot(el, name, d, ov, reload) {
  const s = ov.shot || {};
  const base = '/api/domains/' + encodeURIComponent(name);
  if (s.at) {
    el.innerHTML = `<a class="shotimg" href="${esc(siteURL(d))}" target="_blank" rel="noopener">` +
      `<img src="${esc(base + '/shot.jpg?t=' + encodeURIComponent(s.at))}" width="640" height="400" alt="${esc('Vorschau der Startseite von ' + name)}"></a>` +
      `<div class="shotbar"><span>Aufgenommen ${esc(fmtAgo(s.at))}</span>` +
      (s.busy ? '<span class="muted">wird aktualisiert …</span>' : '<button type="button" class="linkbtn" data-shoot>Neu aufnehmen</button>') +
      '</div>';
  } else if (s.available) {
    el.innerHTML = '<div class="shotph">' +
      (s.busy ? '<span>Vorschau wird erstellt …</span>' : '<span>Noch keine Vorschau</span><button type="button" class="sm" data-shoot>Jetzt aufnehmen</button>') +
      '</div>';
  } else {
    el.innerHTML = '<div class="shotph"><span>Für die Vorschau der Startseite wird ein kleines Werkzeug (Headless-Browser) gebraucht.</span>' +
      '<button type="button" class="sm" data-setup>Vorschau einrichten</button></div>';
  }
  const shoot = $('[data-shoot]', el);
  if (shoot) {
    shoot.addEventListener('click', async () => {
      shoot.disabled = true;
      shoot.textContent = 'wird aktualisiert …';
      try {
        await api('POST', base + '/shot', {});
      } catch (e) {
        /* the next overview shows whether a picture came */
      }
      setTimeout(reload, 8000);
    });
  }
  const setup = $('[data-setup]', el);
  if (setup) {
    setup.addEventListener('click', async () => {
      setup.disabled = true;
      try {
        const r = await api('POST', '/api/shot/setup', {});
        jobModal(r.job, 'Vorschau-Werkzeug installieren', () => setTimeout(reload, 1000));
      } catch (e) {
        toast(e.message, true);
        setup.disabled = false;
      }
    });
  }
}

/* ----------------------------------------------------------- settings form */

function settingsForm(form, det, reload) {
  const d = det.domain || {};
  const versions = Array.isArray(det.php_versions) ? det.php_versions.slice() : [];
  if (d.php && !versions.includes(d.php)) versions.push(d.php);
  const own = d.php_settings || {};
  const allowed = Array.isArray(d.allow_funcs) ? d.allow_funcs : [];
  const fields = (Array.isArray(det.php_fields) ? det.php_fields : [])
    .map((f) => {
      const cur = own[f.key] === undefined ? '' : String(own[f.key]);
      const hint = f.hint ? `<span class="hint">${esc(f.hint)}</span>` : '';
      let ctl;
      if (f.kind === 'onoff') {
        ctl = `<select data-ini="${esc(f.key)}"><option value="">${esc('Standard (' + f.default + ')')}</option>` +
          ['On', 'Off'].map((v) => `<option value="${v}"${cur.toLowerCase() === v.toLowerCase() ? ' selected' : ''}>${v}</option>`).join('') + '</select>';
      } else {
        ctl = `<input data-ini="${esc(f.key)}" value="${esc(cur)}" placeholder="${esc('Standard: ' + f.default)}" autocomplete="off" spellcheck="false">`;
      }
      return `<label class="field"><span class="mono">${esc(f.label || f.key)}</span>${ctl}${hint}</label>`;
    })
    .join('');
  const funcs = (Array.isArray(det.exec_funcs) ? det.exec_funcs : [])
    .map((fn) => `<label class="check fnc"><input type="checkbox" class="sm" data-fn="${esc(fn.name)}"${d.no_harden || allowed.includes(fn.name) ? ' checked' : ''}>` +
      `<span><b class="mono">${esc(fn.name)}</b> <span class="muted small">${esc(fn.hint)}</span></span></label>`)
    .join('');
  form.innerHTML =
    '<div class="card pad stack"><h2>Allgemein</h2><div class="form">' +
    `<label class="field"><span>PHP-Version</span><select name="php">${versions.map((v) => `<option value="${esc(v)}"${v === d.php ? ' selected' : ''}>PHP ${esc(v)}</option>`).join('')}</select>` +
    '<span class="hint">Weitere Versionen unter <a href="#/php">PHP-Versionen</a></span></label>' +
    `<label class="field"><span>Dokumentenstamm</span><input name="docroot" value="${esc(d.docroot || '')}" placeholder="public" spellcheck="false" autocomplete="off">` +
    '<span class="hint">Der Ordner, den der Webserver ausliefert – z. B. <span class="mono">public/public</span> für Laravel im Unterordner.</span></label>' +
    `<div class="field"><span>www-Adresse</span><label class="check"><input type="checkbox" name="www"${d.www ? ' checked' : ''}><span>${esc('auch www.' + d.name + ' bedienen')}</span></label>` +
    (d.ssl && !d.www ? '<span class="hint">Das SSL-Zertifikat wird beim Speichern automatisch um www erweitert.</span>' : '') +
    '</div></div></div>' +
    '<div class="card pad stack"><div><h2>PHP-Einstellungen (php.ini)</h2><p class="muted small">Leere Felder nutzen den Standard. Änderungen gelten sofort nach dem Speichern.</p></div>' +
    `<div class="form ini">${fields}</div>` +
    `<label class="field"><span>Zusätzliche php.ini-Direktiven</span><textarea name="php_extra" class="mono" rows="4" spellcheck="false" placeholder="name = wert">${esc(d.php_extra || '')}</textarea>` +
    '<span class="hint">Eine Direktive pro Zeile im Format <span class="mono">name = wert</span>; Kommentare beginnen mit <span class="mono">;</span></span></label>' +
    '<div class="field"><span>Programme aus PHP starten</span>' +
    `<div class="fncs">${funcs}</div>` +
    '<span class="hint">Diese Funktionen sind aus Sicherheitsgründen standardmäßig gesperrt. Shopsysteme wie Shopware brauchen <span class="mono">exec</span> und <span class="mono">proc_open</span>.</span></div>' +
    '</div>' +
    '<div class="card pad stack" data-nginx><div><h2>Zusätzliche nginx-Direktiven</h2>' +
    '<p class="muted small">Werden in den server-Block der Website eingefügt und vor dem Speichern mit <span class="mono">nginx -t</span> geprüft – bei einem Fehler bleibt die alte Konfiguration aktiv.</p></div>' +
    `<textarea name="nginx_extra" class="mono" rows="6" spellcheck="false">${esc(d.nginx_extra || '')}</textarea></div>` +
    '<div class="err" data-err role="alert"></div>' +
    '<div class="actions"><button type="submit" class="pri">Speichern &amp; anwenden</button></div>';
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const btn = $('button[type=submit]', form);
    const err = $('[data-err]', form);
    err.textContent = '';
    const phpSettings = {};
    form.querySelectorAll('[data-ini]').forEach((el) => {
      const v = el.value.trim();
      if (v) phpSettings[el.dataset.ini] = v;
    });
    const body = {
      php: form.elements.php.value,
      www: form.elements.www.checked,
      php_settings: phpSettings,
      docroot: form.elements.docroot.value,
      php_extra: form.elements.php_extra.value,
      nginx_extra: form.elements.nginx_extra.value,
      allow_funcs: [...form.querySelectorAll('[data-fn]')].filter((c) => c.checked).map((c) => c.dataset.fn),
    };
    btn.disabled = true;
    let r;
    try {
      r = await api('POST', '/api/domains/' + encodeURIComponent(d.name) + '/settings', body);
    } catch (e) {
      err.textContent = e.message;
      toast('Nicht gespeichert – siehe Fehlermeldung', true);
      btn.disabled = false;
      return;
    }
    btn.disabled = false;
    // The page shows the version and paths in several places; without a
    // certificate job it is drawn again from the stored state at once.
    if (!afterSave(r, reload)) reload();
  });
}

// True when a certificate job was started (its dialog runs reload at the end).
function afterSave(r, reload) {
  r = r || {};
  if (r.ssl_job) {
    toast('Gespeichert – Zertifikat wird um www erweitert');
    jobModal(r.ssl_job, 'SSL-Zertifikat erweitern', () => reload());
    return true;
  }
  if (r.ssl_error) toast('Gespeichert, aber SSL: ' + r.ssl_error, true);
  else toast('Gespeichert und angewendet');
  return false;
}

/* ------------------------------------------------------------ redirects */

function redirectRow(r, codes) {
  const cur = Number(r.code) || 301;
  const opts = (Array.isArray(codes) && codes.length ? codes : [{ code: 301, label: '301' }])
    .map((c) => `<option value="${esc(c.code)}" title="${esc(c.label)}"${Number(c.code) === cur ? ' selected' : ''}>${esc(c.code)}</option>`)
    .join('');
  return '<tr data-rrow>' +
    `<td><input data-from value="${esc(r.from || '')}" placeholder="/alte-seite" aria-label="Von" spellcheck="false" autocomplete="off"></td>` +
    `<td><input data-to value="${esc(r.to || '')}" placeholder="/neue-seite oder https://…" aria-label="Nach" spellcheck="false" autocomplete="off"></td>` +
    `<td><select data-code aria-label="Art">${opts}</select></td>` +
    `<td><label class="check nowrap"><input type="checkbox" class="sm" data-subp${r.sub ? ' checked' : ''}><span class="small">inkl. Unterseiten</span></label></td>` +
    '<td class="r"><button type="button" class="sm" data-rdel aria-label="Weiterleitung entfernen" title="Entfernen">✕</button></td></tr>';
}

function redirectSection(el, d, codes) {
  const name = d.name;
  const fw = d.forward && d.forward.url ? d.forward : null;
  const canon = [
    ['', d.www ? `Keine – ${name} und www.${name} zeigen beide die Website` : `Keine – ${name} (ohne www)`],
    ['www', `${name} → www.${name}`],
    ['nonwww', `www.${name} → ${name}`],
  ];
  const wwwHint = d.www ? '' : ` Ohne www wird www.${name} dabei mit eingerichtet${d.ssl ? ' und das Zertifikat erweitert' : ''} – der DNS-Eintrag für www muss vorhanden sein.`;
  const rows = (Array.isArray(d.redirects) ? d.redirects : []).map((r) => redirectRow(r, codes)).join('');
  el.innerHTML =
    '<form class="stack" data-rf novalidate>' +
    '<div><h2>Weiterleitungen</h2><p class="muted small">HTTPS, www und einzelne Seiten umleiten – das Ergebnis wird vor dem Übernehmen mit <span class="mono">nginx -t</span> geprüft.</p></div>' +
    '<div class="rgrid">' +
    '<div class="rbox"><h3>HTTP → HTTPS</h3>' +
    `<label class="check"><input type="checkbox" name="https"${d.no_https_redirect ? '' : ' checked'}${d.ssl ? '' : ' disabled'}><span>${esc('http://' + name + ' immer auf https:// umleiten (301)')}</span></label>` +
    `<label class="check"><input type="checkbox" name="hsts"${d.no_hsts ? '' : ' checked'}${d.ssl ? '' : ' disabled'}><span>HSTS senden (Browser merken sich: nur noch HTTPS)</span></label>` +
    (d.ssl ? '' : '<p class="hint">Erst verfügbar, wenn SSL aktiv ist.</p>') +
    '</div>' +
    '<div class="rbox"><h3>www-Weiterleitung (301)</h3>' +
    `<select name="canonical" aria-label="www-Weiterleitung">${canon.map(([v, l]) => `<option value="${v}"${(d.canonical || '') === v ? ' selected' : ''}>${esc(l)}</option>`).join('')}</select>` +
    `<p class="hint">Eine Adresse als Hauptadresse ist gut für SEO.${esc(wwwHint)}</p></div>` +
    '</div>' +
    '<div class="rbox">' +
    `<label class="check"><input type="checkbox" name="fwd"${fw ? ' checked' : ''}><span><b>Ganze Domain weiterleiten</b> – die Website wird nicht mehr ausgeliefert</span></label>` +
    `<div class="form" data-fwd${fw ? '' : ' hidden'}>` +
    `<label class="field"><span>Ziel</span><input name="furl" value="${esc(fw ? fw.url : '')}" placeholder="https://neue-domain.de" spellcheck="false" autocomplete="off"></label>` +
    `<label class="field fcode"><span>Art</span><select name="fcode">${codeOptions(codes, fw ? fw.code : 301)}</select></label>` +
    `<label class="check fkeep"><input type="checkbox" name="fkeep"${!fw || fw.keep_path ? ' checked' : ''}><span>Pfad mitnehmen (/seite → Ziel/seite)</span></label>` +
    '</div></div>' +
    `<div class="rbox" data-pages${fw ? ' hidden' : ''}><h3>Einzelne Seiten</h3>` +
    '<p class="hint">Für alte Adressen nach einem Umzug: das Ziel ist ein Pfad auf dieser Domain oder eine vollständige Adresse.</p>' +
    '<div class="tw"><table class="rtable"><thead><tr><th>Von</th><th>Nach</th><th>Art</th><th></th><th></th></tr></thead>' +
    `<tbody data-rows>${rows}</tbody></table></div>` +
    '<div class="empty small" data-rnone>Keine Seiten-Weiterleitungen.</div>' +
    '<div><button type="button" class="sm" data-radd>+ Weiterleitung</button></div></div>' +
    '<div class="err" data-err role="alert"></div>' +
    '<div class="actions"><button type="submit" class="pri">Weiterleitungen speichern</button></div></form>';
  const f = $('[data-rf]', el);
  const tbody = $('[data-rows]', f);
  const none = $('[data-rnone]', f);
  const syncEmpty = () => {
    const n = tbody.querySelectorAll('[data-rrow]').length;
    none.hidden = n > 0;
    $('.rtable', f).parentElement.hidden = n === 0;
  };
  syncEmpty();
  f.elements.fwd.addEventListener('change', () => {
    $('[data-fwd]', f).hidden = !f.elements.fwd.checked;
    $('[data-pages]', f).hidden = f.elements.fwd.checked;
  });
  $('[data-radd]', f).addEventListener('click', () => {
    tbody.insertAdjacentHTML('beforeend', redirectRow({}, codes));
    syncEmpty();
    $('[data-rrow]:last-child [data-from]', tbody).focus();
  });
  tbody.addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-rdel]');
    if (!b) return;
    b.closest('[data-rrow]').remove();
    syncEmpty();
  });
  f.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const err = $('[data-err]', f);
    const btn = $('button[type=submit]', f);
    err.textContent = '';
    const fwdOn = f.elements.fwd.checked;
    if (fwdOn && !f.elements.furl.value.trim()) {
      err.textContent = 'Bitte ein Ziel für die Weiterleitung angeben.';
      return;
    }
    const body = {
      https_redirect: f.elements.https.checked,
      hsts: f.elements.hsts.checked,
      canonical: f.elements.canonical.value,
      forward: fwdOn ? { url: f.elements.furl.value.trim(), code: Number(f.elements.fcode.value) || 301, keep_path: f.elements.fkeep.checked } : null,
      redirects: [...tbody.querySelectorAll('[data-rrow]')].map((tr) => ({
        from: $('[data-from]', tr).value.trim(),
        to: $('[data-to]', tr).value.trim(),
        code: Number($('[data-code]', tr).value) || 301,
        sub: $('[data-subp]', tr).checked,
      })),
    };
    btn.disabled = true;
    let r;
    try {
      r = await api('POST', '/api/domains/' + encodeURIComponent(name) + '/redirects', body);
    } catch (e) {
      err.textContent = e.message;
      toast('Nicht gespeichert – siehe Fehlermeldung', true);
      btn.disabled = false;
      return;
    }
    const next = r.domain ? Object.assign(d, r.domain) : d;
    const redraw = () => {
      if (el.isConnected) redirectSection(el, next, codes);
    };
    if (!afterSave(r, redraw)) redraw();
    else btn.disabled = false;
  });
}

/* ------------------------------------------------------------------ SFTP */

function sftpSection(d, info) {
  const st = document.getElementById('sfst');
  const body = document.getElementById('sfbody');
  if (!st || !body) return;
  const port = (info && info.port) || 22;
  const host = location.hostname;
  const redraw = () => sftpSection(d, info);
  st.innerHTML = d.sftp ? '<span class="b ok">aktiv</span>' : '<span class="b">aus</span>';
  if (d.sftp) {
    body.innerHTML =
      '<div class="kvs">' +
      `<div class="kv"><span>Server</span><span class="mono">${esc(host)}</span></div>` +
      `<div class="kv"><span>Port</span><span class="mono">${esc(port)}</span></div>` +
      `<div class="kv"><span>Benutzer</span><span class="mono">${esc(d.sys_user)}</span></div>` +
      `<div class="kv"><span>FTPS</span><span>${d.ftp ? 'an' : 'aus'}</span></div></div>` +
      '<p class="hint">Das Passwort wird nur beim Setzen einmal angezeigt.</p>' +
      '<div class="actions"><button type="button" class="sm" data-sreset>Neues Passwort</button><button type="button" class="sm danger" data-soff>SFTP abschalten</button></div>';
  } else {
    body.innerHTML =
      `<p>Zugang für FileZilla &amp; Co. mit dem Systembenutzer <span class="mono">${esc(d.sys_user)}</span> – er sieht nur die Ordner dieser Website.</p>` +
      '<div class="form"><label class="field"><span>Eigenes Passwort (optional)</span><input type="password" data-spw autocomplete="new-password" placeholder="leer = wird erzeugt" minlength="10"></label></div>' +
      '<div class="actions"><button type="button" class="pri sm" data-son>SFTP aktivieren</button></div>';
  }
  const send = async (btn, req) => {
    btn.disabled = true;
    let r;
    try {
      r = await api('POST', '/api/domains/' + encodeURIComponent(d.name) + '/sftp', req);
    } catch (e) {
      toast(e.message, true);
      btn.disabled = false;
      return;
    }
    d.sftp = !!r.enabled;
    if (!d.sftp) d.ftp = false;
    if (r.password) sftpPasswordDialog(host, port, r.user || d.sys_user, r.password);
    else toast(d.sftp ? 'SFTP aktiviert' : 'SFTP abgeschaltet');
    redraw();
  };
  const on = $('[data-son]', body);
  if (on) on.addEventListener('click', () => send(on, { enabled: true, password: $('[data-spw]', body).value, reset: false }));
  const reset = $('[data-sreset]', body);
  if (reset) reset.addEventListener('click', () => send(reset, { enabled: true, password: '', reset: true }));
  const off = $('[data-soff]', body);
  if (off) {
    off.addEventListener('click', async () => {
      const ok = await confirmBox('SFTP abschalten?', `<p>Der Zugang von <span class="mono">${esc(d.sys_user)}</span> per SFTP und FTPS wird gesperrt.</p>`, 'Abschalten', true);
      if (ok) send(off, { enabled: false, password: '', reset: false });
    });
  }
}

function sftpPasswordDialog(host, port, user, password) {
  openModal(
    '<div class="mh"><h2>SFTP-Zugang</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>' +
      '<div class="mb"><div class="kvs">' +
      `<div class="kv"><span>Server</span><span class="mono">${esc(host)}</span></div>` +
      `<div class="kv"><span>Port</span><span class="mono">${esc(port)}</span></div>` +
      `<div class="kv"><span>Benutzer</span><span class="mono">${esc(user)}</span></div>` +
      `<div class="kv"><span>Passwort</span><span class="mono secret" data-pw>${esc(password)}</span></div></div>` +
      '<div class="note">Das Passwort wird nur jetzt angezeigt – bitte gleich notieren.</div></div>' +
      '<div class="mf"><button type="button" class="pri" data-close>Fertig</button></div>',
  );
}

/* ------------------------------------------------------------------ cron */

const CRON_TYPES = [
  ['cmd', 'Befehl'],
  ['php', 'PHP-Skript'],
  ['url', 'Web-Adresse aufrufen'],
];

function cronSection(d) {
  const countEl = document.getElementById('crons');
  const list = document.getElementById('clist');
  const add = document.getElementById('cadd');
  if (!countEl || !list || !add) return;
  const base = '/api/domains/' + encodeURIComponent(d.name) + '/cron';
  let jobs = [];
  const load = async () => {
    let r;
    try {
      r = await api('GET', base);
    } catch (e) {
      if (list.isConnected) list.innerHTML = errNote(e.message);
      countEl.textContent = '';
      return;
    }
    if (!list.isConnected) return;
    if (!withMember(r, 'crons', 'array')) {
      // Nothing to add to either: the button stays off until the server has the jobs.
      list.innerHTML = `<div class="empty">${esc(NOT_BUILT)}</div>`;
      countEl.textContent = '';
      add.disabled = true;
      jobs = [];
      return;
    }
    add.disabled = false;
    jobs = r.crons;
    const active = jobs.filter((j) => j.enabled).length;
    countEl.textContent = `${jobs.length} eingerichtet, ${active} aktiv · laufen als ${r.user || d.sys_user} mit PHP ${r.php || d.php}`;
    if (!jobs.length) {
      list.innerHTML = '<div class="empty">Noch keine Cronjobs.</div>';
      return;
    }
    list.innerHTML = '<div class="tw"><table><thead><tr><th>Zeitplan</th><th>Art</th><th>Befehl</th><th>Status</th><th class="r">Aktionen</th></tr></thead><tbody>' +
      jobs.map((j) => `<tr><td class="mono nowrap">${esc(j.schedule)}</td><td>${esc((CRON_TYPES.find((t) => t[0] === j.type) || [j.type, j.type])[1])}</td>` +
        `<td class="mono cmd">${esc(j.command)}</td><td>${j.enabled ? '<span class="b ok">aktiv</span>' : '<span class="b">aus</span>'}</td>` +
        `<td class="r nowrap"><button type="button" class="sm" data-crun="${esc(j.id)}">Ausführen</button> <button type="button" class="sm" data-clog="${esc(j.id)}">Protokoll</button> ` +
        `<button type="button" class="sm" data-cedit="${esc(j.id)}">Bearbeiten</button> <button type="button" class="sm danger" data-cdel="${esc(j.id)}">Löschen</button></td></tr>`).join('') +
      '</tbody></table></div>';
  };
  add.addEventListener('click', () => cronDialog(base, null, load));
  list.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    const id = b.dataset.crun || b.dataset.clog || b.dataset.cedit || b.dataset.cdel;
    const job = jobs.find((j) => j.id === id);
    if (!job) return;
    const path = base + '/' + encodeURIComponent(id);
    if (b.dataset.cedit) return cronDialog(base, job, load);
    if (b.dataset.crun) {
      try {
        const r = await api('POST', path + '/run', {});
        jobModal(r.job, 'Cronjob ausführen');
      } catch (e) {
        toast(e.message, true);
      }
      return;
    }
    if (b.dataset.clog) {
      try {
        const r = await api('GET', path + '/log');
        openModal(`<div class="mh"><h2>Protokoll</h2><span class="muted small">${esc(r.modified ? fmtDate(r.modified) : '')}</span><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
          `<div class="mb"><pre class="log">${esc(r.log || 'Noch keine Ausgabe.')}</pre></div><div class="mf"><button type="button" data-close>Schließen</button></div>`);
      } catch (e) {
        toast(e.message, true);
      }
      return;
    }
    const ok = await confirmBox('Cronjob löschen?', `<p class="mono">${esc(job.schedule)} ${esc(job.command)}</p>`, 'Löschen', true);
    if (!ok) return;
    try {
      await api('DELETE', path);
      toast('Cronjob gelöscht');
    } catch (e) {
      toast(e.message, true);
    }
    load();
  });
  load();
}

function cronDialog(base, job, reload) {
  const j = job || { schedule: '*/5 * * * *', type: 'cmd', command: '', enabled: true };
  openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>${job ? 'Cronjob bearbeiten' : 'Cronjob anlegen'}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb">' +
      `<label class="field"><span>Zeitplan</span><input name="schedule" class="mono" value="${esc(j.schedule)}" required spellcheck="false" autocomplete="off">` +
      '<span class="hint">Fünf Felder (Minute Stunde Tag Monat Wochentag) oder @hourly, @daily, @weekly, @monthly, @reboot</span></label>' +
      `<label class="field"><span>Art</span><select name="type">${CRON_TYPES.map(([v, l]) => `<option value="${v}"${v === j.type ? ' selected' : ''}>${l}</option>`).join('')}</select></label>` +
      `<label class="field"><span>Befehl, Skript oder Adresse</span><input name="command" class="mono" value="${esc(j.command)}" required spellcheck="false" autocomplete="off"></label>` +
      `<label class="check"><input type="checkbox" name="enabled"${j.enabled ? ' checked' : ''}><span>aktiv</span></label>` +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">Speichern</button></div></form>',
    (dlg) => {
      const f = $('[data-f]', dlg);
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        const err = $('[data-err]', f);
        err.textContent = '';
        btn.disabled = true;
        const body = { schedule: f.elements.schedule.value.trim(), type: f.elements.type.value, command: f.elements.command.value.trim(), enabled: f.elements.enabled.checked };
        try {
          await api('POST', job ? base + '/' + encodeURIComponent(job.id) : base, body);
        } catch (e) {
          err.textContent = e.message;
          btn.disabled = false;
          return;
        }
        closeModal();
        toast('Cronjob gespeichert');
        reload();
      });
      f.elements.schedule.focus();
    },
  );
}

/* --------------------------------------------------------- redirects page */

function viewRedirects() {
  return domainTool('redirects', 'Weiterleitungen', 'HTTPS, www und einzelne Seiten umleiten', async (site, area) => {
    let det;
    try {
      det = await api('GET', '/api/domains/' + encodeURIComponent(site.name));
    } catch (e) {
      if (area.isConnected) area.innerHTML = errNote(e.message);
      return;
    }
    if (!area.isConnected) return;
    area.innerHTML = '<section class="card pad" data-redir></section>';
    redirectSection($('[data-redir]', area), det.domain || site, det.redirect_codes);
  });
}

/* ---------------------------------------------------------- SFTP sessions */

async function sftpSessions(container, site) {
  // The page timer belongs to whichever page is shown: a list that is gone
  // stops only the timer it installed itself.
  let timer = null;
  const refresh = async () => {
    if (!container.isConnected) {
      if (timer) clearInterval(timer);
      if (timer && state.timer === timer) state.timer = null;
      return;
    }
    let list;
    try {
      const r = await api('GET', '/api/sftp/sessions');
      list = Array.isArray(r.sessions) ? r.sessions : [];
    } catch (e) {
      if (container.isConnected) container.innerHTML = `<div class="pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!container.isConnected) return;
    if (site) list = list.filter((s) => s.domain === site);
    if (!list.length) {
      container.innerHTML = `<div class="pad empty">${site ? 'Gerade ist mit diesem Zugang niemand per SFTP verbunden.' : 'Gerade ist niemand per SFTP verbunden.'}</div>`;
      return;
    }
    container.innerHTML = '<div class="tw"><table><thead><tr>' + (site ? '' : '<th>Domain</th>') +
      '<th>Benutzer</th><th>Von IP</th><th>Verbunden seit</th><th class="r"></th></tr></thead><tbody>' +
      list.map((s, i) => '<tr>' +
        (site ? '' : `<td><a href="#/sftp/${encodeURIComponent(s.domain)}">${esc(s.domain)}</a></td>`) +
        `<td><span class="mono">${esc(s.user)}</span> <span class="b info">${esc(s.proto || 'SFTP')}</span></td>` +
        `<td class="mono">${esc(s.ip || '–')}</td><td>${esc(fmtSessionAge(s.seconds))}</td>` +
        `<td class="r"><button type="button" class="sm danger" data-kick="${i}">Trennen</button></td></tr>`).join('') +
      '</tbody></table></div>';
    container.querySelectorAll('[data-kick]').forEach((b) =>
      b.addEventListener('click', async () => {
        const s = list[Number(b.dataset.kick)];
        const ok = await confirmBox('Sitzung trennen?',
          `<p>Die Verbindung von <b>${esc(s.domain)}</b> wird beendet, laufende Übertragungen brechen ab.</p>`, 'Trennen', true);
        if (!ok) return;
        try {
          await api('POST', '/api/sftp/sessions/kick', { pid: Number(s.pid), domain: s.domain, account: String(s.user || '').startsWith('f_') ? s.user : '' });
          toast('Sitzung getrennt');
        } catch (e) {
          toast(e.message, true);
        }
        refresh();
      }),
    );
  };
  await refresh();
  if (!container.isConnected) return;
  stopTimer();
  timer = setInterval(refresh, 15000);
  state.timer = timer;
}

function viewSftpSessions() {
  const main = shell('sftpsessions',
    pageHead('FTP-Sitzungen', 'Wer gerade per SFTP mit dem Server verbunden ist – aktualisiert sich alle 15 Sekunden') +
      '<div class="card" data-sess><div class="pad empty">Lade …</div></div>');
  return sftpSessions($('[data-sess]', main), '');
}

/* ------------------------------------------------------- certificate page */

function wildcardParentOf(d, byName, names) {
  const p = parentOf(d.name, names);
  const pd = p && byName[p];
  return pd && pd.wildcard && pd.ssl && oneLabelBelow(d.name, p) ? p : '';
}

function certBadge(d) {
  if (!d.ssl) return '<span class="b">kein Zertifikat</span>';
  if (d.error) return `<span class="b bad">${esc(d.error)}</span>`;
  // Without an entry the expiry is not known; that is no reason to call it valid.
  if (typeof d.days !== 'number') return '<span class="b">unbekannt</span>';
  if (d.days < 0) return '<span class="b bad">abgelaufen</span>';
  if (d.days < 14) return '<span class="b warn">läuft bald ab</span>';
  return '<span class="b ok">gültig</span>';
}

function certButtons(d, byName, names) {
  const wp = wildcardParentOf(d, byName, names);
  const n = esc(d.name);
  const out = [];
  if (!d.ssl) {
    if (wp) out.push(`<button type="button" class="sm" data-parent="${n}">${esc('Wildcard von ' + wp + ' nutzen')}</button>`);
    else out.push(`<button type="button" class="sm pri" data-sslon="${n}">SSL aktivieren</button>`);
  }
  if (d.ssl && !d.cert_name) out.push(`<button type="button" class="sm" data-renew="${n}">Jetzt erneuern</button>`);
  if (d.ssl && !d.cert_name && wp) out.push(`<button type="button" class="sm" data-parent="${n}">Wildcard nutzen</button>`);
  if (!d.wildcard && !d.cert_name && !parentOf(d.name, names)) out.push(`<button type="button" class="sm" data-wild="${n}">Wildcard</button>`);
  return out.join(' ');
}

async function viewSSL() {
  const main = shell('ssl',
    pageHead('SSL/TLS-Zertifikate', "Kostenlose Zertifikate von Let's Encrypt – werden automatisch verlängert") +
      '<div class="stack"><div class="card" data-certs><div class="pad empty">Lade …</div></div><div data-prov></div></div>');
  const box = $('[data-certs]', main);
  const provBox = $('[data-prov]', main);
  let dnsapi = { names: {}, set: {}, domains: {} };
  let items = [];
  const load = async () => {
    const [list, prov] = await Promise.allSettled([api('GET', '/api/ssl'), api('GET', '/api/dnsapi')]);
    if (!box.isConnected) return;
    if (prov.status === 'fulfilled' && prov.value) {
      dnsapi = { names: prov.value.names || {}, set: prov.value.set || {}, domains: prov.value.domains || {} };
    }
    if (list.status === 'rejected') {
      box.innerHTML = `<div class="pad">${errNote(list.reason.message)}</div>`;
    } else {
      items = Array.isArray(list.value.domains) ? list.value.domains : [];
      const names = items.map((d) => d.name);
      const byName = {};
      items.forEach((d) => (byName[d.name] = d));
      dataTable(box, {
        id: 'ssl',
        sort: 'name',
        items,
        text: (d) => d.name,
        empty: 'Noch keine Domains.',
        cols: [
          {
            label: 'Domain',
            key: 'name',
            sort: (d) => domainSortKey(d.name, names),
            html: (d) => `<a href="#/domain/${encodeURIComponent(d.name)}"><b>${esc(d.name)}</b></a>${subTag(d.name, names)}` +
              (d.www ? `<div class="muted small">+ www.${esc(d.name)}</div>` : ''),
          },
          {
            label: 'Zertifikat',
            key: 'ssl',
            sort: (d) => (d.ssl ? 0 : 1),
            html: (d) => {
              const kind = !d.ssl ? '' : d.wildcard ? 'Wildcard *.' + d.name : d.cert_name ? 'über *.' + d.cert_name : "Let's Encrypt";
              return certBadge(d) + (d.wildcard ? ' <span class="tag">Wildcard</span>' : '') + (kind ? `<div class="muted small">${esc(kind)}</div>` : '');
            },
          },
          {
            label: 'Gültig bis',
            key: 'days',
            sort: (d) => (!d.ssl ? 99999 : typeof d.days === 'number' ? d.days : 9999),
            html: (d) => (d.ssl && d.expires && !isZeroTime(d.expires)
              ? `${esc(fmtDay(d.expires))}${typeof d.days === 'number' ? `<div class="muted small">noch ${esc(d.days)} Tage</div>` : ''}`
              : '–'),
          },
          {
            label: 'HTTPS-Weiterleitung',
            html: (d) => (d.ssl ? esc(onLabel(d.https_redirect)) + (d.hsts ? ' <span class="tag">HSTS</span>' : '') : '–'),
          },
          { label: 'Aktionen', cls: 'r nowrap', html: (d) => certButtons(d, byName, names) },
        ],
      });
    }
    provBox.innerHTML = providerCard(dnsapi);
  };
  box.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    if (b.dataset.sslon) return sslDialog(b.dataset.sslon, load);
    if (b.dataset.wild) return wildcardDialog(b.dataset.wild, dnsapi, load);
    if (b.dataset.renew) return renewCert(b.dataset.renew, load);
    if (b.dataset.parent) {
      const name = b.dataset.parent;
      b.disabled = true;
      try {
        const r = await api('POST', '/api/domains/' + encodeURIComponent(name) + '/ssl/parent', {});
        toast(name + ' nutzt jetzt *.' + r.cert);
      } catch (e) {
        toast(e.message, true);
        b.disabled = false;
        return;
      }
      load();
    }
  });
  provBox.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button[data-prov]');
    if (!b) return;
    const id = b.dataset.prov;
    const label = dnsapi.names[id] || id;
    if (!b.hasAttribute('data-remove')) return dnsAPIDialog(id, label, load);
    const ok = await confirmBox('API-Schlüssel entfernen?', '<p>Wildcard-Zertifikate über diesen Anbieter können dann nicht mehr verlängert werden.</p>', 'Entfernen', true);
    if (!ok) return;
    try {
      await api('POST', '/api/dnsapi', { provider: id, key: '' });
      toast('Entfernt');
    } catch (e) {
      toast(e.message, true);
    }
    load();
  });
  await load();
}

function providerCard(p) {
  const ids = Object.keys(p.names || {});
  const rows = ids
    .map((id) => {
      const set = p.set && p.set[id];
      return '<div class="prow">' +
        `<b>${esc(p.names[id])}</b>` +
        (set ? `<span class="b ok">eingerichtet</span> <span class="mono small">${esc(set)}</span>` : '<span class="b">nicht eingerichtet</span>') +
        '<span class="grow"></span>' +
        `<button type="button" class="sm" data-prov="${esc(id)}">${set ? 'Schlüssel ändern' : 'Einrichten'}</button>` +
        (set ? `<button type="button" class="sm danger" data-prov="${esc(id)}" data-remove>Entfernen</button>` : '') +
        '</div>';
    })
    .join('');
  return '<div class="card pad stack"><div><h2>DNS-Anbieter für Wildcard-Zertifikate</h2>' +
    '<p class="muted small">Ein Wildcard-Zertifikat (*.domain) deckt alle Subdomains ab. Let\'s Encrypt prüft es über einen DNS-Eintrag, ' +
    'den das Panel über die Schnittstelle des Anbieters setzt – auch bei jeder Verlängerung.</p></div>' +
    (rows ? `<div class="provs">${rows}</div>` : '<div class="empty small">Keine DNS-Anbieter verfügbar.</div>') + '</div>';
}

async function renewCert(name, reload) {
  const ok = await confirmBox('Zertifikat jetzt erneuern?',
    "<p>Es wird sofort ein neues Zertifikat von Let's Encrypt geholt. Normalerweise passiert das automatisch 30 Tage vor Ablauf.</p>" +
      "<p class=\"small muted\">Let's Encrypt erlaubt höchstens 5 neue Zertifikate für dieselben Namen pro Woche.</p>",
    'Jetzt erneuern');
  if (!ok) return;
  try {
    const r = await api('POST', '/api/domains/' + encodeURIComponent(name) + '/ssl/renew', {});
    jobModal(r.job, 'SSL-Zertifikat erneuern: ' + name, () => setTimeout(reload, 800));
  } catch (e) {
    toast(e.message, true);
  }
}

function wildcardDialog(name, p, reload) {
  p = p || {};
  const ids = Object.keys(p.set || {});
  const pick = (p.domains || {})[name];
  const opts = ids.map((id) => `<option value="${esc(id)}"${id === pick ? ' selected' : ''}>${esc((p.names || {})[id] || id)}</option>`).join('');
  openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>${esc('Wildcard-Zertifikat für *.' + name)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      `<div class="mb"><p>Deckt <b>${esc(name)}</b> und alle Subdomains (<span class="mono">${esc('*.' + name)}</span>) ab. ` +
      'Let\'s Encrypt prüft das über einen DNS-Eintrag, den das Panel beim DNS-Anbieter setzt.</p>' +
      (ids.length
        ? `<label class="field"><span>DNS-Anbieter</span><select name="provider">${opts}</select></label>`
        : '<div class="note">Zuerst unten einen DNS-Anbieter mit API-Schlüssel einrichten.</div>') +
      '<label class="field"><span>E-Mail für Let\'s Encrypt</span><input type="email" name="email" placeholder="leer = wie bisher" autocomplete="email"></label>' +
      '<div class="err" data-err role="alert"></div></div>' +
      `<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri"${ids.length ? '' : ' disabled'}>Wildcard anfordern</button></div></form>`,
    (dlg) => {
      const f = $('[data-f]', dlg);
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        const err = $('[data-err]', f);
        err.textContent = '';
        btn.disabled = true;
        let r;
        try {
          r = await api('POST', '/api/domains/' + encodeURIComponent(name) + '/ssl/wildcard', {
            provider: f.elements.provider ? f.elements.provider.value : '',
            email: f.elements.email.value.trim(),
          });
        } catch (e) {
          err.textContent = e.message;
          btn.disabled = false;
          return;
        }
        jobModal(r.job, 'Wildcard-Zertifikat für *.' + name, () => setTimeout(reload, 1500));
      });
    },
  );
}

function dnsAPIDialog(id, label, reload) {
  openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>${esc(label + ' einrichten')}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb"><label class="field"><span>API-Schlüssel</span><input name="key" class="mono" required autocomplete="off" spellcheck="false"></label>' +
      '<p class="hint">Der Schlüssel bleibt auf diesem Server; angezeigt werden danach nur seine ersten und letzten vier Zeichen.</p>' +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">Speichern</button></div></form>',
    (dlg) => {
      const f = $('[data-f]', dlg);
      f.elements.key.focus();
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        const err = $('[data-err]', f);
        err.textContent = '';
        btn.disabled = true;
        let r;
        try {
          r = await api('POST', '/api/dnsapi', { provider: id, key: f.elements.key.value.trim() });
        } catch (e) {
          err.textContent = e.message;
          btn.disabled = false;
          return;
        }
        closeModal();
        toast(label + ' eingerichtet – ' + (Array.isArray(r.zones) ? r.zones.length : 0) + ' Zone(n) gefunden');
        reload();
      });
    },
  );
}

/* ------------------------------------------------------------- dashboard */

function statLink(href, label, val, sub) {
  return `<a class="card stat link" href="${esc(href)}"><div class="lbl">${esc(label)}</div><div class="val">${val}</div><div class="sub">${sub}</div></a>`;
}

function hostStatCards(d) {
  const dom = d.domains || {};
  return statLink('#/domains', 'Websites', esc(fmtNum(dom.total)), esc(fmtNum(dom.ssl) + ' mit SSL')) +
    statLink('#/databases', 'Datenbanken', esc(fmtNum(d.databases)), 'MariaDB') +
    statLink('#/domains', 'Cronjobs', esc(fmtNum(d.crons || 0)), 'aktiv, auf allen Domains') +
    statLink('#/stats', 'Statistik', '→', 'Besucher, Traffic, Auslastung');
}

function sslStatusCard(d) {
  const certs = Array.isArray(d.certs) ? d.certs : [];
  if (!certs.length) return kpiCard('ok', 'SSL-Zertifikate', 'Keine', 'SSL lässt sich pro Domain per Klick aktivieren', '#/ssl');
  const bad = certs.filter((c) => c.error || c.days < 0);
  const soon = certs.filter((c) => !c.error && c.days >= 0 && c.days <= 13);
  const next = certs.filter((c) => !c.error).sort((a, b) => a.days - b.days)[0];
  const level = bad.length ? 'bad' : soon.length ? 'warn' : 'ok';
  const main = bad.length ? bad.length + ' fehlerhaft' : soon.length ? soon.length + ' läuft bald ab' : 'Alle ' + certs.length + ' gültig';
  let sub = '';
  if (bad.length) sub = bad.map((c) => c.domain).join(', ');
  else if (next) sub = 'Nächstes: ' + next.domain + ' in ' + next.days + (next.days === 1 ? ' Tag' : ' Tagen') + ' · Verlängerung automatisch';
  return kpiCard(level, 'SSL-Zertifikate', esc(main), esc(sub), '#/ssl');
}

const WEEKDAYS = ['sonntags', 'montags', 'dienstags', 'mittwochs', 'donnerstags', 'freitags', 'samstags'];

function backupSchedule(cfg) {
  cfg = cfg || {};
  const t = cfg.time || '03:30';
  if (cfg.schedule === 'hourly') return 'alle ' + (cfg.every || 1) + ' Std. ab ' + t;
  if (cfg.schedule === 'daily') return 'täglich um ' + t;
  if (cfg.schedule === 'weekly') return (WEEKDAYS[Number(cfg.weekday) || 0] || WEEKDAYS[0]) + ' um ' + t;
  return 'Automatik aus';
}

function backupStatusCard(d) {
  const b = d.backup || {};
  const last = b.last || null;
  const plan = backupSchedule(b.config);
  const auto = b.config && b.config.schedule && b.config.schedule !== 'off';
  if (!last || isZeroTime(last.started)) {
    return kpiCard('warn', 'Backups', 'Noch keine Sicherung', esc(auto ? 'Automatisch ' + plan : plan), '#/backups');
  }
  if (last.running) return kpiCard('ok', 'Backups', 'Läuft gerade', esc('gestartet ' + fmtAgo(last.started)), '#/backups');
  const failed = Array.isArray(last.failed) ? last.failed : [];
  if (failed.length) return kpiCard('bad', 'Backups', esc(failed.length + ' fehlgeschlagen'), esc(failed.join(', ')), '#/backups');
  const when = isZeroTime(last.finished) ? last.started : last.finished;
  return kpiCard(auto ? 'ok' : 'warn', 'Backups', esc('Gesichert ' + fmtAgo(when)), esc(auto ? 'Automatisch ' + plan : plan), '#/backups');
}

function hostStatusCards(d) {
  return sslStatusCard(d) + backupStatusCard(d);
}

function qaLink(href, ic, tool, name) {
  const label = tool + ' – ' + name;
  return `<a class="qa" href="${esc(href)}" title="${esc(label)}" aria-label="${esc(label)}">${icon(ic)}</a>`;
}

function hostDashMain(d) {
  const sites = Array.isArray(d.sites) ? d.sites : [];
  const head = '<div class="ch pad"><h2>Websites</h2><a href="#/domains">Alle verwalten →</a></div>';
  if (!sites.length) {
    return `<div class="card">${head}<div class="empty">Noch keine Websites. <a href="#/domains">Erste Domain anlegen →</a></div></div>`;
  }
  const rows = sites
    .map((s) => {
      const n = encodeURIComponent(s.name);
      return `<tr><td><a href="#/domain/${n}"><b>${esc(s.name)}</b></a><div class="muted small">${esc('PHP ' + (s.php || '–') + (s.forward ? ' · Weiterleitung' : ''))}</div></td>` +
        `<td>${s.ssl ? '<span class="b ok">SSL</span>' : '<span class="b">ohne SSL</span>'}</td>` +
        '<td class="r"><div class="qas">' +
        qaLink(fmHash(s.name, s.docroot || 'public'), 'files', 'Dateimanager', s.name) +
        qaLink('#/databases/' + n, 'databases', 'Datenbanken', s.name) +
        qaLink('#/sftp', 'sftp', 'FTP / SFTP', s.name) +
        qaLink('#/cron/' + n, 'cron', 'Cronjobs', s.name) +
        qaLink('#/domainstats/' + n, 'stats', 'Statistik', s.name) +
        qaLink('#/domain/' + n, 'settings', 'Einstellungen', s.name) +
        '</div></td></tr>';
    })
    .join('');
  return `<div class="card">${head}<div class="tw"><table class="sites"><tbody>${rows}</tbody></table></div></div>`;
}

/* ------------------------------------------------------- settings tiles */

function hostToolTiles(tile) {
  return tile('#/php', 'php', 'PHP', 'Versionen, php.ini') +
    tile('#/dbserver', 'databases', 'Datenbankserver', 'MariaDB') +
    tile('#/mail', 'mail', 'E-Mail', 'Postfächer, Webmail, Spam') +
    tile('#/ssl', 'ssl', 'SSL/TLS', 'Alle Zertifikate') +
    tile('#/redirects', 'redirects', 'Weiterleitungen', 'HTTPS, www, Seiten') +
    tile('#/backups', 'backup', 'Backups', 'Sichern, wiederherstellen') +
    tile('#/sftpsessions', 'sftp', 'FTP-Sitzungen', 'Wer ist verbunden') +
    tile('', 'shield', 'Fail2ban & 2FA', 'Angriffe sperren', true);
}

function hostToolTilesInfo(tile) {
  return tile('#/logs', 'logs', 'Logs', 'Zugriffe und Fehler');
}

/* ------------------------------------------ pages of the other areas */

// Pages of the file, database, mail, cron, statistics, PHP and backup areas
// are top-level functions of their own, found by name when routed.
const LATER_VIEWS = {
  files: ['viewFiles', 'Dateimanager'],
  sftp: ['viewSFTP', 'FTP / SFTP'],
  databases: ['viewDatabases', 'Datenbanken'],
  cron: ['viewCron', 'Cronjobs'],
  logs: ['viewLogs', 'Logs'],
  domainstats: ['viewDomainStats', 'Statistik'],
  php: ['viewPHP', 'PHP'],
  dbserver: ['viewDBServer', 'Datenbankserver'],
  backups: ['viewBackups', 'Backups'],
  mail: ['viewMail', 'E-Mail'],
};

function laterView(key) {
  const [fname, title] = LATER_VIEWS[key];
  return () => {
    const fn = globalThis[fname];
    if (typeof fn === 'function') return fn();
    shell(key, pageHead(title) + `<div class="card pad empty">${esc(NOT_BUILT)}</div>`);
  };
}

/* ---------------------------------------------------------- registration */

Panel.navProduct = [
  ['HOSTING'],
  ['domains', 'Websites & Domains'],
  ['files', 'Dateimanager'],
  ['sftp', 'FTP / SFTP'],
  ['databases', 'Datenbanken'],
  ['cron', 'Cronjobs'],
];
Panel.settingsPages = ['backups', 'ssl', 'redirects', 'logs', 'php', 'dbserver', 'mail', 'sftpsessions'];
Object.keys(LATER_VIEWS).forEach((k) => (Panel.views[k] = laterView(k)));
Object.assign(Panel.views, {
  domains: viewDomains,
  domain: viewDomain,
  redirects: viewRedirects,
  sftpsessions: viewSftpSessions,
  ssl: viewSSL,
});
Panel.statCard = hostStatCards;
Panel.statusCards = hostStatusCards;
Panel.dashMain = hostDashMain;
Panel.toolTiles = hostToolTiles;
Panel.toolTilesInfo = hostToolTilesInfo;
