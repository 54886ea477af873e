/* ------------------------------------------------------------ backups page */

// #/backups: every site's archives, the last run over all sites, the
// schedule and the second storage place; #/backups/<domain>: one site.
function viewBackups() {
  const name = decodeURIComponent(hashParts()[1] || '');
  if (name) return viewSiteBackups(name);
  return viewBackupOverview();
}

async function viewBackupOverview() {
  const main = shell('backups',
    pageHead('Backups', 'Sicherungen aller Websites: Dateien und Datenbanken', '<button type="button" data-bkcfg>Einstellungen</button>' +
      '<button type="button" class="pri" data-bkrun>Jetzt alle sichern</button>') +
      '<div class="stack" data-bk><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-bk]', main);
  let data = null;
  let timer = null;
  const later = (ms) => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      if (box.isConnected) load();
    }, ms);
  };
  const load = async () => {
    try {
      data = await api('GET', '/api/backups');
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="card pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!box.isConnected) return;
    drawBackupOverview(box, data || {});
    if (data && data.last && data.last.running) later(4000);
  };
  $('[data-bkcfg]', main).addEventListener('click', () => backupConfigDialog((data && data.config) || {}, load));
  $('[data-bkrun]', main).addEventListener('click', async (ev) => {
    const btn = ev.currentTarget;
    btn.disabled = true;
    try {
      await api('POST', '/api/backups/run');
      toast('Sicherung aller Domains gestartet');
      later(800);
    } catch (e) {
      toast(e.message, true);
    }
    btn.disabled = false;
  });
  await load();
}

function backupRunText(last) {
  if (!last || String(last.started || '').startsWith('0001')) return { level: 'warn', main: 'Noch keine Sicherung', sub: 'Es gab noch keinen Lauf über alle Domains.' };
  const kind = last.kind === 'automatisch' ? 'automatisch' : 'von Hand';
  const failed = Array.isArray(last.failed) ? last.failed : [];
  const hints = Array.isArray(last.left_out) ? last.left_out : [];
  const counts = (done) => `${last.ok || 0} ${done}` + (hints.length ? `, davon ${hints.length} mit Hinweisen` : '') + (failed.length ? `, ${failed.length} fehlgeschlagen` : '');
  if (last.running) {
    return { level: 'info', main: 'Läuft gerade', sub: `gestartet ${fmtAgo(last.started)} (${kind}) · ` + counts('erledigt') };
  }
  const sub = `${fmtDate(last.finished)} (${kind}) · ` + counts('erfolgreich');
  if (failed.length) return { level: 'bad', main: failed.length + ' fehlgeschlagen', sub };
  if (hints.length) return { level: 'warn', main: 'Gesichert, ' + (hints.length === 1 ? '1 Domain' : hints.length + ' Domains') + ' unvollständig', sub };
  return { level: 'ok', main: 'Gesichert ' + fmtAgo(last.finished), sub };
}

function drawBackupOverview(box, d) {
  const cfg = d.config || {};
  const run = backupRunText(d.last);
  const failed = d.last && Array.isArray(d.last.failed) ? d.last.failed : [];
  const hints = d.last && Array.isArray(d.last.left_out) ? d.last.left_out : [];
  const usage = d.usage;
  const auto = cfg.schedule && cfg.schedule !== 'off';
  const target = cfg.target && cfg.target.type === 'sftp' ? `SFTP ${cfg.target.user}@${cfg.target.host}` : 'nur lokal';
  box.innerHTML = '<div class="kpis">' +
    `<div class="card stat" data-bklast><div class="lbl">Letzter Lauf</div><div class="val"><span class="b ${esc(run.level)}">${esc(run.main)}</span></div><div class="sub">${esc(run.sub)}</div></div>` +
    `<div class="card stat"><div class="lbl">Zeitplan</div><div class="val">${esc(auto ? backupSchedule(cfg) : 'Automatik aus')}</div><div class="sub">${esc('behalten: ' + (cfg.keep || 7) + ' neueste' + backupKeepExtra(cfg))}</div></div>` +
    `<div class="card stat"><div class="lbl">Speicher</div><div class="val">${esc(usage ? fmtBytes(usage.bytes) : '–')}</div><div class="sub mono">${esc(usage ? usage.dir : 'Agent antwortet nicht')}</div></div>` +
    `<div class="card stat"><div class="lbl">Zweiter Speicherort</div><div class="val">${esc(target)}</div><div class="sub">${esc(cfg.target && cfg.target.type === 'sftp' ? (cfg.target.path || 'Login-Ordner') : 'Archive liegen auf diesem Server')}</div></div>` +
    '</div>' +
    (failed.length ? `<div class="note bad" data-bkfailed><b>Fehlgeschlagen:</b><ul>${failed.map((f) => `<li>${esc(f)}</li>`).join('')}</ul></div>` : '') +
    (hints.length ? `<div class="note" data-bkleftout><b>Gesichert, aber nicht vollständig:</b><ul>${hints.map((f) => `<li>${esc(f)}</li>`).join('')}</ul></div>` : '') +
    '<section class="card"><div class="ch pad"><div><h2>Domains</h2><div class="muted small">Automatisch gesichert werden die Domains, deren Schalter eingeschaltet ist</div></div></div><div data-bklist></div></section>';
  const rows = Array.isArray(d.domains) ? d.domains : [];
  dataTable($('[data-bklist]', box), {
    id: 'backups',
    items: rows,
    text: (r) => r.name,
    empty: 'Noch keine Domain – Sicherungen gibt es, sobald eine Website angelegt ist.',
    cols: [
      { label: 'Domain', key: 'name', html: (r) => `<a href="#/backups/${encodeURIComponent(r.name)}"><b>${esc(r.name)}</b></a>` },
      { label: 'Automatisch', key: 'auto', html: (r) => `<label class="check"><input type="checkbox" data-auto="${esc(r.name)}"${r.auto ? ' checked' : ''} aria-label="${esc('Automatisch sichern: ' + r.name)}"></label>` },
      { label: 'Archive', key: 'count', cls: 'r', html: (r) => esc(fmtNum(r.count || 0)) },
      { label: 'Größe', key: 'size', cls: 'r', html: (r) => esc(fmtBytes(r.size || 0)) },
      { label: 'Letzte Sicherung', key: 'last', sort: (r) => r.last || '', html: (r) => (r.last ? esc(fmtDate(r.last)) + backupLeftOutBadge(r.last_left_out) + backupRemoteBadge(r.last_remote) : '<span class="muted">keine</span>') },
      { label: '', cls: 'r', html: (r) => `<a class="btn sm" href="#/backups/${encodeURIComponent(r.name)}">Öffnen ›</a>` },
    ],
  });
  box.onchange = (ev) => {
    const cb = ev.target.closest('[data-auto]');
    if (cb) backupAutoSwitch(cb, cb.dataset.auto);
  };
}

function backupKeepExtra(cfg) {
  const parts = [];
  if (cfg.days) parts.push(plural(cfg.days, 'Tag', 'Tage'));
  if (cfg.weeks) parts.push(plural(cfg.weeks, 'Woche', 'Wochen'));
  if (cfg.months) parts.push(plural(cfg.months, 'Monat', 'Monate'));
  return parts.length ? ', je eines für ' + parts.join(', ') : '';
}

// An archive that lacks entries of the site folder (the site page names them).
function backupLeftOutBadge(count) {
  if (!count) return '';
  return ` <span class="b warn">${esc('unvollständig: ' + plural(count, 'Eintrag', 'Einträge') + (count === 1 ? ' fehlt' : ' fehlen'))}</span>`;
}

function backupRemoteBadge(remote) {
  if (!remote) return '';
  if (remote === 'ok') return ' <span class="b ok">Ziel ✓</span>';
  return ` <span class="b bad" title="${esc(remote)}">Ziel fehlgeschlagen</span>`;
}

async function backupAutoSwitch(cb, name) {
  const on = cb.checked;
  cb.disabled = true;
  try {
    await api('POST', '/api/domains/' + encodeURIComponent(name) + '/backups/auto', { on });
    toast(on ? name + ' wird automatisch gesichert' : name + ' wird nicht mehr automatisch gesichert');
  } catch (e) {
    cb.checked = !on;
    toast(e.message, true);
  }
  cb.disabled = false;
}

const BACKUP_EVERY = [1, 2, 3, 4, 6, 8, 12];
const BACKUP_DAYS = ['Sonntag', 'Montag', 'Dienstag', 'Mittwoch', 'Donnerstag', 'Freitag', 'Samstag'];

function backupConfigDialog(cfg, reload) {
  const t = cfg.target || {};
  const sftp = t.type === 'sftp';
  const opt = (v, label, cur) => `<option value="${esc(v)}"${String(v) === String(cur) ? ' selected' : ''}>${esc(label)}</option>`;
  const num = (name, label, val, min, max, hint) =>
    `<label class="field"><span>${esc(label)}</span><input name="${name}" type="number" min="${min}" max="${max}" value="${esc(val)}">` +
    (hint ? `<span class="hint">${esc(hint)}</span>` : '') + '</label>';
  openModal(
    '<form class="mform" data-f novalidate><div class="mh"><h2>Backup-Einstellungen</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>' +
      '<div class="mb stack">' +
      '<div class="form">' +
      `<label class="field"><span>Zeitplan</span><select name="schedule">${opt('off', 'Aus', cfg.schedule)}${opt('hourly', 'Stündlich', cfg.schedule)}${opt('daily', 'Täglich', cfg.schedule)}${opt('weekly', 'Wöchentlich', cfg.schedule)}</select></label>` +
      `<label class="field" data-when="hourly"><span>Alle</span><select name="every">${BACKUP_EVERY.map((h) => opt(h, h + (h === 1 ? ' Stunde' : ' Stunden'), cfg.every || 1)).join('')}</select></label>` +
      `<label class="field" data-when="weekly"><span>Wochentag</span><select name="weekday">${BACKUP_DAYS.map((n, i) => opt(i, n, cfg.weekday || 0)).join('')}</select></label>` +
      `<label class="field"><span data-timelbl>Uhrzeit</span><input name="time" type="time" value="${esc(cfg.time || '03:30')}"></label>` +
      '</div><h3>Aufbewahren</h3><div class="form">' +
      num('keep', 'Neueste Archive', cfg.keep || 7, 1, 365, 'bleiben immer') +
      num('days', 'Tage', cfg.days || 0, 0, 365, 'je Tag das neueste') +
      num('weeks', 'Wochen', cfg.weeks || 0, 0, 104, 'je Woche das neueste') +
      num('months', 'Monate', cfg.months || 0, 0, 120, 'je Monat das neueste') +
      '</div><h3>Umfang</h3>' +
      `<label class="check"><input type="checkbox" name="files"${cfg.no_files ? '' : ' checked'}><span>Dateien der Websites</span></label>` +
      `<label class="check"><input type="checkbox" name="dbs"${cfg.no_dbs ? '' : ' checked'}><span>Datenbanken</span></label>` +
      `<label class="check"><input type="checkbox" name="logs"${cfg.logs ? ' checked' : ''}><span>Log-Dateien (Ordner <span class="mono">logs</span>)</span></label>` +
      '<h3>Zweiter Speicherort</h3>' +
      `<label class="check"><input type="checkbox" name="sftp"${sftp ? ' checked' : ''}><span>Jede Sicherung zusätzlich per SFTP kopieren</span></label>` +
      '<div class="stack" data-sftp><div class="form">' +
      `<label class="field"><span>Server</span><input name="host" class="mono" autocomplete="off" spellcheck="false" value="${esc(t.host || '')}" placeholder="backup.example.com"></label>` +
      `<label class="field"><span>Port</span><input name="port" type="number" min="1" max="65535" value="${esc(t.port || '')}" placeholder="22"></label>` +
      `<label class="field"><span>Benutzer</span><input name="user" class="mono" autocomplete="off" spellcheck="false" value="${esc(t.user || '')}"></label>` +
      `<label class="field"><span>Ordner</span><input name="path" class="mono" autocomplete="off" spellcheck="false" value="${esc(t.path || '')}" placeholder="leer = Login-Ordner"></label>` +
      num('tkeep', 'Kopien je Domain', t.keep || '', 0, 10000, 'leer = wie lokal') +
      '</div><label class="field"><span>Öffentlicher Schlüssel (beim Ziel hinterlegen)</span><textarea class="mono" rows="2" readonly data-key>Lade …</textarea></label>' +
      '<div class="actions"><button type="button" class="sm" data-test>Verbindung testen</button><span class="small" data-testres></span></div></div>' +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">Speichern</button></div></form>',
    (dlg) => {
      const f = $('[data-f]', dlg);
      const el = f.elements;
      let keyShown = false;
      const sync = () => {
        const s = el.schedule.value;
        f.querySelectorAll('[data-when]').forEach((x) => (x.hidden = x.dataset.when !== s));
        $('[data-timelbl]', f).textContent = s === 'hourly' ? 'Ab Uhrzeit' : 'Uhrzeit';
        $('[data-sftp]', f).hidden = !el.sftp.checked;
        if (el.sftp.checked && !keyShown) {
          keyShown = true;
          api('GET', '/api/backups/key')
            .then((r) => ($('[data-key]', f).value = (r && r.public_key) || ''))
            .catch((e) => ($('[data-key]', f).value = e.message));
        }
      };
      const target = () =>
        el.sftp.checked
          ? { type: 'sftp', host: el.host.value.trim(), port: Number(el.port.value) || 22, user: el.user.value.trim(), path: el.path.value.trim(), keep: Number(el.tkeep.value) || 0 }
          : { type: '' };
      el.schedule.addEventListener('change', sync);
      el.sftp.addEventListener('change', sync);
      sync();
      $('[data-test]', f).addEventListener('click', async (ev) => {
        const btn = ev.currentTarget;
        const out = $('[data-testres]', f);
        btn.disabled = true;
        out.className = 'small';
        out.textContent = 'Teste …';
        try {
          const r = await api('POST', '/api/backups/test', target());
          out.className = 'small ok';
          out.textContent = (r && r.result) || '';
        } catch (e) {
          out.className = 'small bad';
          out.textContent = e.message;
        }
        btn.disabled = false;
      });
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        const err = $('[data-err]', f);
        formError(err, '');
        const body = {
          schedule: el.schedule.value,
          every: el.schedule.value === 'hourly' ? Number(el.every.value) : 0,
          time: el.time.value,
          weekday: Number(el.weekday.value),
          keep: Number(el.keep.value),
          days: Number(el.days.value) || 0,
          weeks: Number(el.weeks.value) || 0,
          months: Number(el.months.value) || 0,
          logs: el.logs.checked,
          no_files: !el.files.checked,
          no_dbs: !el.dbs.checked,
          target: target(),
        };
        btn.disabled = true;
        try {
          await api('POST', '/api/backups/config', body);
        } catch (e) {
          formError(err, e.message);
          btn.disabled = false;
          return;
        }
        closeModal();
        toast('Backup-Einstellungen gespeichert');
        reload();
      });
    },
  );
}
