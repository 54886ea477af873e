/* ---------------------------------------------- mail: queue and journal */

async function mailQueueCard(card) {
  const reload = () => card.isConnected && mailQueueCard(card);
  let r;
  try {
    r = await api('GET', '/api/mail/queue');
  } catch (e) {
    if (card.isConnected) card.innerHTML = `<div class="ch pad"><h2>Warteschlange</h2></div><div class="pad">${errNote(e.message)}</div>`;
    return;
  }
  if (!card.isConnected) return;
  const items = Array.isArray(r.items) ? r.items : [];
  card.innerHTML = '<div class="ch pad"><div><h2>Warteschlange</h2><div class="muted small">Mails, die noch nicht zugestellt werden konnten</div></div>' +
    (items.length ? '<span class="grow"></span><button type="button" class="sm" data-qflush>Jetzt zustellen</button><button type="button" class="sm danger" data-qall>Alle löschen</button>' : '') + '</div>' +
    (items.length
      ? '<div class="tw"><table><thead><tr><th>Eingang</th><th>Absender</th><th>Empfänger</th><th class="r">Größe</th><th>Grund</th><th class="r"></th></tr></thead><tbody>' +
        items.map((q, i) => '<tr>' +
          `<td class="nowrap" title="${esc(q.id)}">${esc(fmtAgo(new Date(Number(q.arrival) * 1000)))}</td>` +
          `<td class="mono wrap">${esc(q.sender || '–')}</td>` +
          `<td class="mono wrap">${esc((q.recipients || []).join(', '))}</td>` +
          `<td class="r nowrap">${esc(fmtBytes(q.size))}</td>` +
          `<td class="wrap small">${esc(q.reason || q.queue || '')}</td>` +
          `<td class="r"><button type="button" class="sm danger" data-qdel="${i}">Löschen</button></td></tr>`).join('') +
        '</tbody></table></div>'
      : '<div class="pad empty">Die Warteschlange ist leer.</div>');
  const act = async (btn, body, done) => {
    btn.disabled = true;
    try {
      await api('POST', '/api/mail/queue', body);
    } catch (e) {
      toast(e.message, true);
      btn.disabled = false;
      return;
    }
    toast(done);
    reload();
  };
  const flush = $('[data-qflush]', card);
  if (flush) flush.addEventListener('click', () => act(flush, { op: 'flush', id: '' }, 'Zustellung angestoßen'));
  const all = $('[data-qall]', card);
  if (all) {
    all.addEventListener('click', async () => {
      const ok = await confirmBox('Alle Mails der Warteschlange löschen?', `<p>${esc(items.length)} Mails werden gelöscht und nie zugestellt.</p>`, 'Alle löschen', true);
      if (ok) act(all, { op: 'delete', id: 'ALL' }, 'Warteschlange geleert');
    });
  }
  card.querySelectorAll('[data-qdel]').forEach((b) => b.addEventListener('click', async () => {
    const q = items[Number(b.dataset.qdel)];
    const ok = await confirmBox('Mail löschen?', `<p>Die Mail <span class="mono">${esc(q.id)}</span> von <span class="mono">${esc(q.sender || '–')}</span> wird gelöscht und nicht zugestellt.</p>`, 'Löschen', true);
    if (ok) act(b, { op: 'delete', id: q.id }, 'Mail gelöscht');
  }));
}

async function mailLogCard(card) {
  card.innerHTML = '<div class="ch pad"><div><h2>Protokoll</h2><div class="muted small">Die letzten Einträge von Postfix, Dovecot und rspamd</div></div>' +
    '<span class="grow"></span><button type="button" class="sm" data-lreload>Neu laden</button></div><div class="pad" data-lbody><div class="empty">Lade …</div></div>';
  $('[data-lreload]', card).addEventListener('click', () => mailLogCard(card));
  const body = $('[data-lbody]', card);
  let r;
  try {
    r = await api('GET', '/api/mail/log');
  } catch (e) {
    if (body.isConnected) body.innerHTML = errNote(e.message);
    return;
  }
  if (!body.isConnected) return;
  const text = String((r && r.log) || '').trim();
  body.innerHTML = text ? logPane('Mail-Protokoll', '', '', 'data-log') : '<div class="empty">Keine Einträge.</div>';
  if (text) {
    const pre = $('[data-log]', body);
    pre.textContent = text;
    pre.scrollTop = pre.scrollHeight;
  }
}
