/* ------------------------------------------------------ mail: mailboxes */

const MAIL_PW_ALPHABET = 'abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';

// 16 characters from the browser's random source, without look-alikes.
function mailPassword() {
  const out = [];
  const buf = new Uint8Array(1);
  const limit = 256 - (256 % MAIL_PW_ALPHABET.length);
  while (out.length < 16) {
    crypto.getRandomValues(buf);
    if (buf[0] < limit) out.push(MAIL_PW_ALPHABET[buf[0] % MAIL_PW_ALPHABET.length]);
  }
  return out.join('');
}

// Addresses as typed: split at commas, semicolons and white space.
function mailTargets(text) {
  return String(text || '').split(/[\s,;]+/).filter(Boolean);
}

function mailLocal(address) {
  const at = String(address).indexOf('@');
  return at < 0 ? String(address) : String(address).slice(0, at);
}

function mailBoxUse(b) {
  const used = fmtBytes(Number(b.usage) || 0);
  return b.quota_mb ? used + ' von ' + fmtBytes(Number(b.quota_mb) * 1048576) : used + ' · unbegrenzt';
}

function mailBoxList(card, ctx) {
  const boxes = Array.isArray(ctx.d.boxes) ? ctx.d.boxes : [];
  card.innerHTML = '<div class="ch pad"><div><h2>Postfächer</h2><div class="muted small">Anmeldung mit der vollständigen Adresse und dem Passwort</div></div>' +
    '<button type="button" class="sm pri" data-mbadd>+ Postfach</button></div>' +
    (ctx.d.on ? '' : '<p class="pad hint">E-Mail ist für die Domain aus: Postfächer können schon angelegt werden und gelten, sobald sie eingeschaltet ist.</p>') +
    (boxes.length
      ? '<div class="tw"><table><thead><tr><th>Adresse</th><th>Belegt</th><th>Weiterleitung</th><th>Abwesenheit</th><th class="r"></th></tr></thead><tbody>' +
        boxes.map((b, i) => '<tr>' +
          `<td><span class="mono name">${escName(b.address)}</span>${b.disabled ? ' <span class="b bad">gesperrt</span>' : ''}</td>` +
          `<td class="nowrap">${esc(mailBoxUse(b))}</td>` +
          `<td class="mono wrap small">${esc((b.forward || []).join(', ') || '–')}${(b.forward || []).length && b.keep_copy ? '<div class="hint">+ Kopie im Postfach</div>' : ''}</td>` +
          `<td>${b.autoreply && b.autoreply.on ? '<span class="b info">an</span>' + (b.autoreply.until ? ' bis ' + esc(fmtDay(b.autoreply.until)) : '') : 'aus'}</td>` +
          `<td class="r nowrap"><button type="button" class="sm" data-mbedit="${i}">Bearbeiten</button> ` +
          `<button type="button" class="sm danger" data-mbdel="${i}">Löschen</button></td></tr>`).join('') +
        '</tbody></table></div>'
      : '<div class="pad empty">Noch keine Postfächer.</div>');
  $('[data-mbadd]', card).addEventListener('click', () => mailBoxDialog(ctx, null));
  card.querySelectorAll('[data-mbedit]').forEach((b) => b.addEventListener('click', () => mailBoxDialog(ctx, boxes[Number(b.dataset.mbedit)])));
  card.querySelectorAll('[data-mbdel]').forEach((b) => b.addEventListener('click', async () => {
    const box = boxes[Number(b.dataset.mbdel)];
    const ok = await confirmBox('Postfach löschen?',
      `<p>Das Postfach <span class="mono">${esc(box.address)}</span> wird entfernt, mit allen darin gespeicherten E-Mails.</p>`, 'Löschen', true);
    if (!ok) return;
    b.disabled = true;
    let r;
    try {
      r = await api('DELETE', '/api/mail/boxes/' + encodeURIComponent(box.address) + '?purge=1');
    } catch (e) {
      toast(e.message, true);
      b.disabled = false;
      return;
    }
    toast('Postfach gelöscht');
    mailWarnings(r);
    ctx.reload();
  }));
}

function mailBoxDialog(ctx, box) {
  const isNew = !box;
  const b = box || { address: '', quota_mb: 0, forward: [], keep_copy: false, disabled: false, autoreply: {} };
  const ar = b.autoreply || {};
  openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>${esc(isNew ? 'Postfach anlegen' : 'Postfach ' + b.address)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb stack">' +
      (isNew
        ? '<label class="field"><span>Adresse</span><span class="inl"><input name="local" class="mono" required autocomplete="off" spellcheck="false" placeholder="info">' +
          `<span class="mono muted">@${esc(ctx.name)}</span></span></label>`
        : '') +
      `<label class="field"><span>Passwort</span><span class="inl"><input name="password" class="mono" autocomplete="new-password" spellcheck="false" minlength="8" value="${isNew ? esc(mailPassword()) : ''}"${isNew ? '' : ' placeholder="leer lassen = unverändert"'}>` +
      `<button type="button" class="sm" data-pwgen>${isNew ? 'Neu erzeugen' : 'Erzeugen'}</button></span>` +
      '<span class="hint">Mindestens 8 Zeichen; es wird nach dem Speichern einmal angezeigt.</span></label>' +
      `<label class="field"><span>Größe (MB)</span><input name="quota_mb" type="number" min="0" max="1048576" value="${esc(b.quota_mb || 0)}"><span class="hint">0 = unbegrenzt</span></label>` +
      `<label class="field"><span>Weiterleiten an</span><textarea name="forward" class="mono" rows="2" spellcheck="false">${esc((b.forward || []).join(', '))}</textarea>` +
      '<span class="hint">Mehrere Adressen mit Komma, Semikolon oder Leerzeichen trennen</span></label>' +
      `<label class="check"><input type="checkbox" name="keep_copy"${b.keep_copy ? ' checked' : ''}><span>Beim Weiterleiten eine Kopie im Postfach behalten</span></label>` +
      `<label class="check"><input type="checkbox" name="disabled"${b.disabled ? ' checked' : ''}><span>Gesperrt – keine Anmeldung, keine Zustellung</span></label>` +
      `<label class="check"><input type="checkbox" name="ar_on"${ar.on ? ' checked' : ''}><span>Abwesenheitsnotiz senden</span></label>` +
      `<div class="stack" data-ar${ar.on ? '' : ' hidden'}>` +
      `<label class="field"><span>Betreff</span><input name="ar_subject" maxlength="200" value="${esc(ar.subject || '')}"></label>` +
      `<label class="field"><span>Text</span><textarea name="ar_text" rows="4" maxlength="4000">${esc(ar.text || '')}</textarea></label>` +
      `<label class="field"><span>Bis einschließlich</span><input name="ar_until" type="date" value="${esc(ar.until || '')}"><span class="hint">Leer = bis zum Ausschalten</span></label></div>` +
      '<div class="err" data-err role="alert"></div></div>' +
      `<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">${isNew ? 'Anlegen' : 'Speichern'}</button></div></form>`,
    (dlg) => {
      const f = $('[data-f]', dlg);
      (f.elements.local || f.elements.password).focus();
      $('[data-pwgen]', f).addEventListener('click', () => (f.elements.password.value = mailPassword()));
      f.elements.ar_on.addEventListener('change', () => ($('[data-ar]', f).hidden = !f.elements.ar_on.checked));
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        const err = $('[data-err]', f);
        formError(err, '');
        const local = isNew ? f.elements.local.value.trim() : mailLocal(b.address);
        if (isNew && !local) {
          formError(err, 'Bitte den Teil vor dem @ eingeben.', f.elements.local);
          return;
        }
        const password = f.elements.password.value;
        const req = {
          local,
          password,
          quota_mb: Number(f.elements.quota_mb.value) || 0,
          forward: mailTargets(f.elements.forward.value),
          keep_copy: f.elements.keep_copy.checked,
          disabled: f.elements.disabled.checked,
          new: isNew,
          autoreply: { on: f.elements.ar_on.checked, subject: f.elements.ar_subject.value, text: f.elements.ar_text.value, until: f.elements.ar_until.value },
        };
        btn.disabled = true;
        let r;
        try {
          r = await api('POST', '/api/mail/domains/' + encodeURIComponent(ctx.name) + '/boxes', req);
        } catch (e) {
          const field = /Passwort/.test(e.message) ? f.elements.password : /Größe/.test(e.message) ? f.elements.quota_mb
            : /Datum/.test(e.message) ? f.elements.ar_until : /Weiterleitung /.test(e.message) ? f.elements.forward : (f.elements.local || null);
          formError(err, e.message, field);
          btn.disabled = false;
          return;
        }
        ctx.reload();
        mailWarnings(r);
        if (password) mailPasswordDialog(ctx, r.address, password);
        else {
          closeModal();
          toast('Postfach gespeichert');
        }
      });
    },
  );
}

function mailPasswordDialog(ctx, address, password) {
  openModal(
    '<div class="mh"><h2>Zugangsdaten</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>' +
      '<div class="mb"><div class="kvs">' +
      `<div class="kv"><span>E-Mail-Adresse</span><span class="mono">${esc(address)}</span></div>` +
      `<div class="kv"><span>Passwort</span><span class="mono secret" data-pw>${esc(password)}</span></div>` +
      `<div class="kv"><span>Server</span><span class="mono">${esc(ctx.host)}</span></div></div>` +
      '<div class="note">Das Passwort wird nur jetzt angezeigt – bitte gleich notieren.</div></div>' +
      '<div class="mf"><button type="button" class="pri" data-close>Fertig</button></div>',
  );
}
