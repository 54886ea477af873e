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
    formError(err, '');
    const fwdOn = f.elements.fwd.checked;
    if (fwdOn && !f.elements.furl.value.trim()) {
      formError(err, 'Bitte ein Ziel für die Weiterleitung angeben.', f.elements.furl);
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
      formError(err, e.message, redirectErrorField(f, e.message));
      toastUnlessRefused(e, 'Nicht gespeichert – siehe Fehlermeldung');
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

// Which field of the redirects form a refusal is about. A page redirect is
// named by its quoted path or target, or by the path it begins with.
function redirectErrorField(f, message) {
  const msg = String(message);
  const rows = [...f.querySelectorAll('[data-rrow]')];
  const field = (sel, value) => {
    const hits = rows.map((tr) => $(sel, tr)).filter((el) => el.value.trim() === value);
    return hits[/ist doppelt eingetragen$/.test(msg) ? hits.length - 1 : 0] || null;
  };
  const quoted = /"((?:[^"\\]|\\.)*)"/.exec(msg);
  let named = '';
  try {
    named = quoted ? JSON.parse(quoted[0]) : '';
  } catch (e) {
    named = quoted[1];
  }
  if (/^ungültiger Pfad /.test(msg)) return field('[data-from]', named);
  if (/^ungültiges Ziel /.test(msg)) return field('[data-to]', named);
  const own = /^(\S+) (leitet auf sich selbst weiter|ist doppelt eingetragen)$/.exec(msg);
  if (own) return field('[data-from]', own[1]);
  if (/^„\/“ mit allen Unterseiten/.test(msg)) return field('[data-from]', '/');
  if (/Weiterleitungsziel|auf sich selbst weiterleiten/.test(msg)) return f.elements.furl;
  if (/www-Weiterleitung/.test(msg)) return f.elements.canonical;
  return null;
}
