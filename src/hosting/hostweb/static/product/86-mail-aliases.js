/* -------------------------------------------------- mail: forwarding only */

function mailAliasList(card, ctx) {
  const aliases = Array.isArray(ctx.d.aliases) ? ctx.d.aliases : [];
  card.innerHTML = '<div class="ch pad"><div><h2>Weiterleitungen</h2><div class="muted small">Adressen ohne eigenes Postfach, die Mails an andere Adressen geben</div></div>' +
    '<button type="button" class="sm pri" data-maadd>+ Weiterleitung</button></div>' +
    (aliases.length
      ? '<div class="tw"><table><thead><tr><th>Adresse</th><th>Ziele</th><th class="r"></th></tr></thead><tbody>' +
        aliases.map((a, i) => '<tr>' +
          `<td class="mono name">${escName(a.address)}</td>` +
          `<td class="mono wrap small">${esc((a.targets || []).join(', '))}</td>` +
          `<td class="r nowrap"><button type="button" class="sm" data-maedit="${i}">Bearbeiten</button> ` +
          `<button type="button" class="sm danger" data-madel="${i}">Löschen</button></td></tr>`).join('') +
        '</tbody></table></div>'
      : '<div class="pad empty">Noch keine Weiterleitungen.</div>');
  $('[data-maadd]', card).addEventListener('click', () => mailAliasDialog(ctx, null));
  card.querySelectorAll('[data-maedit]').forEach((b) => b.addEventListener('click', () => mailAliasDialog(ctx, aliases[Number(b.dataset.maedit)])));
  card.querySelectorAll('[data-madel]').forEach((b) => b.addEventListener('click', async () => {
    const a = aliases[Number(b.dataset.madel)];
    const ok = await confirmBox('Weiterleitung löschen?', `<p>Mails an <span class="mono">${esc(a.address)}</span> werden danach abgewiesen (oder gehen an die Sammeladresse).</p>`, 'Löschen', true);
    if (!ok) return;
    b.disabled = true;
    let r;
    try {
      r = await api('DELETE', '/api/mail/aliases/' + encodeURIComponent(a.address));
    } catch (e) {
      toast(e.message, true);
      b.disabled = false;
      return;
    }
    toast('Weiterleitung gelöscht');
    mailWarnings(r);
    ctx.reload();
  }));
}

function mailAliasDialog(ctx, alias) {
  const isNew = !alias;
  openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>${esc(isNew ? 'Weiterleitung anlegen' : 'Weiterleitung ' + alias.address)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb stack">' +
      (isNew
        ? '<label class="field"><span>Adresse</span><span class="inl"><input name="local" class="mono" required autocomplete="off" spellcheck="false" placeholder="kontakt">' +
          `<span class="mono muted">@${esc(ctx.name)}</span></span></label>`
        : '') +
      `<label class="field"><span>Weiterleiten an</span><textarea name="targets" class="mono" rows="3" spellcheck="false">${esc(isNew ? '' : (alias.targets || []).join(', '))}</textarea>` +
      '<span class="hint">Eine oder mehrere Adressen, auch anderer Domains; mit Komma, Semikolon oder Leerzeichen trennen</span></label>' +
      '<div class="err" data-err role="alert"></div></div>' +
      `<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">${isNew ? 'Anlegen' : 'Speichern'}</button></div></form>`,
    (dlg) => {
      const f = $('[data-f]', dlg);
      (f.elements.local || f.elements.targets).focus();
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        const err = $('[data-err]', f);
        formError(err, '');
        const local = isNew ? f.elements.local.value.trim() : mailLocal(alias.address);
        if (isNew && !local) {
          formError(err, 'Bitte den Teil vor dem @ eingeben.', f.elements.local);
          return;
        }
        btn.disabled = true;
        let r;
        try {
          r = await api('POST', '/api/mail/domains/' + encodeURIComponent(ctx.name) + '/aliases', { local, targets: mailTargets(f.elements.targets.value) });
        } catch (e) {
          formError(err, e.message, /Ziel/.test(e.message) ? f.elements.targets : (f.elements.local || null));
          btn.disabled = false;
          return;
        }
        closeModal();
        toast('Weiterleitung gespeichert');
        mailWarnings(r);
        ctx.reload();
      });
    },
  );
}
