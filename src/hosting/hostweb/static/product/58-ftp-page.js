/* ------------------------------------------------------- FTP / SFTP page */

// One site's logins for FileZilla & Co.: the FTPS server, the site user's
// own SFTP/FTPS access, its extra accounts and who is connected right now.
function viewSFTP() {
  return domainTool('sftp', 'FTP / SFTP', 'Zugänge für FileZilla & Co. per SFTP und FTPS', async (site, area) => {
    area.innerHTML =
      '<section class="card pad" data-ftpsrv><div class="pad empty">Lade …</div></section>' +
      '<section class="card pad"><div class="ch"><h2>Zugang der Website</h2><span id="sfst"></span></div><div id="sfbody"></div><div data-ftps></div></section>' +
      '<section class="card pad"><div class="ch"><div><h2>Weitere Zugänge</h2><div class="muted small">Eigene Logins, jeweils auf einen Ordner der Website beschränkt</div></div>' +
      '<button type="button" class="sm pri" data-acadd>+ Zugang</button></div><div data-aclist></div></section>' +
      '<section class="card"><div class="ch pad"><h2>Verbunden</h2></div><div data-sess><div class="pad empty">Lade …</div></div></section>';
    let info = { port: 22 };
    let status = null;
    try {
      const det = await api('GET', '/api/domains/' + encodeURIComponent(site.name));
      if (det && det.domain) Object.assign(site, det.domain);
      if (det && det.sftp) info = det.sftp;
    } catch (e) {
      toast(e.message, true);
    }
    if (!area.isConnected) return;
    const page = {
      site,
      info,
      status: () => status,
      redraw: () => {
        ftpsSwitch(page);
        accountList(page);
      },
    };
    const loadStatus = async () => {
      const box = $('[data-ftpsrv]', area);
      try {
        status = await api('GET', '/api/ftp');
      } catch (e) {
        status = null;
        if (box) box.innerHTML = errNote(e.message);
        return;
      }
      if (box) ftpServerCard(box, status, loadStatus);
      page.redraw();
    };
    // The site user's section redraws itself; the FTPS switch below it follows.
    const sftpBody = $('#sfbody', area);
    new MutationObserver(() => ftpsSwitch(page)).observe(sftpBody, { childList: true });
    sftpSection(site, info);
    $('[data-acadd]', area).addEventListener('click', () => accountDialog(page, null));
    await loadStatus();
    sftpSessions($('[data-sess]', area), site.name);
  });
}

function ftpServerCard(box, st, reload) {
  const range = `${st.passive_min}–${st.passive_max}`;
  const badge = !st.installed ? '<span class="b">nicht eingerichtet</span>'
    : st.active ? '<span class="b ok">läuft</span>' : '<span class="b warn">gestoppt</span>';
  box.innerHTML = `<div class="ch"><h2>FTPS-Server</h2>${badge}</div>` +
    (st.installed
      ? '<p>FTP nur mit TLS: in FileZilla Protokoll „FTP“, Verschlüsselung „Explizites FTP über TLS“.</p>' +
        `<div class="kvs"><div class="kv"><span>Port</span><span class="mono">21</span></div>` +
        `<div class="kv"><span>Datenkanal (passiv)</span><span class="mono">${esc(range)}</span></div></div>`
      : '<p>SFTP braucht keinen eigenen Server. Für FTPS (FTP mit TLS) wird vsftpd eingerichtet.</p>') +
    `<div class="actions"><button type="button" class="sm${st.installed ? '' : ' pri'}" data-ftpsetup>${st.installed ? 'Neu einrichten' : 'FTP-Server einrichten'}</button></div>`;
  $('[data-ftpsetup]', box).addEventListener('click', async (ev) => {
    const btn = ev.currentTarget;
    const ok = await confirmBox('FTP-Server einrichten?',
      '<p>vsftpd wird installiert und nur für FTP mit TLS eingerichtet. ' +
        `Geöffnet werden Port <span class="mono">21</span> und die Ports <span class="mono">${esc(range)}</span> für den Datenkanal.</p>`,
      'Einrichten');
    if (!ok) return;
    btn.disabled = true;
    let r;
    try {
      r = await api('POST', '/api/ftp/setup', {});
    } catch (e) {
      toast(e.message, true);
      btn.disabled = false;
      return;
    }
    jobModal(r.job, 'FTP-Server (FTPS) einrichten', () => reload());
  });
}

// FTPS for the site's own user uses its SFTP password, so it is offered
// only while SFTP is on.
function ftpsSwitch(page) {
  const box = $('[data-ftps]');
  if (!box) return;
  const d = page.site;
  const st = page.status();
  if (!d.sftp) {
    box.innerHTML = '';
    return;
  }
  const ready = st && st.installed;
  box.innerHTML = '<label class="check"><input type="checkbox" data-ftpon' + (d.ftp ? ' checked' : '') + (ready || d.ftp ? '' : ' disabled') + '>' +
    '<span>Auch per FTPS (FTP mit TLS) mit demselben Passwort</span></label>' +
    (ready ? '' : '<p class="hint">Dafür zuerst oben den FTP-Server einrichten.</p>');
  const cb = $('[data-ftpon]', box);
  cb.addEventListener('change', async () => {
    const on = cb.checked;
    cb.disabled = true;
    try {
      await api('POST', '/api/domains/' + encodeURIComponent(d.name) + '/ftp', { on });
      d.ftp = on;
      toast(on ? 'FTPS eingeschaltet' : 'FTPS ausgeschaltet');
    } catch (e) {
      cb.checked = !on;
      toast(e.message, true);
    }
    cb.disabled = false;
    sftpSection(d, page.info);
  });
}

function accountList(page) {
  const box = $('[data-aclist]');
  if (!box) return;
  const d = page.site;
  const list = Array.isArray(d.ftp_accounts) ? d.ftp_accounts : [];
  if (!list.length) {
    box.innerHTML = '<div class="empty">Noch keine weiteren Zugänge. Ein Zugang sieht nur seinen Ordner – praktisch für Agenturen oder Fotografen.</div>';
    return;
  }
  box.innerHTML = '<div class="tw"><table><thead><tr><th>Login</th><th>Ordner</th><th>Erlaubt</th><th>Angelegt</th><th class="r"></th></tr></thead><tbody>' +
    list.map((a, i) => '<tr>' +
      `<td class="mono name">${escName(a.name)}</td>` +
      `<td><span class="chip mono">${esc('/' + (a.folder || ''))}</span></td>` +
      `<td>${a.sftp ? '<span class="b info">SFTP</span> ' : ''}${a.ftp ? '<span class="b info">FTPS</span>' : ''}</td>` +
      `<td>${esc(fmtDay(a.created))}</td>` +
      `<td class="r nowrap"><button type="button" class="sm" data-acedit="${i}">Bearbeiten</button> ` +
      `<button type="button" class="sm" data-acpw="${i}">Neues Passwort</button> ` +
      `<button type="button" class="sm danger" data-acdel="${i}">Löschen</button></td></tr>`).join('') +
    '</tbody></table></div>';
  box.querySelectorAll('[data-acedit]').forEach((b) => b.addEventListener('click', () => accountDialog(page, list[Number(b.dataset.acedit)])));
  box.querySelectorAll('[data-acpw]').forEach((b) => b.addEventListener('click', async () => {
    const a = list[Number(b.dataset.acpw)];
    const ok = await confirmBox('Neues Passwort?', `<p>Für <span class="mono">${esc(a.name)}</span> wird ein neues Passwort erzeugt; das alte gilt dann nicht mehr.</p>`, 'Neues Passwort', false, true);
    if (!ok) return;
    b.disabled = true;
    try {
      const r = await api('POST', '/api/domains/' + encodeURIComponent(d.name) + '/accounts', { ...a, reset: true });
      if (r.password) accountPasswordDialog(page, r.user, r.password);
    } catch (e) {
      toast(e.message, true);
    }
    b.disabled = false;
  }));
  box.querySelectorAll('[data-acdel]').forEach((b) => b.addEventListener('click', async () => {
    const a = list[Number(b.dataset.acdel)];
    const ok = await confirmBox('Zugang löschen?',
      `<p>Der Login <span class="mono">${esc(a.name)}</span> wird entfernt, laufende Verbindungen werden getrennt. Die Dateien der Website bleiben.</p>`, 'Löschen', true);
    if (!ok) return;
    b.disabled = true;
    try {
      await api('DELETE', '/api/domains/' + encodeURIComponent(d.name) + '/accounts/' + encodeURIComponent(a.name));
    } catch (e) {
      toast(e.message, true);
      b.disabled = false;
      return;
    }
    d.ftp_accounts = list.filter((x) => x.name !== a.name);
    toast('Zugang gelöscht');
    page.redraw();
  }));
}

// The folder as the agent wants it: relative to the site folder.
function accountFolderRel(domain, folder) {
  let f = String(folder || '').trim();
  const root = '/var/www/' + domain;
  if (f === root || f.startsWith(root + '/')) f = f.slice(root.length);
  return f.replace(/^\/+|\/+$/g, '');
}

function accountDialog(page, acct) {
  const d = page.site;
  const st = page.status();
  const isNew = !acct;
  const a = acct || { name: '', folder: '', sftp: true, ftp: false };
  const ftpReady = st && st.installed;
  openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>${esc(isNew ? 'Zugang anlegen' : 'Zugang ' + a.name)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb stack">' +
      (isNew
        ? '<label class="field"><span>Login</span><span class="prefixed"><span class="mono muted">f_</span><input name="name" class="mono" required autocomplete="off" spellcheck="false" pattern="[a-z][a-z0-9_]{2,24}" placeholder="agentur"></span>' +
          '<span class="hint">Kleinbuchstaben, Ziffern und _, beginnt mit einem Buchstaben</span></label>'
        : '') +
      `<label class="field"><span>Ordner</span><input name="folder" class="mono" autocomplete="off" spellcheck="false" value="${esc('/var/www/' + d.name + '/' + (a.folder || ''))}">` +
      '<span class="hint">Nur dieser Ordner ist sichtbar; fehlt er, wird er angelegt. Leer oder der Domain-Ordner = die ganze Website.</span></label>' +
      `<label class="check"><input type="checkbox" name="sftp"${a.sftp ? ' checked' : ''}><span>SFTP</span></label>` +
      `<label class="check"><input type="checkbox" name="ftp"${a.ftp ? ' checked' : ''}${ftpReady || a.ftp ? '' : ' disabled'}><span>FTPS (FTP mit TLS)${ftpReady ? '' : ' – zuerst den FTP-Server einrichten'}</span></label>` +
      '<div class="err" data-err role="alert"></div></div>' +
      `<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">${isNew ? 'Anlegen' : 'Speichern'}</button></div></form>`,
    (dlg) => {
      const f = $('[data-f]', dlg);
      (f.elements.name || f.elements.folder).focus();
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        const err = $('[data-err]', f);
        err.textContent = '';
        const req = {
          name: isNew ? 'f_' + f.elements.name.value.trim() : a.name,
          folder: accountFolderRel(d.name, f.elements.folder.value),
          sftp: f.elements.sftp.checked,
          ftp: f.elements.ftp.checked,
          new: isNew,
        };
        if (isNew && !f.elements.name.checkValidity()) {
          err.textContent = 'Bitte einen Login aus Kleinbuchstaben, Ziffern und _ eingeben (mind. 3 Zeichen).';
          return;
        }
        btn.disabled = true;
        let r;
        try {
          r = await api('POST', '/api/domains/' + encodeURIComponent(d.name) + '/accounts', req);
        } catch (e) {
          err.textContent = e.message;
          btn.disabled = false;
          return;
        }
        const list = Array.isArray(d.ftp_accounts) ? d.ftp_accounts : [];
        const kept = list.find((x) => x.name === r.user);
        if (kept) Object.assign(kept, { folder: req.folder, sftp: req.sftp, ftp: req.ftp });
        else d.ftp_accounts = [...list, { name: r.user, folder: req.folder, sftp: req.sftp, ftp: req.ftp, created: new Date().toISOString() }];
        page.redraw();
        if (r.password) accountPasswordDialog(page, r.user, r.password);
        else {
          closeModal();
          toast('Zugang gespeichert');
        }
      });
    },
  );
}

function accountPasswordDialog(page, user, password) {
  openModal(
    '<div class="mh"><h2>Zugangsdaten</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>' +
      '<div class="mb"><div class="kvs">' +
      `<div class="kv"><span>Server</span><span class="mono">${esc(location.hostname)}</span></div>` +
      `<div class="kv"><span>SFTP-Port</span><span class="mono">${esc(page.info.port || 22)}</span></div>` +
      `<div class="kv"><span>Login</span><span class="mono">${esc(user)}</span></div>` +
      `<div class="kv"><span>Passwort</span><span class="mono secret" data-pw>${esc(password)}</span></div></div>` +
      '<div class="note">Das Passwort wird nur jetzt angezeigt – bitte gleich notieren.</div></div>' +
      '<div class="mf"><button type="button" class="pri" data-close>Fertig</button></div>',
  );
}
