/* ------------------------------------------------------- settings tiles */

function hostToolTiles(tile) {
  return tile('#/php', 'php', 'PHP', 'Versionen, php.ini') +
    tile('#/dbserver', 'databases', 'Datenbankserver', 'MariaDB') +
    tile('#/mail', 'mail', 'E-Mail', 'Postfächer, Webmail, Spam') +
    tile('#/ssl', 'ssl', 'SSL/TLS', 'Alle Zertifikate') +
    tile('#/redirects', 'redirects', 'Weiterleitungen', 'HTTPS, www, Seiten') +
    tile('#/backups', 'backup', 'Backups', 'Sichern, wiederherstellen') +
    tile('#/sftpsessions', 'sftp', 'FTP-Sitzungen', 'Wer ist verbunden') +
    tile('', 'shield', 'Fail2ban & 2FA', 'Angriffe sperren', true);
}

function hostToolTilesInfo(tile) {
  return tile('#/logs', 'logs', 'Logs', 'Zugriffe und Fehler');
}
