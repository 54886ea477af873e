/* ------------------------------------------------------------ support pages */

// Tickets live at the vendor; these pages only show what the relay hands
// through, and every value of it is escaped.

function tkStatus(status) {
  if (status === 'closed') return '<span class="b">geschlossen</span>';
  if (status === 'answered') return '<span class="b ok">beantwortet</span>';
  return '<span class="b warn">offen</span>';
}

function helpFragment() {
  const product = state.info.product || 'hosting';
  return product === 'game' ? 'gameserver' : product;
}

function supportBack() {
  return '<a class="back" href="#/support">← Support</a>';
}

// #/support, #/support/neu and #/support/<id> share the navigation entry.
async function viewSupport() {
  const sub = hashParts()[1] || '';
  if (sub === 'neu') return supportNew();
  if (sub) return supportTicket(decodeURIComponent(sub));
  const help = esc((state.info.vendor || '') + '/hilfe#' + helpFragment());
  shell('support', pageHead('Support', 'Probleme melden, Fragen stellen – und sehen, welche Probleme bereits bekannt sind',
    `<a class="btn" href="${help}" target="_blank" rel="noopener">Hilfe &amp; FAQ ↗</a>` +
      '<a class="btn pri" href="#/support/neu">+ Neues Ticket</a>') +
    '<div class="tabs" role="tablist" data-tk-tabs>' +
    '<button type="button" class="tab on" role="tab" aria-selected="true" data-tab="mine">Meine Tickets</button>' +
    '<button type="button" class="tab" role="tab" aria-selected="false" data-tab="public">Bekannte Probleme</button></div>' +
    '<div class="card tabcard" data-tk-list><div class="pad empty">Lade …</div></div>');
  const box = $('[data-tk-list]');
  let d;
  try {
    d = await api('GET', '/api/support');
  } catch (e) {
    if (box.isConnected) box.innerHTML = `<div class="pad"><div class="note bad">${esc(e.message)}</div></div>`;
    return;
  }
  if (!box.isConnected) return;
  d = d || {};
  const draw = (tab) => {
    document.querySelectorAll('[data-tk-tabs] .tab').forEach((t) => {
      const on = t.dataset.tab === tab;
      t.classList.toggle('on', on);
      t.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    const mine = tab === 'mine';
    const list = (Array.isArray(d[tab]) ? d[tab] : []).map((t) => ({ ...t, updatedAt: Date.parse(t.updated) || 0 }));
    if (!list.length) {
      box.innerHTML = mine
        ? '<div class="empty">Noch keine Tickets. <a href="#/support/neu">Problem melden →</a></div>'
        : '<div class="empty">Zurzeit sind keine Probleme bekannt.</div>';
      return;
    }
    const count = mine
      ? { label: 'Nachrichten', key: 'replies', html: (t) => esc(t.replies || 0), cls: 'r' }
      : { label: 'Betroffen', key: 'affected', html: (t) => esc(t.affected || 0) + (t.i_affected ? ' (auch du)' : ''), cls: 'r' };
    dataTable(box, {
      id: 'support-' + tab,
      items: list,
      sort: 'updatedAt',
      desc: true,
      text: (t) => [t.number, t.subject, t.category_name].join(' '),
      href: (t) => '#/support/' + encodeURIComponent(t.id),
      cols: [
        {
          label: 'Betreff',
          key: 'subject',
          html: (t) => `<a href="#/support/${encodeURIComponent(t.id)}"><b>${esc(t.subject)}</b></a>` +
            (t.unread ? ' <span class="b info">neue Antwort</span>' : '') +
            `<div class="muted small">#${esc(t.number)} · ${esc(t.category_name)}</div>`,
        },
        { label: 'Status', key: 'status', html: (t) => tkStatus(t.status) },
        count,
        { label: 'Aktualisiert', key: 'updatedAt', html: (t) => esc(fmtDate(t.updated)), cls: 'nowrap' },
      ],
    });
  };
  document.querySelectorAll('[data-tk-tabs] .tab').forEach((t) => t.addEventListener('click', () => draw(t.dataset.tab)));
  draw('mine');
}

function contactBox(c) {
  if (!c || !c.email) {
    return '<div class="note bad">Bitte zuerst unter <a href="#/account">Konto</a> Name und E-Mail hinterlegen, damit wir dich erreichen können.</div>';
  }
  return `<div>${esc(c.name)}</div><div>${esc(c.email)}</div>` + (c.phone ? `<div>${esc(c.phone)}</div>` : '');
}

async function supportNew() {
  shell('support', supportBack() +
    pageHead('Neues Ticket', 'Beschreibe das Problem so genau wie möglich – wir melden uns im Panel und per E-Mail') +
    '<div data-tk-new><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-tk-new]');
  const [contact, list] = await Promise.all([
    api('GET', '/api/account/contact').catch(() => ({})),
    api('GET', '/api/support').catch((e) => ({ failed: e.message })),
  ]);
  if (!box.isConnected) return;
  if (list && list.failed) {
    box.innerHTML = `<div class="note bad">${esc(list.failed)}</div>`;
    return;
  }
  const cats = (list && list.categories) || {};
  const options = Object.keys(cats).map((k) => `<option value="${esc(k)}">${esc(cats[k])}</option>`).join('');
  box.innerHTML =
    '<div class="row">' +
    '<form class="card pad col2 stack" data-tk-form novalidate>' +
    `<label class="field"><span>Worum geht es?</span><select name="category">${options}</select></label>` +
    '<label class="field"><span>Betreff</span><input name="subject" maxlength="160" required></label>' +
    '<label class="field"><span>Beschreibung</span><textarea name="text" rows="9" required></textarea></label>' +
    '<div class="err" data-err role="alert"></div>' +
    '<div class="actions"><button type="submit" class="pri">Ticket senden</button></div></form>' +
    '<aside class="card pad col1 stack" data-tk-sent><h2>Wird mitgesendet</h2>' +
    `<div class="kvs"><div class="muted small">Kontakt</div>${contactBox(contact)}</div>` +
    `<div class="kvs"><div class="muted small">Panel</div><div>${esc(state.info.name)} ${esc(state.info.version)}</div></div>` +
    '<div class="kvs"><div class="muted small">Server</div><div>der Hostname dieses Servers</div></div>' +
    '<p class="muted small">Deine Kontaktdaten sieht nur der Support. Wird dein Ticket als „bekanntes Problem“ für andere freigegeben, sehen diese nur Betreff und Text.</p>' +
    '</aside></div>';
  const form = $('[data-tk-form]', box);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const err = $('[data-err]', form);
    formError(err, '');
    for (const name of ['subject', 'text']) {
      if (!form.elements[name].value.trim()) {
        formError(err, 'Bitte Betreff und Beschreibung ausfüllen.', form.elements[name]);
        return;
      }
    }
    const btn = $('button[type=submit]', form);
    btn.disabled = true;
    let t;
    try {
      t = await api('POST', '/api/support', {
        category: form.elements.category.value,
        subject: form.elements.subject.value.trim(),
        text: form.elements.text.value,
      });
    } catch (e) {
      formError(err, e.message);
      btn.disabled = false;
      return;
    }
    toast('Ticket gesendet');
    location.hash = '#/support/' + encodeURIComponent((t && t.id) || '');
  });
}

function ticketHTML(t) {
  const closed = t.status === 'closed';
  let html = supportBack() +
    `<div class="head"><div class="ht"><h1>${esc(t.subject)}</h1>` +
    `<div class="hs">#${esc(t.number)} · ${esc(t.category_name)} · eröffnet ${esc(fmtDate(t.created))}</div></div>` +
    `<div class="ha">${t.public ? '<span class="b info">bekanntes Problem</span>' : ''}${tkStatus(t.status)}</div></div>`;
  html += '<div class="stack">';
  if (t.public) {
    const n = Number(t.affected) || 0;
    html += '<div class="card pad ch" data-affected>' +
      `<b>${n} ${n === 1 ? 'Kunde ist betroffen' : 'Kunden sind betroffen'}</b>` +
      (t.own ? '' : `<label class="check"><input type="checkbox" data-me${t.i_affected ? ' checked' : ''}><span>Betrifft mich auch</span></label>`) +
      '</div>';
  }
  const msgs = (Array.isArray(t.messages) ? t.messages : [])
    .map((m) => {
      const from = String(m.from || '').replace(/[^a-z0-9_-]/gi, '');
      return `<article class="msg${from ? ' from-' + from : ''}${m.mine ? ' mine' : ''}">` +
        `<div class="mhd"><b>${esc(m.author)}</b><span>${esc(fmtDate(m.time))}</span></div><div class="txt">${esc(m.text)}</div></article>`;
    })
    .join('');
  html += `<div class="thread" data-thread>${msgs}</div>`;
  if (closed && !t.own) {
    html += '<div class="card pad muted" data-closed>Dieses Ticket ist geschlossen.</div>';
  } else {
    const label = t.own ? 'Antwort' : 'Kommentar (für alle sichtbar, ohne deine Kontaktdaten)';
    html += '<form class="card pad stack" data-reply novalidate>' +
      `<label class="field"><span>${esc(label)}</span><textarea name="text" rows="5" required></textarea></label>` +
      (closed ? '<p class="hint">Mit einer Antwort wird das Ticket wieder geöffnet.</p>' : '') +
      '<div class="err" data-err role="alert"></div><div class="actions">' +
      (t.own && !closed ? '<button type="button" data-close-ticket>Ticket schließen</button>' : '') +
      `<button type="submit" class="pri">${t.own ? 'Antworten' : 'Kommentieren'}</button></div></form>`;
  }
  return html + '</div>';
}

async function supportTicket(id) {
  const main = shell('support', supportBack() + '<div class="card pad empty" data-ticket>Lade …</div>');
  const path = '/api/support/' + encodeURIComponent(id);
  let t;
  try {
    t = await api('GET', path);
  } catch (e) {
    const box = $('[data-ticket]');
    if (box) box.outerHTML = `<div class="note bad">${esc(e.message)}</div>`;
    return;
  }
  const draw = (ticket) => {
    if (!main.isConnected) return;
    t = ticket || {};
    main.innerHTML = ticketHTML(t);
    bind();
  };
  const bind = () => {
    const me = $('[data-me]', main);
    if (me) {
      me.addEventListener('change', async () => {
        me.disabled = true;
        try {
          draw(await api('POST', path + '/affected', { on: me.checked }));
        } catch (e) {
          toast(e.message, true);
          me.checked = !me.checked;
          me.disabled = false;
        }
      });
    }
    const form = $('[data-reply]', main);
    if (!form) return;
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const err = $('[data-err]', form);
      const text = form.elements.text.value;
      if (!text.trim()) {
        formError(err, 'Bitte einen Text eingeben.', form.elements.text);
        return;
      }
      const btn = $('button[type=submit]', form);
      btn.disabled = true;
      try {
        draw(await api('POST', path + '/reply', { text }));
        toast('Gesendet');
      } catch (e) {
        toast(e.message, true);
        btn.disabled = false;
      }
    });
    const close = $('[data-close-ticket]', form);
    if (close) {
      close.addEventListener('click', async () => {
        const ok = await confirmBox('Ticket schließen', 'Ist das Problem gelöst? Du kannst es mit einer Antwort jederzeit wieder öffnen.', 'Schließen');
        if (!ok) return;
        try {
          draw(await api('POST', path + '/close'));
        } catch (e) {
          toast(e.message, true);
        }
      });
    }
  };
  draw(t);
}
