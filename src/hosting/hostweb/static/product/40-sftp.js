/* ------------------------------------------------------------------ SFTP */

function sftpSection(d, info) {
  const st = document.getElementById('sfst');
  const body = document.getElementById('sfbody');
  if (!st || !body) return;
  const port = (info && info.port) || 22;
  const host = location.hostname;
  const redraw = () => sftpSection(d, info);
  st.innerHTML = d.sftp ? '<span class="b ok">aktiv</span>' : '<span class="b">aus</span>';
  if (d.sftp) {
    body.innerHTML =
      '<div class="kvs">' +
      `<div class="kv"><span>Server</span><span class="mono">${esc(host)}</span></div>` +
      `<div class="kv"><span>Port</span><span class="mono">${esc(port)}</span></div>` +
      `<div class="kv"><span>Benutzer</span><span class="mono">${esc(d.sys_user)}</span></div>` +
      `<div class="kv"><span>FTPS</span><span>${d.ftp ? 'an' : 'aus'}</span></div></div>` +
      '<p class="hint">Das Passwort wird nur beim Setzen einmal angezeigt.</p>' +
      '<div class="actions"><button type="button" class="sm" data-sreset>Neues Passwort</button><button type="button" class="sm danger" data-soff>SFTP abschalten</button></div>';
  } else {
    body.innerHTML =
      `<p>Zugang für FileZilla &amp; Co. mit dem Systembenutzer <span class="mono">${esc(d.sys_user)}</span> – er sieht nur die Ordner dieser Website.</p>` +
      '<div class="form"><label class="field"><span>Eigenes Passwort (optional)</span><input type="password" data-spw autocomplete="new-password" placeholder="leer = wird erzeugt" minlength="10"></label></div>' +
      '<div class="actions"><button type="button" class="pri sm" data-son>SFTP aktivieren</button></div>';
  }
  // On the site's page the FTP page is one step away: FTPS and the extra accounts live there.
  if (hashParts()[0] !== 'sftp') {
    const n = Array.isArray(d.ftp_accounts) ? d.ftp_accounts.length : 0;
    body.insertAdjacentHTML('beforeend', `<p class="small"><a href="#/sftp/${encodeURIComponent(d.name)}">${n ? esc(n + ' weitere Zugänge') : 'Weitere Zugänge'} und FTPS verwalten →</a></p>`);
  }
  const send = async (btn, req) => {
    btn.disabled = true;
    let r;
    try {
      r = await api('POST', '/api/domains/' + encodeURIComponent(d.name) + '/sftp', req);
    } catch (e) {
      toast(e.message, true);
      btn.disabled = false;
      return;
    }
    d.sftp = !!r.enabled;
    if (!d.sftp) d.ftp = false;
    if (r.password) sftpPasswordDialog(host, port, r.user || d.sys_user, r.password);
    else toast(d.sftp ? 'SFTP aktiviert' : 'SFTP abgeschaltet');
    redraw();
  };
  const on = $('[data-son]', body);
  if (on) on.addEventListener('click', () => send(on, { enabled: true, password: $('[data-spw]', body).value, reset: false }));
  const reset = $('[data-sreset]', body);
  if (reset) reset.addEventListener('click', () => send(reset, { enabled: true, password: '', reset: true }));
  const off = $('[data-soff]', body);
  if (off) {
    off.addEventListener('click', async () => {
      const ok = await confirmBox('SFTP abschalten?', `<p>Der Zugang von <span class="mono">${esc(d.sys_user)}</span> per SFTP und FTPS wird gesperrt.</p>`, 'Abschalten', true);
      if (ok) send(off, { enabled: false, password: '', reset: false });
    });
  }
}

function sftpPasswordDialog(host, port, user, password) {
  openModal(
    '<div class="mh"><h2>SFTP-Zugang</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>' +
      '<div class="mb"><div class="kvs">' +
      `<div class="kv"><span>Server</span><span class="mono">${esc(host)}</span></div>` +
      `<div class="kv"><span>Port</span><span class="mono">${esc(port)}</span></div>` +
      `<div class="kv"><span>Benutzer</span><span class="mono">${esc(user)}</span></div>` +
      `<div class="kv"><span>Passwort</span><span class="mono secret" data-pw>${esc(password)}</span></div></div>` +
      '<div class="note">Das Passwort wird nur jetzt angezeigt – bitte gleich notieren.</div></div>' +
      '<div class="mf"><button type="button" class="pri" data-close>Fertig</button></div>',
  );
}
