/* ------------------------------------------------------ server information */

// One label and value per row; the value is HTML (callers escape).
function kvRow(label, value) {
  return `<div class="kv"><span>${esc(label)}</span><span>${value}</span></div>`;
}

function sysinfoSystem(d) {
  const s = d.sys || {};
  const p = d.panel || {};
  const host = esc(d.hostname) + (d.fqdn && d.fqdn !== d.hostname ? ` <span class="muted">(${esc(d.fqdn)})</span>` : '');
  return '<section class="card pad" data-system><h2>System</h2><div class="kvs">' +
    kvRow('Hostname', host) +
    kvRow('Betriebssystem', esc(d.os || '–')) +
    kvRow('Kernel', esc(d.kernel) + ' · ' + esc(d.arch)) +
    kvRow('Prozessor', esc(d.cpu || '–') + ' · ' + esc(plural(d.cores, 'Kern', 'Kerne'))) +
    kvRow('Arbeitsspeicher', esc(fmtBytes(s.mem_total)) + ' (Swap ' + esc(fmtBytes(s.swap_total)) + ')') +
    kvRow(DISK_LABEL, esc(fmtBytes(s.disk_used)) + ' von ' + esc(fmtBytes(s.disk_total)) + ' belegt') +
    kvRow('Virtualisierung', esc(d.virt || '–')) +
    kvRow('Gestartet', esc(fmtServerDate(d.boot, d.time)) + ' (Serverzeit) · läuft seit ' + esc(fmtDur(d.boot))) +
    kvRow('Panel', esc(p.name) + ' ' + esc(p.version) + ' · Stand ' + esc(p.level) + ' · <a class="inl" href="#/changelog">Änderungen</a>') +
    '</div></section>';
}

function sysinfoTime(d) {
  const t = d.time || {};
  const clock = serverClock(t.now);
  let ntp;
  if (t.ntp) ntp = '<span class="b ok">an</span> ' + (t.synced ? 'synchron' : '<span class="b warn">nicht synchron</span>');
  else ntp = '<span class="b warn">aus</span>';
  return '<section class="card pad" data-time><div class="ch"><h2>Zeit</h2><a class="btn sm" href="#/tools/time">Ändern</a></div><div class="kvs">' +
    kvRow('Serverzeit', esc(clock ? clock.date + ', ' + clock.hm : '–')) +
    kvRow('Zeitzone', esc(t.timezone || '–')) +
    kvRow('Zeitabgleich (NTP)', ntp) +
    '</div></section>';
}

function sysinfoDNS(d) {
  const dns = Array.isArray(d.dns) ? d.dns : [];
  const rows = dns.length ? dns.map((a) => kvRow('Nameserver', `<span class="mono">${esc(a)}</span>`)).join('') : kvRow('Nameserver', 'keine');
  return '<section class="card pad" data-dns><div class="ch"><h2>DNS-Server</h2><a class="btn sm" href="#/tools/dns">Ändern</a></div>' +
    `<div class="kvs">${rows}</div><p class="muted small">verwaltet über ${esc(d.dns_managed || '–')}</p></section>`;
}

function sysinfoIPs(d) {
  const ips = Array.isArray(d.ips) ? d.ips : [];
  const rows = ips.length
    ? ips.map((ip) => `<tr><td class="mono">${esc(ip.addr)}</td><td>${esc(ip.iface)}</td><td>${ip.v6 ? 'IPv6' : 'IPv4'}</td>` +
      `<td><span class="b${ip.scope === 'öffentlich' ? ' info' : ''}">${esc(ip.scope)}</span></td></tr>`).join('')
    : '<tr class="none"><td colspan="4"><div class="empty">Keine Adressen gefunden.</div></td></tr>';
  return '<section class="card" data-ips><div class="ch pad"><h2>IP-Adressen</h2></div>' +
    '<div class="tw"><table><thead><tr><th>Adresse</th><th>Schnittstelle</th><th>Typ</th><th>Bereich</th></tr></thead>' +
    `<tbody>${rows}</tbody></table></div></section>`;
}

async function viewSysinfo() {
  shell('sysinfo', pageHead('Server-Info', 'Hardware, Betriebssystem, Netzwerk und Zeit', '<a class="btn" href="#/stats">Auslastung &amp; Verlauf</a>') +
    '<div class="stack" data-sysinfo><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-sysinfo]');
  let d;
  try {
    d = await api('GET', '/api/system/info');
  } catch (e) {
    loadFailed(box, e);
    return;
  }
  if (!box.isConnected) return;
  d = d || {};
  box.innerHTML = `<div class="grid2">${sysinfoSystem(d)}<div class="stack">${sysinfoTime(d)}${sysinfoDNS(d)}</div></div>${sysinfoIPs(d)}`;
}
