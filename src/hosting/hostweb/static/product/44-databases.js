/* ------------------------------------------------------------- databases */

// #/databases lists every database, grouped by site; #/databases/<site>
// shows one site's databases in the frame of the domain picker. A database
// whose site is gone counts as one without a site.

// Buttons of a database row, in this order: [action key, label, extra class].
// Other areas add theirs here and their handler to DB_ACTIONS.
const DB_ROW_BUTTONS = [
  ['password', 'Passwort ändern', ''],
  ['delete', 'Löschen', 'danger'],
];

const DB_ACTIONS = {
  password: (db, reload) => dbPasswordDialog(db, reload),
  delete: (db, reload) => deleteDatabase(db, reload),
};

async function viewDatabases() {
  if (hashParts()[1]) {
    return domainTool('databases', 'Datenbanken', 'MariaDB-Datenbanken der Website', (d, area) => dbArea(area, d.name));
  }
  const main = shell('databases', pageHead('Datenbanken', 'MariaDB-Datenbanken und ihre Benutzer') +
    '<div data-dbarea><div class="card pad empty">Lade …</div></div>');
  await dbArea($('[data-dbarea]', main), '');
}

function pmaURL(status) {
  return 'https://' + location.hostname + ':' + (Number(status.port) || 8444) + '/';
}

// Draws the server's state and the databases of one site (or of all) into
// area, and draws it anew after every change.
async function dbArea(area, site) {
  const reload = () => dbArea(area, site);
  let r;
  try {
    r = await api('GET', '/api/databases');
  } catch (e) {
    if (area.isConnected) area.innerHTML = errNote(e.message);
    return;
  }
  if (!area.isConnected) return;
  const st = r.status || {};
  const dbs = Array.isArray(r.databases) ? r.databases : [];
  const domains = Array.isArray(r.domains) ? r.domains : [];
  const byName = {};
  dbs.forEach((db) => (byName[db.name] = db));
  let list = '';
  if (st.running) {
    const head = '<div class="ch"><span class="muted small">' +
      esc(site ? 'Datenbanken von ' + site : dbs.length + (dbs.length === 1 ? ' Datenbank' : ' Datenbanken')) + '</span>' +
      '<span class="grow"></span>' +
      (st.pma ? `<a class="btn sm" href="${esc(pmaURL(st))}" target="_blank" rel="noopener">phpMyAdmin öffnen ↗</a>` : '') +
      '<button type="button" class="pri sm" data-dbnew>+ Datenbank anlegen</button></div>';
    list = head + dbGroups(dbs, domains, site);
  } else if (dbs.some((db) => !site || db.domain === site)) {
    // The panel's records stay visible while the server is down.
    list = dbGroups(dbs, domains, site);
  }
  area.innerHTML = `<div class="stack">${dbServerCard(st)}${list}</div>`;
  area.dbState = { byName, domains, site, reload };
  bindDbArea(area);
}

// One click handler per area for as long as it lives; it reads what the
// last drawing left.
function bindDbArea(area) {
  if (area.dbBound) return;
  area.dbBound = true;
  area.addEventListener('click', (ev) => {
    const b = ev.target.closest('button');
    const s = area.dbState;
    if (!b || !s) return;
    if (b.hasAttribute('data-dbsetup')) return dbSetup(b, s.reload);
    if (b.hasAttribute('data-dbnew')) return dbCreateDialog(s.domains, s.site, s.reload);
    const db = s.byName[b.dataset.db];
    const act = DB_ACTIONS[b.dataset.dbact];
    if (db && act) act(db, s.reload);
  });
}

function dbServerCard(st) {
  const setup = (label) => `<button type="button" class="sm pri" data-dbsetup>${esc(label)}</button>`;
  if (!st.installed) {
    return statusCard('warn', 'Datenbank-Server', 'Nicht eingerichtet',
      'MariaDB und phpMyAdmin werden mit einem Klick installiert; phpMyAdmin ist danach über HTTPS auf Port ' + esc(st.port || 8444) + ' erreichbar.',
      setup('MariaDB & phpMyAdmin einrichten'));
  }
  if (!st.running) {
    return statusCard('bad', 'Datenbank-Server', 'MariaDB läuft nicht',
      'Solange der Server steht, lassen sich keine Datenbanken anlegen oder ändern.', setup('Erneut einrichten'));
  }
  const pma = st.pma
    ? esc('phpMyAdmin ' + st.pma_version) + (st.pma_latest ? ` · <span class="b warn">${esc(st.pma_latest + ' verfügbar')}</span>` : '')
    : 'phpMyAdmin ist nicht installiert';
  const action = st.pma_latest
    ? setup('phpMyAdmin auf ' + st.pma_latest + ' aktualisieren')
    : !st.pma ? setup('phpMyAdmin einrichten') : '';
  return statusCard('ok', 'Datenbank-Server', esc(st.version ? 'MariaDB ' + st.version : 'MariaDB läuft'), pma, action);
}

// One card per site that has databases, in the order of the sites, then
// the databases without a (still existing) site.
function dbGroups(dbs, domains, site) {
  if (site) {
    const own = dbs.filter((db) => db.domain === site);
    return dbCard('', own, 'Noch keine Datenbank für ' + site + '.');
  }
  if (!dbs.length) return '<div class="card pad empty">Noch keine Datenbanken. Lege oben die erste an.</div>';
  const known = new Set(domains);
  let out = '';
  for (const name of domains) {
    const own = dbs.filter((db) => db.domain === name);
    if (own.length) out += dbCard(name, own, '');
  }
  const loose = dbs.filter((db) => !db.domain || !known.has(db.domain));
  if (loose.length) out += dbCard('', loose, '', 'Ohne Domain');
  return out;
}

function dbCard(site, dbs, empty, title) {
  const head = site
    ? `<div class="ch pad"><h2><a href="#/domain/${encodeURIComponent(site)}">${esc(site)}</a></h2></div>`
    : title ? `<div class="ch pad"><h2>${esc(title)}</h2></div>` : '';
  if (!dbs.length) return `<div class="card">${head}<div class="empty">${esc(empty)}</div></div>`;
  const rows = dbs
    .map((db) => {
      const buttons = DB_ROW_BUTTONS
        .map(([key, label, cls]) => `<button type="button" class="sm${cls ? ' ' + cls : ''}" data-dbact="${esc(key)}" data-db="${esc(db.name)}">${esc(label)}</button>`)
        .join(' ');
      return `<tr data-dbrow="${esc(db.name)}"><td class="mono name">${escName(db.name)}</td><td class="mono name">${escName(db.user)}</td>` +
        `<td class="r nowrap">${esc(fmtBytes(db.size))}</td><td class="nowrap">${esc(fmtDay(db.created))}</td>` +
        `<td class="r nowrap">${buttons}</td></tr>`;
    })
    .join('');
  return `<div class="card dbgroup">${head}<div class="tw"><table><thead><tr><th>Datenbank</th><th>Benutzer</th>` +
    '<th class="r">Größe</th><th>Angelegt</th><th class="r">Aktionen</th></tr></thead>' +
    `<tbody>${rows}</tbody></table></div></div>`;
}

async function dbSetup(btn, reload) {
  btn.disabled = true;
  let r;
  try {
    r = await api('POST', '/api/databases/setup', {});
  } catch (e) {
    toast(e.message, true);
    btn.disabled = false;
    return;
  }
  jobModal(r.job, 'MariaDB und phpMyAdmin einrichten', () => setTimeout(reload, 800));
}

function dbCreateDialog(domains, site, reload) {
  const opts = ['<option value="">Ohne Domain</option>']
    .concat(domains.map((n) => `<option value="${esc(n)}"${n === site ? ' selected' : ''}>${esc(n)}</option>`))
    .join('');
  formDialog({
    title: 'Datenbank anlegen',
    stacked: true,
    fields:
      '<label class="field"><span>Name der Datenbank</span><input name="name" class="mono" required autocomplete="off" spellcheck="false" placeholder="shop_db">' +
      '<span class="hint">2–48 Zeichen: Kleinbuchstaben, Ziffern und _, beginnt mit einem Buchstaben</span></label>' +
      '<label class="field"><span>Benutzer</span><input name="user" class="mono" autocomplete="off" spellcheck="false" placeholder="leer = wie die Datenbank"></label>' +
      '<label class="field"><span>Passwort</span><input name="password" type="password" autocomplete="new-password" placeholder="leer = wird erzeugt">' +
      '<span class="hint">10–128 Zeichen; es wird nicht gespeichert und nur nach dem Anlegen einmal angezeigt.</span></label>' +
      `<label class="field"><span>Website</span><select name="domain">${opts}</select></label>`,
    okLabel: 'Anlegen',
    ready: (f) => f.elements.name.focus(),
    send: (f) => api('POST', '/api/databases', {
      name: f.elements.name.value.trim(),
      user: f.elements.user.value.trim(),
      password: f.elements.password.value,
      domain: f.elements.domain.value,
    }),
    done: (r) => {
      dbAccessDialog('Datenbank angelegt', [['Host', r.host], ['Datenbank', r.name], ['Benutzer', r.user]], r.password);
      reload();
    },
  });
}

function dbPasswordDialog(db, reload) {
  formDialog({
    title: 'Passwort ändern: ' + db.user,
    stacked: true,
    fields:
      `<p>Neues Passwort für den Benutzer <span class="mono">${esc(db.user)}</span> der Datenbank <span class="mono">${esc(db.name)}</span>. ` +
      'Programme, die sich mit dem alten Passwort anmelden, brauchen danach das neue.</p>' +
      '<label class="field"><span>Neues Passwort</span><input name="password" type="password" autocomplete="new-password" placeholder="leer = wird erzeugt">' +
      '<span class="hint">10–128 Zeichen</span></label>',
    okLabel: 'Passwort setzen',
    ready: (f) => f.elements.password.focus(),
    send: (f) => api('POST', '/api/databases/' + encodeURIComponent(db.name) + '/password', { password: f.elements.password.value }),
    done: (r) => {
      dbAccessDialog('Passwort geändert', [['Datenbank', db.name], ['Benutzer', r.user]], r.password);
      reload();
    },
  });
}

// The access data after a creation or a new password: the only time the
// password is shown.
function dbAccessDialog(title, rows, password) {
  openModal(
    `<div class="mh"><h2>${esc(title)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb"><div class="kvs">' +
      rows.map(([k, v]) => `<div class="kv"><span>${esc(k)}</span><span class="mono">${esc(v)}</span></div>`).join('') +
      `<div class="kv"><span>Passwort</span><span class="mono secret" data-pw>${esc(password)}</span></div></div>` +
      '<div class="note">Das Passwort wird nur jetzt angezeigt – bitte gleich notieren.</div></div>' +
      '<div class="mf"><button type="button" data-copy>Passwort kopieren</button><button type="button" class="pri" data-close>Fertig</button></div>',
    (dlg) => {
      $('[data-copy]', dlg).addEventListener('click', async () => {
        try {
          await navigator.clipboard.writeText(password);
          toast('Passwort kopiert');
        } catch (e) {
          toast('Kopieren nicht möglich – bitte markieren und kopieren', true);
        }
      });
    },
  );
}

async function deleteDatabase(db, reload) {
  const ok = await confirmBox('Datenbank löschen',
    `<p>Die Datenbank <b>${esc(db.name)}</b> und ihr Benutzer <span class="mono">${esc(db.user)}</span> werden gelöscht.</p>` +
      '<p class="muted small">Vorher legt das Panel eine Sicherung an (Ordner db-archive im Datenverzeichnis); ohne vollständige Sicherung wird nichts gelöscht.</p>',
    'Endgültig löschen', true);
  if (!ok) return;
  try {
    const r = await api('DELETE', '/api/databases/' + encodeURIComponent(db.name));
    toast(db.name + ' gelöscht – Sicherung: ' + r.archive);
  } catch (e) {
    toast(e.message, true);
  }
  reload();
}
