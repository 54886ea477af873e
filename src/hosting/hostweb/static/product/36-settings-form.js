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
    // The card's heading names the text box, its note describes it.
    '<div class="card pad stack" data-nginx><div><h2 id="nginx-extra-h">Zusätzliche nginx-Direktiven</h2>' +
    '<p class="muted small" id="nginx-extra-d">Werden in den server-Block der Website eingefügt und vor dem Speichern mit <span class="mono">nginx -t</span> geprüft – bei einem Fehler bleibt die alte Konfiguration aktiv.</p></div>' +
    `<textarea name="nginx_extra" class="mono" rows="6" spellcheck="false" aria-labelledby="nginx-extra-h" aria-describedby="nginx-extra-d">${esc(d.nginx_extra || '')}</textarea></div>` +
    '<div class="err" data-err role="alert"></div>' +
    '<div class="actions"><button type="submit" class="pri">Speichern &amp; anwenden</button></div>';
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const btn = $('button[type=submit]', form);
    const err = $('[data-err]', form);
    formError(err, '');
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
      formError(err, e.message, settingsErrorField(form, e.message));
      toastUnlessRefused(e, 'Nicht gespeichert – siehe Fehlermeldung');
      btn.disabled = false;
      return;
    }
    btn.disabled = false;
    // The page shows the version and paths in several places; without a
    // certificate job it is drawn again from the stored state at once.
    if (!afterSave(r, reload)) reload();
  });
}

// Which field of the settings form a refusal is about, by the words of the
// server's text: a php.ini setting by its name, the others by their topic.
const SETTINGS_ERROR_FIELDS = [
  [/php\.ini-Zeile|PHP-FPM/, 'textarea[name=php_extra]'],
  [/nginx/, 'textarea[name=nginx_extra]'],
  [/Dokumentenstamm/, 'input[name=docroot]'],
  [/PHP-Version/, 'select[name=php]'],
  [/www/, 'input[name=www]'],
];

function settingsErrorField(form, message) {
  const words = String(message).split(/[\s:"„“]+/);
  const ini = [...form.querySelectorAll('[data-ini]')].find((el) => words.includes(el.dataset.ini));
  if (ini) return ini;
  const rule = SETTINGS_ERROR_FIELDS.find(([re]) => re.test(message));
  return rule ? $(rule[1], form) : null;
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
