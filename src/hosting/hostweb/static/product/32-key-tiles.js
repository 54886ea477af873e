/* ------------------------------------------------------- key-figure tiles */

function ktile(ic, label, value, text, dot, target) {
  const head = `<span class="kl">${esc(label)}${dot ? `<span class="dot ${dot}" role="img" aria-label="${esc(LEVEL_LABEL[dot] || '')}"></span>` : ''}</span>`;
  const body = `<span class="tic">${icon(ic)}</span><span class="kb">${head}<span class="kvl"><b>${esc(value)}</b><span class="kt"> · ${esc(text)}</span></span></span>`;
  if (target.key) return `<button type="button" class="ktile" data-key="${esc(target.key)}" aria-pressed="false">${body}</button>`;
  return `<a class="ktile" href="${esc(target.href)}">${body}</a>`;
}

function lastDay(ov) {
  const days = ov && ov.stats && Array.isArray(ov.stats.days) ? ov.stats.days : [];
  return days.length ? days[days.length - 1] || {} : {};
}

// ov is the overview reply, null while it is loading and false when it
// could not be had; figures that only the overview knows then read "–".
function domainKTiles(d, ov) {
  const n = encodeURIComponent(d.name);
  const wait = ov === false ? '–' : '…';
  const usage = (ov && ov.usage) || {};
  const accounts = Array.isArray(d.ftp_accounts) ? d.ftp_accounts.length : 0;
  const mail = (ov && ov.mail) || {};
  const boxes = Number(mail.boxes) || 0;
  const bk = (ov && ov.backups) || {};
  const cert = ov && ov.cert;
  let sslVal = 'aus';
  let sslText = 'Zertifikat holen';
  let sslDot = '';
  if (cert) {
    sslVal = cert.error ? 'Fehler' : plural(cert.days, 'Tag', 'Tage');
    sslText = cert.error ? 'Zertifikat' : 'bis ' + fmtDay(cert.expires);
  } else if (d.ssl) {
    sslVal = wait;
    sslText = 'Zertifikat';
  }
  if (ov) sslDot = !cert ? 'warn' : cert.error || cert.days < 0 ? 'bad' : cert.days < 14 ? 'warn' : 'ok';
  const age = bk.last ? fmtAgo(bk.last).replace(/^v/, 'V') : 'keine';
  const redirs = Array.isArray(d.redirects) ? d.redirects.length : 0;
  return [
    ktile('php', 'Hosting & PHP', 'PHP ' + (d.php || '–'), 'Version, php.ini', '', { key: 'php' }),
    ktile('files', 'Dateimanager', ov ? fmtBytes(usage.total) : wait, ov ? fmtNum(usage.files) + (Number(usage.files) === 1 ? ' Datei' : ' Dateien') : wait + ' Dateien', '', { href: fmHash(d.name, d.docroot || 'public') }),
    ktile('sftp', 'FTP / SFTP', d.sftp && d.ftp ? 'SFTP + FTPS' : d.sftp ? 'SFTP aktiv' : 'aus',
      accounts ? '+ ' + accounts + (accounts === 1 ? ' Zugang' : ' Zugänge') : 'Zugang für FileZilla & Co.', '', { key: 'sftp' }),
    ktile('databases', 'Datenbanken', ov ? fmtNum(ov.databases) : wait, 'MariaDB', '', { href: '#/databases/' + n }),
    ktile('mail', 'E-Mail', ov ? (mail.on ? boxes + (boxes === 1 ? ' Postfach' : ' Postfächer') : 'aus') : wait, 'Postfächer', '', { href: '#/mail/' + n }),
    ktile('cron', 'Cronjobs', ov ? fmtNum(ov.crons) : wait, 'aktive Aufgaben', '', { key: 'cron' }),
    ktile('backup', 'Backups', ov ? age : wait, (ov ? fmtNum(bk.count) : wait) + ' vorhanden', ov ? (bk.last ? 'ok' : 'warn') : '', { href: '#/backups/' + n }),
    ktile('ssl', 'SSL/TLS', sslVal, sslText, sslDot, { href: '#/ssl' }),
    ktile('redirects', 'Weiterleitungen', redirs ? String(redirs) : 'keine', 'HTTPS, www, Seiten', '', { key: 'redir' }),
    ktile('stats', 'Statistik', (ov ? fmtNum(lastDay(ov).visitors) : wait) + ' Besucher', 'heute', '', { href: '#/domainstats/' + n }),
    ktile('logs', 'Logs', 'ansehen', 'Zugriffe, Fehler', '', { href: '#/logs/' + n }),
    ktile('settings', 'nginx', d.nginx_extra ? 'eigene Regeln' : 'Standard', 'Direktiven', '', { key: 'nginx' }),
    ktile('dns', 'DNS', 'prüfen', 'zeigt hierher?', '', { key: 'dns' }),
    ktile('sysinfo', 'Infos', 'Details', 'Pfade, Benutzer', '', { key: 'info' }),
  ].join('');
}
