/* ---------------------------------------------------------- DNS resolvers */

const DNS_FIELDS = [
  ['1. Nameserver', '1.1.1.1'],
  ['2. (optional)', '9.9.9.9'],
  ['3. (optional)', '2606:4700:4700::1111'],
];

async function toolDNS() {
  const box = toolPage(pageHead('DNS-Einstellungen', 'Nameserver, die dieser Server für Namensauflösung nutzt (nicht die DNS-Einträge deiner Domains)'), 'dns');
  let info;
  try {
    info = await api('GET', '/api/system/info');
  } catch (e) {
    loadFailed(box, e);
    return;
  }
  if (!box.isConnected) return;
  info = info || {};
  const dns = Array.isArray(info.dns) ? info.dns : [];
  const fields = DNS_FIELDS.map(([label, ph], i) =>
    `<label class="field"><span>${esc(label)}</span><input name="dns${i}" value="${esc(dns[i] || '')}" placeholder="${esc(ph)}" autocomplete="off" spellcheck="false"></label>`).join('');
  box.innerHTML = '<form class="card pad stack" data-dns-form><h2>Nameserver</h2>' +
    `<div class="form">${fields}</div>` +
    `<p class="hint">Verwaltet über ${esc(info.dns_managed || '–')}. Beliebt: Cloudflare 1.1.1.1, Quad9 9.9.9.9, Google 8.8.8.8. ` +
    'Falsche Werte stören Updates, Let&#39;s Encrypt und E-Mail.</p>' +
    '<div class="actions"><button type="submit" class="pri">Speichern</button></div></form>';
  const form = $('[data-dns-form]', box);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const servers = DNS_FIELDS.map((f, i) => form.elements['dns' + i].value.trim()).filter((v) => v);
    const btn = $('button[type=submit]', form);
    btn.disabled = true;
    try {
      await api('POST', '/api/system/dns', { servers });
    } catch (e) {
      toast(e.message, true);
      btn.disabled = false;
      return;
    }
    toast('DNS-Server gespeichert');
    if (box.isConnected) toolDNS();
  });
}
