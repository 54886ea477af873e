/* -------------------------------------------- PHP settings of a version */

async function viewPHPSettings(v) {
  const main = shell('php',
    '<a class="back" href="#/php">← PHP-Versionen</a>' +
      pageHead('PHP ' + v + ' – Einstellungen', esc('Gelten für alle Websites mit PHP ' + v + ', soweit eine Website sie nicht selbst festlegt')) +
      '<div class="stack" data-phpset><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-phpset]', main);
  const path = '/api/php/' + encodeURIComponent(v);
  const load = async () => {
    let r;
    try {
      r = await api('GET', path + '/settings');
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="card pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!box.isConnected) return;
    drawPHPSettings(box, v, path, r || {}, () => box.isConnected && load());
  };
  await load();
}

function drawPHPSettings(box, v, path, r, reload) {
  const settings = Array.isArray(r.settings) ? r.settings : [];
  const values = {};
  // The file keeps text values in double quotes.
  Object.entries(r.values || {}).forEach(([k, val]) => (values[k] = String(val).replace(/^"+|"+$/g, '')));
  const exts = Array.isArray(r.extensions) ? r.extensions : [];
  const modules = Array.isArray(r.modules) ? r.modules : [];
  box.innerHTML =
    '<form class="card pad stack" data-form novalidate><div><h2>php.ini für den ganzen Server</h2>' +
    `<p class="muted small">Leere Felder nutzen den Standard. Gespeichert in <span class="mono">${esc(r.file || '')}</span>; PHP-FPM wird danach neu geladen.</p></div>` +
    `<div class="form ini">${serverSettingFields(settings, values, false)}</div>` +
    `<label class="field"><span>Zusätzliche php.ini-Direktiven</span><textarea name="extra" class="mono" rows="4" spellcheck="false" placeholder="name = wert">${esc(r.extra || '')}</textarea>` +
    '<span class="hint">Eine Direktive pro Zeile im Format <span class="mono">name = wert</span>; Kommentare beginnen mit <span class="mono">;</span></span></label>' +
    `<label class="check"><input type="checkbox" name="cli"${r.cli ? ' checked' : ''}><span>auch für PHP auf der Kommandozeile (CLI, Cronjobs) übernehmen</span></label>` +
    '<div class="err" data-err role="alert"></div>' +
    '<div class="actions"><button type="submit" class="pri">Speichern &amp; neu laden</button></div></form>' +
    '<section class="card pad stack"><div><h2>Erweiterungen</h2>' +
    '<p class="muted small">Werden als Pakete installiert oder entfernt; PHP-FPM wird danach neu geladen.</p></div>' +
    `<div class="fncs" data-exts>${exts
      .map((x) => `<label class="check fnc"><input type="checkbox" class="sm" data-ext="${esc(x.name)}"${x.installed ? ' checked' : ''}>` +
        `<span><b class="mono">${esc(x.name)}</b> <span class="muted small">${esc(x.hint)}</span></span></label>`)
      .join('')}</div></section>` +
    `<section class="card pad stack"><h2>Geladene Module</h2><div class="mods">${modules.length
      ? modules.map((m) => `<span class="tag">${esc(m)}</span>`).join('')
      : '<span class="muted">keine Angabe</span>'}</div></section>`;

  const form = $('[data-form]', box);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const btn = $('button[type=submit]', form);
    const err = $('[data-err]', form);
    formError(err, '');
    const body = { values: serverSettingValues(form), extra: form.elements.extra.value, cli: form.elements.cli.checked };
    btn.disabled = true;
    try {
      await api('POST', path + '/settings', body);
    } catch (e) {
      formError(err, e.message, serverSettingErrorField(form, settings, e.message));
      toastUnlessRefused(e, 'Nicht gespeichert – siehe Fehlermeldung');
      btn.disabled = false;
      return;
    }
    btn.disabled = false;
    toast('PHP ' + v + ': gespeichert und neu geladen');
  });

  $('[data-exts]', box).addEventListener('change', async (ev) => {
    const c = ev.target.closest('[data-ext]');
    if (!c) return;
    const name = c.dataset.ext;
    const install = c.checked;
    const pkg = 'php' + v + '-' + name;
    const ok = await confirmBox(install ? pkg + ' installieren?' : pkg + ' entfernen?',
      `<p>${esc(install ? 'Das Paket ' + pkg + ' wird installiert und PHP-FPM neu geladen.' : 'Das Paket ' + pkg + ' wird entfernt und PHP-FPM neu geladen.')}</p>`,
      install ? 'Installieren' : 'Entfernen', !install);
    if (!ok) {
      c.checked = !install;
      return;
    }
    c.disabled = true;
    let r2;
    try {
      r2 = await api('POST', path + '/ext', { name, install });
    } catch (e) {
      toast(e.message, true);
      c.checked = !install;
      c.disabled = false;
      return;
    }
    jobThenReload(r2.job, pkg + (install ? ' installieren' : ' entfernen'), 1200, reload);
  });
}
