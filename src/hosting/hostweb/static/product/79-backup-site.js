/* ------------------------------------------------- backups of one website */

async function viewSiteBackups(name) {
  const path = '/api/domains/' + encodeURIComponent(name) + '/backups';
  const main = shell('backups',
    '<a class="back" href="#/backups">← Alle Backups</a>' +
      pageHead('Backups von ' + name, 'Archive dieser Website: sichern, herunterladen, wiederherstellen',
        '<button type="button" class="pri" data-bknow>Jetzt sichern</button>') +
      '<div class="stack" data-bksite><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-bksite]', main);
  let data = null;
  const load = async () => {
    try {
      data = await api('GET', path);
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="card pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!box.isConnected) return;
    drawSiteBackups(box, name, data || {}, load);
  };
  $('[data-bknow]', main).addEventListener('click', () => {
    if (data) siteBackupDialog(name, data, load);
  });
  await load();
}

// The plan of the automatic runs, which a site's switch joins; with the
// plan off the switch only marks the site for when it is set up.
function siteAutoLine(cfg) {
  const plan = backupSchedule(cfg);
  if (plan === 'Automatik aus') return 'Der Zeitplan ist aus – eingeschaltete Websites werden gesichert, sobald er unter „Backups“ eingestellt ist.';
  return 'Zeitplan: ' + plan;
}

function drawSiteBackups(box, name, d, reload) {
  const list = Array.isArray(d.backups) ? d.backups : [];
  box.innerHTML =
    '<section class="card pad"><label class="check"><input type="checkbox" data-siteauto' + (d.auto ? ' checked' : '') + '>' +
    `<span>Automatisch sichern</span></label><div class="muted small">${esc(siteAutoLine(d.config))}</div></section>` +
    '<section class="card"><div class="ch pad"><h2>Archive</h2></div><div data-bkarch></div></section>';
  $('[data-siteauto]', box).addEventListener('change', (ev) => backupAutoSwitch(ev.currentTarget, name));
  dataTable($('[data-bkarch]', box), {
    id: 'backup-archives',
    items: list,
    text: (a) => a.file,
    sort: 'created',
    desc: true,
    empty: 'Noch keine Sicherung dieser Website.',
    cols: [
      { label: 'Erstellt', key: 'created', html: (a) => `<b>${esc(fmtDate(a.created))}</b><div class="muted small mono">${esc(a.file)}</div>` },
      { label: 'Inhalt', key: 'files', html: (a) => esc(backupContents(a)) + backupLeftOutBadge(a.left_out_count) + backupLeftOutList(a) },
      { label: 'Art', key: 'kind', html: (a) => esc(a.kind || '–') + backupRemoteBadge(a.remote) },
      { label: 'Größe', key: 'size', cls: 'r', html: (a) => esc(fmtBytes(a.size || 0)) },
      { label: '', cls: 'r nowrap', html: (a) => backupActions(name, a) },
    ],
  });
  box.onclick = async (ev) => {
    const btn = ev.target.closest('[data-restore],[data-del]');
    if (!btn) return;
    const a = list.find((x) => x.file === (btn.dataset.restore || btn.dataset.del));
    if (!a) return;
    if (btn.dataset.restore) return restoreDialog(name, a, reload);
    const ok = await confirmBox('Sicherung löschen?', `<p>Das Archiv <span class="mono">${esc(a.file)}</span> wird endgültig gelöscht.</p>`, 'Löschen', true);
    if (!ok) return;
    try {
      await api('DELETE', '/api/domains/' + encodeURIComponent(name) + '/backups/' + encodeURIComponent(a.file));
      toast('Sicherung gelöscht');
    } catch (e) {
      toast(e.message, true);
    }
    reload();
  };
}

function backupContents(a) {
  const parts = [];
  if (a.files_dir) parts.push('Dateien');
  const dbs = Array.isArray(a.dbs) ? a.dbs : [];
  if (dbs.length) parts.push(dbs.length === 1 ? 'Datenbank ' + dbs[0] : dbs.length + ' Datenbanken');
  if (a.logs) parts.push('Logs');
  return parts.join(', ') || '–';
}

// What the archive lacks, as its manifest names it: the first entries with
// the reason, and how many more.
function backupLeftOutList(a) {
  const named = Array.isArray(a.left_out) ? a.left_out : [];
  if (!a.left_out_count) return '';
  const more = a.left_out_count - named.length;
  return '<ul class="small muted" data-leftout>' +
    named.map((e) => `<li><span class="mono">${esc(e.path)}</span> – ${esc(e.reason)}</li>`).join('') +
    (more > 0 ? `<li>${esc('und ' + more + (more === 1 ? ' weiterer' : ' weitere'))}</li>` : '') + '</ul>';
}

function backupActions(name, a) {
  const base = '/api/domains/' + encodeURIComponent(name) + '/backups/' + encodeURIComponent(a.file) + '/download';
  const link = (href, label) => `<a class="btn sm" href="${esc(href)}" download>${esc(label)}</a>`;
  const dbs = Array.isArray(a.dbs) ? a.dbs : [];
  return '<div class="actions">' + link(base, '↓ Ganzes Archiv') +
    (a.files_dir ? link(base + '?part=files', '↓ Nur Dateien') : '') +
    dbs.map((db) => link(base + '?part=' + encodeURIComponent('db:' + db), '↓ Datenbank ' + db)).join('') +
    `<button type="button" class="sm" data-restore="${esc(a.file)}">Wiederherstellen</button>` +
    `<button type="button" class="sm danger" data-del="${esc(a.file)}" aria-label="${esc('Löschen: ' + a.file)}">Löschen</button></div>`;
}

function siteBackupDialog(name, d, reload) {
  const dbs = Array.isArray(d.dbs) ? d.dbs : [];
  openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>${esc(name)} jetzt sichern</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb stack">' +
      '<label class="check"><input type="checkbox" name="files" checked><span>Dateien (der ganze Ordner der Website)</span></label>' +
      `<label class="check"><input type="checkbox" name="dbs"${dbs.length ? ' checked' : ' disabled'}><span>${esc(dbs.length ? 'Datenbanken: ' + dbs.join(', ') : 'Keine Datenbank zugeordnet')}</span></label>` +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">Sichern</button></div></form>',
    (dlg) => {
      const f = $('[data-f]', dlg);
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const err = $('[data-err]', f);
        const body = { files: f.elements.files.checked, dbs: f.elements.dbs.checked && !f.elements.dbs.disabled };
        startPartsJob(f, err, body, '/api/domains/' + encodeURIComponent(name) + '/backups', 'Sicherung von ' + name, reload);
      });
    },
  );
}

// Backing up and restoring both take files, databases or both, and follow
// the job they start; the form stays open with the refusal otherwise.
async function startPartsJob(f, err, body, path, title, reload) {
  if (!body.files && !body.dbs) {
    formError(err, 'Bitte Dateien und/oder Datenbanken wählen.');
    return;
  }
  $('button[type=submit]', f).disabled = true;
  let r;
  try {
    r = await api('POST', path, body);
  } catch (e) {
    formError(err, e.message);
    $('button[type=submit]', f).disabled = false;
    return;
  }
  jobModal(r.job, title, () => reload());
}

function restoreDialog(name, a, reload) {
  const dbs = Array.isArray(a.dbs) ? a.dbs : [];
  openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>Wiederherstellen</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      `<div class="mb stack"><p>Stand vom <b>${esc(fmtDate(a.created))}</b> (<span class="mono">${esc(a.file)}</span>)</p>` +
      (a.files_dir ? '<label class="check"><input type="checkbox" name="files" checked><span>Dateien – der bisherige Stand wird beiseitegelegt (nur für root lesbar)</span></label>' : '') +
      (dbs.length ? `<label class="check"><input type="checkbox" name="dbs" checked><span>${esc('Datenbanken: ' + dbs.join(', ') + ' – werden überschrieben')}</span></label>` : '') +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri danger">Wiederherstellen</button></div></form>',
    (dlg) => {
      const f = $('[data-f]', dlg);
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const err = $('[data-err]', f);
        const body = { file: a.file, files: !!(f.elements.files && f.elements.files.checked), dbs: !!(f.elements.dbs && f.elements.dbs.checked) };
        startPartsJob(f, err, body, '/api/domains/' + encodeURIComponent(name) + '/backups/restore', 'Wiederherstellung ' + name, reload);
      });
    },
  );
}
