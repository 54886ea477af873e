/* ---------------------------------------------------------- SFTP sessions */

async function sftpSessions(container, site) {
  // The page timer belongs to whichever page is shown: a list that is gone
  // stops only the timer it installed itself.
  let timer = null;
  const refresh = async () => {
    if (!container.isConnected) {
      if (timer) clearInterval(timer);
      if (timer && state.timer === timer) state.timer = null;
      return;
    }
    let list;
    try {
      const r = await api('GET', '/api/sftp/sessions');
      list = Array.isArray(r.sessions) ? r.sessions : [];
    } catch (e) {
      if (container.isConnected) container.innerHTML = `<div class="pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!container.isConnected) return;
    if (site) list = list.filter((s) => s.domain === site);
    if (!list.length) {
      container.innerHTML = `<div class="pad empty">${site ? 'Gerade ist mit diesem Zugang niemand per SFTP verbunden.' : 'Gerade ist niemand per SFTP verbunden.'}</div>`;
      return;
    }
    container.innerHTML = '<div class="tw"><table><thead><tr>' + (site ? '' : '<th>Domain</th>') +
      '<th>Benutzer</th><th>Von IP</th><th>Verbunden seit</th><th class="r"></th></tr></thead><tbody>' +
      list.map((s, i) => '<tr>' +
        (site ? '' : `<td><a href="#/sftp/${encodeURIComponent(s.domain)}">${esc(s.domain)}</a></td>`) +
        `<td><span class="mono name">${escName(s.user)}</span> <span class="b info">${esc(s.proto || 'SFTP')}</span></td>` +
        `<td class="mono">${esc(s.ip || '–')}</td><td>${esc(fmtSessionAge(s.seconds))}</td>` +
        `<td class="r"><button type="button" class="sm danger" data-kick="${i}">Trennen</button></td></tr>`).join('') +
      '</tbody></table></div>';
    container.querySelectorAll('[data-kick]').forEach((b) =>
      b.addEventListener('click', async () => {
        const s = list[Number(b.dataset.kick)];
        const ok = await confirmBox('Sitzung trennen?',
          `<p>Die Verbindung von <b>${esc(s.domain)}</b> wird beendet, laufende Übertragungen brechen ab.</p>`, 'Trennen', true);
        if (!ok) return;
        try {
          await api('POST', '/api/sftp/sessions/kick', { pid: Number(s.pid), domain: s.domain, account: String(s.user || '').startsWith('f_') ? s.user : '' });
          toast('Sitzung getrennt');
        } catch (e) {
          toast(e.message, true);
        }
        refresh();
      }),
    );
  };
  await refresh();
  if (!container.isConnected) return;
  stopTimer();
  timer = setInterval(refresh, 15000);
  state.timer = timer;
}

function viewSftpSessions() {
  const main = shell('sftpsessions',
    pageHead('FTP-Sitzungen', 'Wer gerade per SFTP mit dem Server verbunden ist – aktualisiert sich alle 15 Sekunden') +
      '<div class="card" data-sess><div class="pad empty">Lade …</div></div>');
  return sftpSessions($('[data-sess]', main), '');
}
