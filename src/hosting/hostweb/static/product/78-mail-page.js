/* -------------------------------------------------------- mail: server page */

// #/mail shows the mail server (state, installation, certificate, webmail,
// virus scanner), its settings, the mail figures of every site, the queue
// and the journal; #/mail/<site> is the mail of one site.
function viewMail() {
  if (hashParts()[1]) {
    return domainTool('mail', 'E-Mail', 'Postfächer, Weiterleitungen und DNS-Einträge der Domain', (d, area) => mailDomainArea(area, d.name));
  }
  return mailServerPage();
}

const MAIL_SPAM_LEVELS = [
  ['low', 'niedrig – nur eindeutiger Spam'],
  ['medium', 'mittel'],
  ['high', 'hoch – auch Zweifelsfälle'],
];

// What the server did not take of a saved change (a file it could not
// write, a service that did not reload): the change is stored all the
// same, and each of these is shown as well.
function mailWarnings(r) {
  for (const w of (r && Array.isArray(r.warnings)) ? r.warnings : []) toast(w, true);
}

// What is missing before the mail server can be installed.
const MAIL_HOST_HINT = 'Mail-Hostnamen unten in den Einstellungen speichern (z. B. <span class="mono">mail.beispiel.de</span>)';

// The mail host name the DNS records and mail programs name.
function mailHost(hostname, domain) {
  return hostname || 'mail.' + domain;
}

async function mailServerPage() {
  const main = shell('mail', pageHead('E-Mail', 'Mailserver, Spamschutz und die Postfächer aller Domains') +
    '<div class="stack" data-mail><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-mail]', main);
  const load = async () => {
    let r;
    try {
      r = await api('GET', '/api/mail');
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="card pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!box.isConnected) return;
    drawMailServer(box, r || {}, load);
  };
  await load();
}

function drawMailServer(box, r, reload) {
  const st = r.status || {};
  const set = r.settings || {};
  box.innerHTML = '<section class="card pad" data-msrv></section>' +
    '<form class="card pad stack" data-mset novalidate></form>' +
    '<section class="card" data-mdoms></section>' +
    (st.installed ? '<section class="card" data-mqueue></section><section class="card" data-mlog></section>' : '');
  mailServerCard($('[data-msrv]', box), st, set, reload);
  mailSettingsForm($('[data-mset]', box), set, reload);
  mailDomainList($('[data-mdoms]', box), Array.isArray(r.domains) ? r.domains : []);
  if (st.installed) {
    mailQueueCard($('[data-mqueue]', box));
    mailLogCard($('[data-mlog]', box));
  }
}

function mailServerBadge(st) {
  if (!st.installed) return '<span class="b">nicht installiert</span>';
  const states = Object.entries(st.services || {});
  const down = states.filter(([, s]) => s !== 'active');
  return down.length ? '<span class="b warn">gestört</span>' : '<span class="b ok">läuft</span>';
}

function mailServerCard(card, st, set, reload) {
  const host = set.hostname || '';
  const webmailURL = 'https://' + (host || location.hostname) + ':' + (Number(st.webmail_port) || 8445) + '/';
  let body;
  if (!st.installed) {
    const step = (done, text) => `<li class="${done ? 'done' : ''}">${text}</li>`;
    body = '<p>Für E-Mail wird ein eigener Mailserver eingerichtet: Postfix für SMTP, Dovecot für IMAP und POP3, rspamd gegen Spam.</p>' +
      '<ol class="steps">' +
      step(!!host, host ? `Mail-Hostname <span class="mono">${esc(host)}</span> gespeichert` : MAIL_HOST_HINT) +
      step(false, 'Mailserver installieren – dabei werden die Mail-Ports in der Firewall geöffnet') +
      step(false, 'Zertifikat für den Mail-Hostnamen anfordern') +
      step(false, 'Webmail einrichten (optional)') +
      '</ol>' +
      `<div class="actions"><button type="button" class="pri" data-minstall${host ? '' : ' disabled'}>Mailserver installieren</button></div>`;
  } else {
    const services = Object.entries(st.services || {}).map(([unit, s]) => `<span class="svc"><span class="mono">${esc(unit)}</span> ${svcBadge(s)}</span>`).join(' ');
    const cert = st.cert_ok
      ? `<span class="b ok">gültig</span> bis ${esc(fmtDay(st.cert_until))}`
      : (st.cert_until ? `<span class="b bad">abgelaufen</span> seit ${esc(fmtDay(st.cert_until))}` : '<span class="b warn">keins</span> – Mailprogramme sehen eine Zertifikatswarnung');
    body = '<div class="kvs">' +
      `<div class="kv"><span>Mail-Hostname</span><span class="mono">${esc(host || '–')}</span></div>` +
      `<div class="kv"><span>Dienste</span><span class="wrap">${services || '–'}</span></div>` +
      `<div class="kv"><span>Zertifikat</span><span data-mcert>${cert}</span></div>` +
      `<div class="kv"><span>Webmail</span><span>${st.webmail ? `<a href="${esc(webmailURL)}" target="_blank" rel="noopener">${esc(webmailURL)} ↗</a>` : 'nicht eingerichtet'}</span></div>` +
      `<div class="kv"><span>Virenscanner</span><span>${st.antivirus ? '<span class="b ok">an</span>' : '<span class="b">aus</span>'}</span></div></div>` +
      // Debian's Postfix and Dovecot may be there without the panel having
      // set them up: then there is no host name yet to install them for.
      (host ? '' : `<p class="hint">${MAIL_HOST_HINT}</p>`) +
      (host && set.email ? '' : '<p class="hint">Für das Zertifikat unten Mail-Hostname und E-Mail-Adresse speichern.</p>') +
      '<div class="actions">' +
      `<button type="button" class="sm" data-mcertreq${host && set.email ? '' : ' disabled'}>Zertifikat anfordern</button>` +
      `<button type="button" class="sm" data-mwebmail>${st.webmail ? 'Webmail neu einrichten' : 'Webmail einrichten'}</button>` +
      `<button type="button" class="sm" data-mav>${set.antivirus ? 'Virenscanner ausschalten' : 'Virenscanner einschalten'}</button>` +
      `<button type="button" class="sm" data-minstall${host ? '' : ' disabled'}>Neu installieren</button></div>`;
  }
  card.innerHTML = `<div class="ch"><h2>Mailserver</h2>${mailServerBadge(st)}</div>` + body;
  // Jobs end in the job dialog; the page is drawn anew once it closes after the end.
  const job = async (btn, path, body, title, wait) => {
    btn.disabled = true;
    let started;
    try {
      started = await api('POST', path, body);
    } catch (e) {
      toast(e.message, true);
      btn.disabled = false;
      return;
    }
    jobModal(started.job, title, () => setTimeout(reload, wait || 0));
  };
  const on = (sel, fn) => {
    const b = $(sel, card);
    if (b) b.addEventListener('click', () => fn(b));
  };
  on('[data-minstall]', async (b) => {
    const ok = await confirmBox('Mailserver installieren?',
      `<p>Postfix, Dovecot, rspamd und Redis werden installiert und für <span class="mono">${esc(host)}</span> eingerichtet. ` +
        'Geöffnet werden die Ports 25, 465, 587, 993, 995, 143, 110 und 4190.</p>', 'Installieren');
    if (ok) job(b, '/api/mail/install', {}, 'Mailserver installieren');
  });
  on('[data-mcertreq]', (b) => job(b, '/api/mail/cert', {}, 'Zertifikat für ' + host));
  on('[data-mwebmail]', (b) => job(b, '/api/mail/webmail', {}, 'Webmail einrichten'));
  on('[data-mav]', async (b) => {
    const want = !set.antivirus;
    if (want) {
      const ok = await confirmBox('Virenscanner einschalten?',
        '<p>ClamAV wird installiert und prüft jede eingehende Mail. Es braucht rund 1 GB Arbeitsspeicher.</p>', 'Einschalten');
      if (!ok) return;
    }
    // The flag is stored when the server has seen the job's end.
    job(b, '/api/mail/antivirus', { on: want }, want ? 'Virenscanner einschalten' : 'Virenscanner ausschalten', 2000);
  });
}

function mailSettingsForm(form, set, reload) {
  const level = set.spam_level || 'medium';
  form.innerHTML = '<div><h2>Einstellungen</h2><p class="muted small">Gelten für alle Domains dieses Servers.</p></div>' +
    '<div class="form">' +
    `<label class="field"><span>Mail-Hostname</span><input name="hostname" class="mono" autocomplete="off" spellcheck="false" placeholder="mail.beispiel.de" value="${esc(set.hostname || '')}">` +
    '<span class="hint">Unter diesem Namen verbinden sich Mailprogramme; er muss per DNS auf diesen Server zeigen.</span></label>' +
    `<label class="field"><span>E-Mail für Let's Encrypt</span><input name="email" type="email" autocomplete="email" value="${esc(set.email || '')}">` +
    '<span class="hint">Für Hinweise zum Zertifikat des Mail-Hostnamens</span></label>' +
    '<label class="field"><span>Spamschutz</span><select name="spam_level">' +
    MAIL_SPAM_LEVELS.map(([v, l]) => `<option value="${v}"${v === level ? ' selected' : ''}>${esc(l)}</option>`).join('') + '</select></label>' +
    `<label class="field"><span>Größte Mail (MB)</span><input name="max_size_mb" type="number" min="1" max="500" value="${esc(set.max_size_mb || 50)}"></label>` +
    '</div>' +
    `<label class="check"><input type="checkbox" name="greylist"${set.greylist ? ' checked' : ''}><span>Greylisting – unbekannte Absender müssen es nach einigen Minuten erneut versuchen</span></label>` +
    '<div class="err" data-err role="alert"></div>' +
    '<div class="actions"><button type="submit" class="pri">Speichern</button></div>';
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const btn = $('button[type=submit]', form);
    const err = $('[data-err]', form);
    formError(err, '');
    const f = form.elements;
    btn.disabled = true;
    let r;
    try {
      r = await api('POST', '/api/mail/settings', {
        hostname: f.hostname.value.trim(),
        email: f.email.value.trim(),
        spam_level: f.spam_level.value,
        greylist: f.greylist.checked,
        max_size_mb: Number(f.max_size_mb.value) || 0,
      });
    } catch (e) {
      const field = /Hostname/.test(e.message) ? f.hostname : /Mailgröße/.test(e.message) ? f.max_size_mb : null;
      formError(err, e.message, field);
      btn.disabled = false;
      return;
    }
    toast('Einstellungen gespeichert');
    mailWarnings(r);
    reload();
  });
}

function mailDomainList(card, domains) {
  const rows = domains.map((d) => '<tr>' +
    `<td><a href="#/mail/${encodeURIComponent(d.name)}"><b class="name">${escName(d.name)}</b></a></td>` +
    `<td>${d.on ? '<span class="b ok">an</span>' : '<span class="b">aus</span>'}</td>` +
    `<td class="r">${esc(d.boxes)}</td><td class="r">${esc(d.aliases)}</td>` +
    `<td class="r"><a class="btn sm" href="#/mail/${encodeURIComponent(d.name)}">Verwalten ›</a></td></tr>`).join('');
  card.innerHTML = '<div class="ch pad"><h2>Domains</h2></div>' +
    (domains.length
      ? '<div class="tw"><table><thead><tr><th>Domain</th><th>E-Mail</th><th class="r">Postfächer</th><th class="r">Weiterleitungen</th><th class="r"></th></tr></thead>' +
        `<tbody>${rows}</tbody></table></div>`
      : '<div class="pad empty"><b>Noch keine Domain</b><p>Lege zuerst eine Website an.</p>' +
        '<p><a class="btn pri" href="#/domains">Zu Websites &amp; Domains</a></p></div>');
}
