/* ---------------------------------------------------- database server page */

async function viewDBServer() {
  const main = shell('dbserver',
    pageHead('Datenbankserver', 'MariaDB – Einstellungen für den ganzen Server') +
      '<div class="stack" data-db><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-db]', main);
  const load = async () => {
    let r;
    try {
      r = await api('GET', '/api/dbserver');
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="card pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!box.isConnected) return;
    drawDBServer(box, r || {}, () => box.isConnected && load());
  };
  await load();
}

function dbLiveCards(live) {
  if (!live || !Object.keys(live).length) {
    return '<div class="note">MariaDB antwortet gerade nicht – unten stehen die Werte der Konfigurationsdatei.</div>';
  }
  const num = (k) => (live[k] === undefined || live[k] === '' ? '–' : Number(live[k]).toLocaleString('de-DE'));
  const card = (label, val, sub) =>
    `<div class="card stat" data-live><div class="lbl">${esc(label)}</div><div class="val">${esc(val)}</div><div class="sub">${esc(sub || '')}</div></div>`;
  return '<div class="kpis dblive">' +
    card('Version', String(live.version || '–').split('-')[0], 'MariaDB') +
    card('Laufzeit', live.Uptime ? fmtUptime(live.Uptime) : '–', 'seit dem letzten Start') +
    card('Verbindungen', num('Threads_connected'), 'höchstens ' + num('Max_used_connections') + ' von ' + num('max_connections') + ' genutzt') +
    card('Abfragen', num('Questions'), num('Slow_queries') + ' langsame') +
    card('InnoDB Buffer Pool', live.innodb_buffer_pool_size ? fmtBytes(live.innodb_buffer_pool_size) : '–', 'Arbeitsspeicher für Tabellen und Indizes') +
    '</div>';
}

function drawDBServer(box, r, reload) {
  const settings = Array.isArray(r.settings) ? r.settings : [];
  box.innerHTML = dbLiveCards(r.live) +
    '<form class="card pad stack" data-form novalidate><div><h2>Einstellungen</h2>' +
    `<p class="muted small">Leere Felder nutzen den Standard von MariaDB. Gespeichert in <span class="mono">${esc(r.file || '')}</span>; ` +
    'MariaDB wird dafür neu gestartet – startet es mit den neuen Werten nicht, bleiben die alten aktiv.</p></div>' +
    `<div class="form ini">${serverSettingFields(settings, r.values, true)}</div>` +
    `<label class="field"><span>Eigene Einstellungen</span><textarea name="extra" class="mono" rows="4" spellcheck="false" placeholder="name = wert">${esc(r.extra || '')}</textarea>` +
    '<span class="hint">Eine Einstellung pro Zeile im Format <span class="mono">name = wert</span>, sie gelten im Abschnitt <span class="mono">[mysqld]</span>; Kommentare beginnen mit <span class="mono">#</span></span></label>' +
    '<div class="err" data-err role="alert"></div>' +
    '<div class="actions"><button type="submit" class="pri">Speichern &amp; neu starten</button></div></form>';
  const form = $('[data-form]', box);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const btn = $('button[type=submit]', form);
    const err = $('[data-err]', form);
    formError(err, '');
    const body = { values: serverSettingValues(form), extra: form.elements.extra.value };
    if (body.values['bind-address'] === '0.0.0.0') {
      const ok = await confirmBox('MariaDB von außen erreichbar machen?',
        '<p>Mit 0.0.0.0 nimmt MariaDB Verbindungen aus dem Netz an. Nur sinnvoll, wenn die Firewall den Port 3306 auf bekannte Adressen beschränkt.</p>',
        'Trotzdem speichern', true);
      if (!ok) return;
    }
    btn.disabled = true;
    let started;
    try {
      started = await api('POST', '/api/dbserver', body);
    } catch (e) {
      formError(err, e.message, serverSettingErrorField(form, settings, e.message));
      toastUnlessRefused(e, 'Nicht gespeichert – siehe Fehlermeldung');
      btn.disabled = false;
      return;
    }
    jobThenReload(started.job, 'Datenbankserver-Einstellungen', 1500, reload);
  });
}
