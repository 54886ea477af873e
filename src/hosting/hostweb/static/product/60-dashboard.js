/* ------------------------------------------------------------- dashboard */

function statLink(href, label, val, sub) {
  return `<a class="card stat link" href="${esc(href)}"><div class="lbl">${esc(label)}</div><div class="val">${val}</div><div class="sub">${sub}</div></a>`;
}

function hostStatCards(d) {
  const dom = d.domains || {};
  return statLink('#/domains', 'Websites', esc(fmtNum(dom.total)), esc(fmtNum(dom.ssl) + ' mit SSL')) +
    statLink('#/databases', 'Datenbanken', esc(fmtNum(d.databases)), 'MariaDB') +
    statLink('#/domains', 'Cronjobs', esc(fmtNum(d.crons || 0)), 'aktiv, auf allen Domains') +
    statLink('#/stats', 'Statistik', '→', 'Besucher, Traffic, Auslastung');
}

function sslStatusCard(d) {
  const certs = Array.isArray(d.certs) ? d.certs : [];
  if (!certs.length) return kpiCard('ok', 'SSL-Zertifikate', 'Keine', 'SSL lässt sich pro Domain per Klick aktivieren', '#/ssl');
  const bad = certs.filter((c) => c.error || c.days < 0);
  const soon = certs.filter((c) => !c.error && c.days >= 0 && c.days <= 13);
  const next = certs.filter((c) => !c.error).sort((a, b) => a.days - b.days)[0];
  const level = bad.length ? 'bad' : soon.length ? 'warn' : 'ok';
  const main = bad.length ? bad.length + ' fehlerhaft' : soon.length ? soon.length + ' läuft bald ab' : 'Alle ' + certs.length + ' gültig';
  let sub = '';
  if (bad.length) sub = bad.map((c) => c.domain).join(', ');
  else if (next) sub = 'Nächstes: ' + next.domain + ' in ' + next.days + (next.days === 1 ? ' Tag' : ' Tagen') + ' · Verlängerung automatisch';
  return kpiCard(level, 'SSL-Zertifikate', esc(main), esc(sub), '#/ssl');
}

const WEEKDAYS = ['sonntags', 'montags', 'dienstags', 'mittwochs', 'donnerstags', 'freitags', 'samstags'];

function backupSchedule(cfg) {
  cfg = cfg || {};
  const t = cfg.time || '03:30';
  if (cfg.schedule === 'hourly') return 'alle ' + (cfg.every || 1) + ' Std. ab ' + t;
  if (cfg.schedule === 'daily') return 'täglich um ' + t;
  if (cfg.schedule === 'weekly') return (WEEKDAYS[Number(cfg.weekday) || 0] || WEEKDAYS[0]) + ' um ' + t;
  return 'Automatik aus';
}

function backupStatusCard(d) {
  const b = d.backup || {};
  const last = b.last || null;
  const plan = backupSchedule(b.config);
  const auto = b.config && b.config.schedule && b.config.schedule !== 'off';
  if (!last || isZeroTime(last.started)) {
    // The card counts the runs over all sites; a backup of one site is on its own page.
    return kpiCard('warn', 'Backups', 'Noch keine Sicherung aller Websites', esc(auto ? 'Automatisch ' + plan : plan), '#/backups');
  }
  if (last.running) return kpiCard('ok', 'Backups', 'Läuft gerade', esc('gestartet ' + fmtAgo(last.started)), '#/backups');
  const failed = Array.isArray(last.failed) ? last.failed : [];
  if (failed.length) return kpiCard('bad', 'Backups', esc(failed.length + ' fehlgeschlagen'), esc(failed.join(', ')), '#/backups');
  const hints = Array.isArray(last.left_out) ? last.left_out : [];
  if (hints.length) return kpiCard('warn', 'Backups', esc('Gesichert, ' + (hints.length === 1 ? '1 Domain' : hints.length + ' Domains') + ' unvollständig'), esc(hints.join(', ')), '#/backups');
  const when = isZeroTime(last.finished) ? last.started : last.finished;
  return kpiCard(auto ? 'ok' : 'warn', 'Backups', esc('Alle gesichert ' + fmtAgo(when)), esc(auto ? 'Automatisch ' + plan : plan), '#/backups');
}

function hostStatusCards(d) {
  return sslStatusCard(d) + backupStatusCard(d);
}

function qaLink(href, ic, tool, name) {
  const label = tool + ' – ' + name;
  return `<a class="qa" href="${esc(href)}" title="${esc(label)}" aria-label="${esc(label)}">${icon(ic)}</a>`;
}

function hostDashMain(d) {
  const sites = Array.isArray(d.sites) ? d.sites : [];
  const head = '<div class="ch pad"><h2>Websites</h2><a href="#/domains">Alle verwalten →</a></div>';
  if (!sites.length) {
    return `<div class="card">${head}<div class="empty">Noch keine Websites. <a href="#/domains">Erste Domain anlegen →</a></div></div>`;
  }
  const rows = sites
    .map((s) => {
      const n = encodeURIComponent(s.name);
      return `<tr><td><a href="#/domain/${n}"><b>${esc(s.name)}</b></a><div class="muted small">${esc('PHP ' + (s.php || '–') + (s.forward ? ' · Weiterleitung' : ''))}</div></td>` +
        `<td>${s.ssl ? '<span class="b ok">SSL</span>' : '<span class="b">ohne SSL</span>'}</td>` +
        '<td class="r"><div class="qas">' +
        qaLink(fmHash(s.name, s.docroot || 'public'), 'files', 'Dateimanager', s.name) +
        qaLink('#/databases/' + n, 'databases', 'Datenbanken', s.name) +
        qaLink('#/sftp', 'sftp', 'FTP / SFTP', s.name) +
        qaLink('#/cron/' + n, 'cron', 'Cronjobs', s.name) +
        qaLink('#/domainstats/' + n, 'stats', 'Statistik', s.name) +
        qaLink('#/domain/' + n, 'settings', 'Einstellungen', s.name) +
        '</div></td></tr>';
    })
    .join('');
  return `<div class="card">${head}<div class="tw"><table class="sites"><tbody>${rows}</tbody></table></div></div>`;
}
