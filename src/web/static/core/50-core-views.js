/* ------------------------------------------------------------- core views */

// Returns the news reply (null when it failed): the pop-up that follows a
// login or the start shows its items, so the news are asked for once.
async function loadMe() {
  const me = await api('GET', '/api/me');
  state.user = (me && me.user) || state.user;
  try {
    const n = await api('GET', '/api/news');
    state.newsUnread = (n && Number(n.unread)) || 0;
    return n || null;
  } catch (e) {
    state.newsUnread = 0;
    return null;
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

// systemd's words for a unit's start at boot, in the list's German.
const AUTOSTART_WORDS = {
  enabled: 'an',
  'enabled-runtime': 'an (bis zum Neustart)',
  disabled: 'aus',
  static: 'mit anderen Diensten',
  indirect: 'über andere Dienste',
  masked: 'gesperrt',
  'masked-runtime': 'gesperrt (bis zum Neustart)',
  generated: 'erzeugt',
  alias: 'Alias',
};

function svcRows(list) {
  return list
    .map((s) => {
      const running = s.active === 'active';
      const op = running ? 'restart' : 'start';
      return `<tr><td><a href="#/services/${encodeURIComponent(s.name)}"><b>${esc(s.name)}</b></a></td><td>${svcBadge(s.active)}</td>` +
        `<td class="muted">${esc(AUTOSTART_WORDS[s.enabled] || s.enabled || '–')}</td>` +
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
  // The browser's own text for too short a password is not German; the
  // check runs as the user types, before the browser's own on submitting.
  pw.addEventListener('input', (ev) => {
    const el = ev.target;
    if (el.name !== 'new' && el.name !== 'new2') return;
    el.setCustomValidity(el.value && el.value.length < 10 ? 'Mindestens 10 Zeichen' : '');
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
