/* ---------------------------------------------------------- file manager */

const FM_ARCHIVE = /\.(zip|tar|tar\.gz|tgz)$/i;
const FM_EDIT_MAX = 2 * 1024 * 1024;

// The drawings of a file's actions (download is the shell's own icon).
const FM_ICONS = {
  edit: '<path d="M4.5 19.5 5.5 15 16 4.5a2.1 2.1 0 0 1 3 3L8.5 18z"/><path d="m14 6.5 3 3"/>',
  rename: '<rect x="3.5" y="7.5" width="17" height="9" rx="2"/><path d="M12 4.5v15M10 4.5h4M10 19.5h4"/>',
  copy: '<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M15 9V6a1.5 1.5 0 0 0-1.5-1.5h-7.5A1.5 1.5 0 0 0 4.5 6v7.5A1.5 1.5 0 0 0 6 15h3"/>',
  key: '<circle cx="8" cy="15.5" r="3.5"/><path d="m10.5 13 8.5-8.5M15.5 8l2.5 2.5M13.5 10l1.5 1.5"/>',
  unpack: '<path d="M4.5 10h15v8.5a2 2 0 0 1-2 2h-11a2 2 0 0 1-2-2z"/><path d="M12 16.5V3.5M8.5 7 12 3.5 15.5 7"/>',
  trash: '<path d="M4.5 7h15M9.5 7V4.5h5V7M6.5 7l1 13h9l1-13M10.5 11v5.5M13.5 11v5.5"/>',
};

function viewFiles() {
  return domainTool('files', 'Dateimanager', 'Dateien der Website ansehen, bearbeiten, hochladen und herunterladen', (d, area) =>
    fileManager(d, area, fmHashPath()));
}

// The folder the address names below the site: #/files/<site>/<pieces>.
function fmHashPath() {
  return hashParts().slice(2).filter(Boolean).map((p) => {
    try {
      return decodeURIComponent(p);
    } catch (e) {
      return p;
    }
  }).join('/');
}

function fmJoin(dir, name) {
  return dir ? dir + '/' + name : name;
}

function fmParent(path) {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

// A name typed in a dialog: relative to the current folder, or from the
// site's folder when it starts with "/".
function fmTarget(dir, typed) {
  const t = String(typed || '').trim();
  return t.startsWith('/') ? t.replace(/^\/+/, '') : fmJoin(dir, t);
}

// "a.txt" becomes "a Kopie.txt"; a name without extension gets " Kopie" at its end.
function fmCopyName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) + ' Kopie' + name.slice(dot) : name + ' Kopie';
}

function fmDownloadHref(base, path, dir) {
  return base + '/download?path=' + encodeURIComponent(path) + (dir ? '&dir=1' : '');
}

// A small form in the dialog; submit gets the field values and may throw,
// which keeps the dialog open with the message. What it returns runs once
// the dialog is closed, so that a dialog opened after it is not closed too.
function fmForm(title, fields, okLabel, submit) {
  formDialog({
    title,
    fields,
    okLabel,
    ready: (f) => {
      const first = f.querySelector('input:not([type=checkbox])');
      if (first) {
        first.focus();
        first.select();
      }
    },
    send: (f) => submit(f.elements),
    done: (then) => {
      closeModal();
      if (typeof then === 'function') then();
    },
  });
}

function fmField(label, name, value, hint) {
  return `<label class="field"><span>${esc(label)}</span><input name="${name}" class="mono" value="${esc(value)}" spellcheck="false" autocomplete="off">` +
    (hint ? `<span class="hint">${esc(hint)}</span>` : '') + '</label>';
}

function fmCrumbs(site, path) {
  const parts = path ? path.split('/') : [];
  let at = '';
  const links = [`<a href="${esc(fmHash(site, ''))}">${esc(site)}</a>`];
  parts.forEach((p, i) => {
    at = fmJoin(at, p);
    links.push(i === parts.length - 1 ? `<b>${esc(p)}</b>` : `<a href="${esc(fmHash(site, at))}">${esc(p)}</a>`);
  });
  return links.join('<span class="sep">/</span>');
}

// A row's action as an icon button: its word shows as a tooltip on hover
// and keyboard focus, and together with the entry's name it is what a
// screen reader announces.
function fmAct(act, i, word, ic, name, cls) {
  return `<button type="button" class="sm ibtn${cls ? ' ' + cls : ''}" data-fa="${act}" data-i="${i}" data-tip="${esc(word)}" ` +
    `aria-label="${esc(word + ': ' + name)}">${drawIcon(FM_ICONS[ic])}</button>`;
}

function fmRows(site, base, path, entries) {
  const up = path
    ? `<tr><td></td><td colspan="5"><a href="${esc(fmHash(site, fmParent(path)))}" data-fup-dir>↑ übergeordneter Ordner</a></td></tr>`
    : '';
  return up + entries.map((e, i) => {
    const p = fmJoin(path, e.name);
    const name = e.dir
      ? `<a href="${esc(fmHash(site, p))}" class="fmname dir">${icon('files')}<span class="name">${escName(e.name)}</span></a>`
      : e.size <= FM_EDIT_MAX && !e.link
        ? `<button type="button" class="link fmname" data-fa="edit" data-i="${i}"><span class="name">${escName(e.name)}</span></button>`
        : `<span class="fmname"><span class="name">${escName(e.name)}</span></span>`;
    // The actions not every entry has come first, so that in the right-aligned
    // column the others stand one under the other from row to row.
    const acts = [
      !e.dir && FM_ARCHIVE.test(e.name) ? fmAct('extract', i, 'Entpacken', 'unpack', e.name) : '',
      e.dir || e.size > FM_EDIT_MAX ? '' : fmAct('edit', i, 'Bearbeiten', 'edit', e.name),
      `<a class="btn sm ibtn" href="${esc(fmDownloadHref(base, p, e.dir))}" download data-tip="Herunterladen" aria-label="${esc('Herunterladen: ' + e.name)}">${icon('download')}</a>`,
      fmAct('rename', i, 'Umbenennen', 'rename', e.name),
      fmAct('copy', i, 'Kopieren', 'copy', e.name),
      fmAct('chmod', i, 'Rechte', 'key', e.name),
      fmAct('delete', i, 'Löschen', 'trash', e.name, 'danger'),
    ].filter(Boolean).join('');
    return `<tr data-row="${i}" data-name="${esc(e.name)}"><td class="ck"><input type="checkbox" class="tick" data-fsel="${i}" aria-label="${esc(e.name)} auswählen"></td>` +
      `<td class="lead">${name}${e.link ? ' <span class="b" title="symbolischer Link">Link</span>' : ''}</td>` +
      `<td class="r nowrap">${e.dir ? '' : esc(fmtBytes(e.size))}</td><td class="mono">${esc(e.mode)}</td>` +
      `<td class="nowrap bare">${esc(fmtDate(e.mtime))}</td><td class="r nowrap fmacts acts">${acts}</td></tr>`;
  }).join('');
}

async function fileManager(d, area, path) {
  const site = d.name;
  const base = '/api/domains/' + encodeURIComponent(site) + '/files';
  area.innerHTML = '<section class="card fm">' +
    `<div class="ch fmhead"><nav class="crumbs mono" aria-label="Ordner" data-crumbs>${fmCrumbs(site, path)}</nav>` +
    '<div class="fmtools">' +
    '<button type="button" class="sm" data-fnew="mkdir">+ Ordner</button>' +
    '<button type="button" class="sm" data-fnew="touch">+ Datei</button>' +
    '<label class="btn sm pri fmupload">Hochladen<input type="file" multiple data-fupload></label>' +
    '<button type="button" class="sm" data-fzip disabled>Auswahl packen</button>' +
    `<a class="btn sm" href="${esc(fmDownloadHref(base, path, true))}" download>Ordner als ZIP</a>` +
    '</div></div>' +
    '<form class="fmsearch" data-fsearch role="search"><input type="search" name="q" placeholder="In diesem Ordner suchen …" aria-label="Dateien suchen">' +
    '<button type="submit" class="sm">Suchen</button></form>' +
    '<div class="fmprog pad" data-fprog hidden><div class="bar" role="progressbar" aria-label="Hochladen" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0"><i></i></div><span class="small" data-fprogt></span></div>' +
    '<div data-flist><div class="pad empty">Lade …</div></div></section>';
  const list = $('[data-flist]', area);
  const zipBtn = $('[data-fzip]', area);
  let entries = [];
  // Only the newest listing is drawn: one asked for earlier may answer later.
  let listing = 0;

  const op = (name, p, arg) => api('POST', base + '/op', { op: name, path: p, arg: arg || '' });
  const selected = () => [...list.querySelectorAll('[data-fsel]:checked')].map((c) => entries[Number(c.dataset.fsel)]).filter(Boolean);
  const load = async () => {
    const mine = ++listing;
    let r;
    try {
      r = await api('GET', base + '?path=' + encodeURIComponent(path));
    } catch (e) {
      if (list.isConnected && mine === listing) list.innerHTML = `<div class="pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!list.isConnected || mine !== listing) return;
    entries = Array.isArray(r.entries) ? r.entries : [];
    zipBtn.disabled = true;
    const empty = entries.length ? '' : '<tr><td></td><td colspan="5" class="empty">Dieser Ordner ist leer.</td></tr>';
    list.innerHTML = '<div class="tw"><table class="fmtable compact"><thead><tr><th class="ck"><input type="checkbox" class="tick" data-fall aria-label="Alle auswählen"></th>' +
      '<th>Name</th><th class="r">Größe</th><th>Rechte</th><th>Geändert</th><th class="r">Aktionen</th></tr></thead><tbody>' +
      fmRows(site, base, path, entries) + empty + '</tbody></table></div>' +
      `<div class="pad muted small">${fmtNum(entries.length)} ${entries.length === 1 ? 'Eintrag' : 'Einträge'}</div>`;
  };
  const done = (text) => {
    toast(text);
    load();
  };

  $('[data-fnew]', area).parentElement.addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-fnew]');
    if (!b) return;
    const dir = b.dataset.fnew === 'mkdir';
    fmForm(dir ? 'Neuer Ordner' : 'Neue Datei', fmField('Name', 'name', '', 'im Ordner /' + path), 'Anlegen', async (f) => {
      const name = f.name.value.trim();
      if (!name) throw new Error('Bitte einen Namen eingeben');
      await op(b.dataset.fnew, fmTarget(path, name));
      return () => done(dir ? 'Ordner angelegt' : 'Datei angelegt');
    });
  });

  $('[data-fupload]', area).addEventListener('change', async (ev) => {
    const files = [...ev.target.files];
    ev.target.value = '';
    if (!files.length) return;
    const form = new FormData();
    files.forEach((f) => form.append('file', f, f.name));
    // The progress stands in the page until the server has answered; only
    // its answer is toasted, as success or as failure.
    const prog = $('[data-fprog]', area);
    const what = files.length === 1 ? files[0].name : files.length + ' Dateien';
    const show = (sent, total) => {
      const p = total ? Math.min(100, Math.round((sent / total) * 100)) : 0;
      prog.querySelector('.bar').setAttribute('aria-valuenow', String(p));
      prog.querySelector('.bar > i').style.width = p + '%';
      $('[data-fprogt]', prog).textContent = `Lade ${what} hoch: ${fmtBytes(sent)} von ${fmtBytes(total)} (${p} %)`;
    };
    const total = files.reduce((n, f) => n + f.size, 0);
    prog.hidden = false;
    show(0, total);
    try {
      const r = await apiUpload(base + '/upload?path=' + encodeURIComponent(path), form, show);
      prog.hidden = true;
      done(plural(r.uploaded || 0, 'Datei', 'Dateien') + ' hochgeladen');
    } catch (e) {
      prog.hidden = true;
      toast(e.message, true);
      load();
    }
  });

  zipBtn.addEventListener('click', () => {
    const names = selected().map((e) => e.name);
    if (!names.length) return;
    const suggested = (names.length === 1 ? names[0].replace(/\.[^.]*$/, '') || names[0] : 'archiv') + '.zip';
    fmForm('Auswahl packen', `<p class="muted small">${esc(names.join(', '))}</p>` + fmField('Archivname', 'to', suggested, 'Das ZIP-Archiv entsteht in diesem Ordner.'), 'Packen', async (f) => {
      await op('zip', path, JSON.stringify({ names, to: f.to.value.trim() }));
      return () => done('Archiv angelegt');
    });
  });

  $('[data-fsearch]', area).addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const term = ev.target.elements.q.value.trim();
    const mine = ++listing;
    let r;
    try {
      r = await op('search', path, term);
    } catch (e) {
      toast(e.message, true);
      return;
    }
    if (!list.isConnected || mine !== listing) return;
    const hits = Array.isArray(r.hits) ? r.hits : [];
    const rows = hits.map((h) => {
      const folder = h.dir ? h.path : fmParent(h.path);
      return `<tr><td><a href="${esc(fmHash(site, folder))}" class="fmname${h.dir ? ' dir' : ''}">${h.dir ? icon('files') : ''}<span class="mono name">${escName(h.path)}</span></a></td>` +
        `<td class="r nowrap">${h.dir ? '' : esc(fmtBytes(h.size))}</td><td class="nowrap">${esc(fmtDate(h.mtime))}</td></tr>`;
    }).join('');
    list.innerHTML = `<div class="pad fmhits"><b>${fmtNum(hits.length)} Treffer für „${esc(term)}“</b>` +
      (r.truncated ? ' <span class="b warn">gekürzt – bitte genauer suchen</span>' : '') +
      ' <button type="button" class="sm" data-fback>Zurück zum Ordner</button></div>' +
      (hits.length ? `<div class="tw"><table><thead><tr><th>Pfad</th><th class="r">Größe</th><th>Geändert</th></tr></thead><tbody>${rows}</tbody></table></div>` : '<div class="pad empty">Nichts gefunden.</div>');
  });

  list.addEventListener('change', (ev) => {
    if (ev.target.matches('[data-fall]')) list.querySelectorAll('[data-fsel]').forEach((c) => (c.checked = ev.target.checked));
    zipBtn.disabled = !selected().length;
  });

  list.addEventListener('click', async (ev) => {
    if (ev.target.closest('[data-fback]')) return load();
    const b = ev.target.closest('[data-fa]');
    if (!b) return;
    const e = entries[Number(b.dataset.i)];
    if (!e) return;
    const p = fmJoin(path, e.name);
    const act = b.dataset.fa;
    if (act === 'edit') return fmEditor(base, p);
    if (act === 'rename' || act === 'copy') {
      const copy = act === 'copy';
      fmForm(copy ? 'Kopieren' : 'Umbenennen / verschieben', fmField(copy ? 'Name der Kopie' : 'Neuer Name', 'to', copy ? fmCopyName(e.name) : e.name,
        'Relativ zu diesem Ordner; mit „/“ am Anfang vom Website-Ordner aus.'), copy ? 'Kopieren' : 'Umbenennen', async (f) => {
        await op(act, p, fmTarget(path, f.to.value));
        return () => done(copy ? 'Kopiert' : 'Umbenannt');
      });
      return;
    }
    if (act === 'chmod') {
      const rec = e.dir
        ? '<label class="check"><input type="checkbox" name="rec"><span>auch alles darin (Ordner und Dateien getrennt)</span></label>' +
          fmField('Rechte der Ordner darin', 'dm', '755') + fmField('Rechte der Dateien darin', 'fm', '644')
        : '';
      fmForm('Rechte von ' + e.name, fmField('Rechte (oktal)', 'mode', e.mode, 'z. B. 644 für Dateien, 755 für Ordner') + rec, 'Ändern', async (f) => {
        const arg = f.rec && f.rec.checked ? `R:${f.dm.value.trim()}:${f.fm.value.trim()}` : f.mode.value.trim();
        await op('chmod', p, arg);
        return () => done('Rechte geändert');
      });
      return;
    }
    if (act === 'extract') {
      b.disabled = true;
      try {
        await op('extract', p);
        done('Entpackt');
      } catch (err) {
        toast(err.message, true);
        b.disabled = false;
      }
      return;
    }
    const ok = await confirmBox(e.dir ? 'Ordner löschen?' : 'Datei löschen?',
      `<p><b class="mono">${esc('/' + p)}</b> wird${e.dir ? ' mit allem darin' : ''} endgültig gelöscht.</p>`, 'Löschen', true);
    if (!ok) return;
    try {
      await op('delete', p);
      done('Gelöscht');
    } catch (err) {
      toast(err.message, true);
    }
  });

  await load();
}

async function fmEditor(base, path) {
  let r;
  try {
    r = await api('GET', base + '/read?path=' + encodeURIComponent(path));
  } catch (e) {
    toast(e.message, true);
    return;
  }
  openModal(
    `<form class="mform fmedit" data-f><div class="mh"><h2 class="mono">${esc('/' + path)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb"><textarea name="content" class="mono" spellcheck="false" aria-label="Inhalt"></textarea><div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><span class="muted small">Strg+S speichert</span><button type="button" data-close>Schließen</button><button type="submit" class="pri">Speichern</button></div></form>',
    (dlg) => {
      dlg.classList.add('wide');
      const f = $('[data-f]', dlg);
      const text = f.elements.content;
      text.value = typeof r.content === 'string' ? r.content : '';
      const save = async () => {
        const btn = $('button[type=submit]', f);
        const err = $('[data-err]', f);
        err.textContent = '';
        btn.disabled = true;
        try {
          await api('POST', base + '/save', { path, content: text.value });
          toast('Gespeichert');
        } catch (e) {
          err.textContent = e.message;
        }
        btn.disabled = false;
      };
      f.addEventListener('submit', (ev) => {
        ev.preventDefault();
        save();
      });
      text.addEventListener('keydown', (ev) => {
        if ((ev.ctrlKey || ev.metaKey) && ev.key === 's') {
          ev.preventDefault();
          save();
        }
      });
      text.focus();
    },
  );
}
