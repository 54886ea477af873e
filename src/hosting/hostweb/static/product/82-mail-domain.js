/* ----------------------------------------------------- mail: one site */

// One site's mail: the switch with its catch-all address, the mailboxes,
// the aliases, the DNS records to publish and the data for mail programs.
async function mailDomainArea(area, name) {
  const reload = () => area.isConnected && mailDomainArea(area, name);
  let d;
  let server = {};
  try {
    [d, server] = await Promise.all([
      api('GET', '/api/mail/domains/' + encodeURIComponent(name)),
      // The server's state only adds notes: the page works without it.
      api('GET', '/api/mail').catch(() => ({})),
    ]);
  } catch (e) {
    if (area.isConnected) area.innerHTML = errNote(e.message);
    return;
  }
  if (!area.isConnected) return;
  const st = (server && server.status) || {};
  const ctx = { name, d, installed: !!st.installed, webmail: st.webmail ? st : null, host: mailHost(d.hostname, name), reload };
  area.innerHTML = '<div class="stack">' +
    (ctx.installed ? '' : '<div class="note info">Der Mailserver ist noch nicht installiert. Alles hier wird gespeichert und mit der Installation übernommen. <a href="#/mail">Zum Mailserver</a></div>') +
    '<form class="card pad stack" data-mdom novalidate></form>' +
    '<section class="card" data-mboxes></section>' +
    '<section class="card" data-maliases></section>' +
    '<section class="card" data-mdns></section>' +
    '<section class="card pad" data-mclient></section></div>';
  mailSwitchForm($('[data-mdom]', area), ctx);
  mailBoxList($('[data-mboxes]', area), ctx);
  mailAliasList($('[data-maliases]', area), ctx);
  mailDNSCard($('[data-mdns]', area), ctx);
  mailClientCard($('[data-mclient]', area), ctx);
}

function mailSwitchForm(form, ctx) {
  const d = ctx.d;
  form.innerHTML = `<div class="ch"><h2>E-Mail für ${esc(ctx.name)}</h2>${d.on ? '<span class="b ok">an</span>' : '<span class="b">aus</span>'}</div>` +
    `<label class="check"><input type="checkbox" name="on"${d.on ? ' checked' : ''}><span>E-Mail für diese Domain empfangen und senden</span></label>` +
    `<label class="field"><span>Sammeladresse</span><input name="catch_all" type="email" class="mono" autocomplete="off" spellcheck="false" placeholder="${esc('postfach@' + ctx.name)}" value="${esc(d.catch_all || '')}">` +
    '<span class="hint">Bekommt alle Mails an Adressen dieser Domain, die es nicht gibt. Leer lassen, damit sie abgewiesen werden.</span></label>' +
    '<div class="err" data-err role="alert"></div>' +
    '<div class="actions"><button type="submit" class="pri">Speichern</button></div>';
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const btn = $('button[type=submit]', form);
    const err = $('[data-err]', form);
    formError(err, '');
    btn.disabled = true;
    const on = form.elements.on.checked;
    let r;
    try {
      r = await api('POST', '/api/mail/domains/' + encodeURIComponent(ctx.name), { on, catch_all: form.elements.catch_all.value.trim() });
    } catch (e) {
      formError(err, e.message, /Sammeladresse/.test(e.message) ? form.elements.catch_all : null);
      btn.disabled = false;
      return;
    }
    toast(on ? 'E-Mail eingeschaltet' : 'E-Mail ausgeschaltet');
    mailWarnings(r);
    ctx.reload();
  });
}

function mailDNSCard(card, ctx) {
  const rows = Array.isArray(ctx.d.dns) ? ctx.d.dns : [];
  card.innerHTML = '<div class="ch pad"><div><h2>DNS-Einträge</h2><div class="muted small">Beim Anbieter der Domain in der DNS-Zone eintragen</div></div></div>' +
    '<div class="tw"><table class="mdns"><thead><tr><th>Typ</th><th>Name</th><th>Wert</th><th class="r"></th></tr></thead><tbody>' +
    rows.map((r, i) => '<tr>' +
      `<td><span class="b info">${esc(r.type)}</span></td>` +
      `<td class="mono name">${escName(r.name)}</td>` +
      `<td><div class="mono wrap" data-dval>${esc(r.value)}</div><div class="hint">${esc(r.hint)}</div></td>` +
      `<td class="r"><button type="button" class="sm" data-dcopy="${i}">Kopieren</button></td></tr>`).join('') +
    '</tbody></table></div>' +
    (ctx.d.on ? '' : '<p class="pad hint">Der DKIM-Eintrag (Unterschrift ausgehender Mails) erscheint, sobald E-Mail für die Domain eingeschaltet ist.</p>');
  card.querySelectorAll('[data-dcopy]').forEach((b) => b.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(rows[Number(b.dataset.dcopy)].value);
      toast('Wert kopiert');
    } catch (e) {
      toast('Kopieren nicht möglich – bitte den Wert markieren', true);
    }
  }));
}

function mailClientCard(card, ctx) {
  const h = ctx.host;
  const kv = (k, v) => `<div class="kv"><span>${esc(k)}</span><span class="mono">${esc(v)}</span></div>`;
  const webmail = ctx.webmail ? 'https://' + (ctx.d.hostname || location.hostname) + ':' + (Number(ctx.webmail.webmail_port) || 8445) + '/' : '';
  card.innerHTML = '<h2>Mailprogramm einrichten</h2>' +
    '<div class="kvs">' +
    kv('Benutzername', 'die vollständige E-Mail-Adresse') +
    kv('IMAP (eingehend)', h + ' · Port 993 · SSL/TLS') +
    kv('POP3 (eingehend)', h + ' · Port 995 · SSL/TLS') +
    kv('SMTP (ausgehend)', h + ' · Port 587 · STARTTLS') +
    (webmail ? `<div class="kv"><span>Webmail</span><span><a href="${esc(webmail)}" target="_blank" rel="noopener">${esc(webmail)} ↗</a></span></div>` : '') +
    '</div>';
}
