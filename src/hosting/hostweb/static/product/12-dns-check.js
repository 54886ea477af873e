/* -------------------------------------------------------------- DNS check */

function dnsCheck(name) {
  return api('GET', '/api/dns/check?domain=' + encodeURIComponent(name));
}

function dnsLine(r) {
  r = r || {};
  if (r.ok) return `<div class="dnsl ok"><span class="dnsm">✓</span><span>${esc(r.name)} zeigt auf diesen Server</span></div>`;
  const ips = Array.isArray(r.ips) && r.ips.length ? ` (${esc(r.ips.join(', '))})` : '';
  return `<div class="dnsl bad"><span class="dnsm">!</span><span>${esc(r.name)}: ${esc(r.error)}${ips}</span></div>`;
}

function dnsAllOk(c, www) {
  return !!(c && c.domain && c.domain.ok && (!www || (c.www && c.www.ok)));
}

function dnsBox(c, www) {
  c = c || {};
  let html = dnsLine(c.domain);
  if (www) html += dnsLine(c.www);
  if (!dnsAllOk(c, www)) {
    const ips = Array.isArray(c.server_ips) && c.server_ips.length ? c.server_ips.join(', ') : 'unbekannt';
    html += `<div class="dnsn">Dieser Server: <b class="mono">${esc(ips)}</b> – A/AAAA-Eintrag beim Domain-Anbieter auf diese Adresse setzen.</div>`;
  }
  return `<div class="dnsbox">${html}</div>`;
}
