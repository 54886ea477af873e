/* ------------------------------------------------------- certificate page */

function wildcardParentOf(d, byName, names) {
  const p = parentOf(d.name, names);
  const pd = p && byName[p];
  return pd && pd.wildcard && pd.ssl && oneLabelBelow(d.name, p) ? p : '';
}

function certBadge(d) {
  if (!d.ssl) return '<span class="b">kein Zertifikat</span>';
  if (d.error) return `<span class="b bad">${esc(d.error)}</span>`;
  // Without an entry the expiry is not known; that is no reason to call it valid.
  if (typeof d.days !== 'number') return '<span class="b">unbekannt</span>';
  if (d.days < 0) return '<span class="b bad">abgelaufen</span>';
  if (d.days < 14) return '<span class="b warn">läuft bald ab</span>';
  return '<span class="b ok">gültig</span>';
}

function certButtons(d, byName, names) {
  const wp = wildcardParentOf(d, byName, names);
  const n = esc(d.name);
  const out = [];
  if (!d.ssl) {
    if (wp) out.push(`<button type="button" class="sm" data-parent="${n}">${esc('Wildcard von ' + wp + ' nutzen')}</button>`);
    else out.push(`<button type="button" class="sm pri" data-sslon="${n}">SSL aktivieren</button>`);
  }
  if (d.ssl && !d.cert_name) out.push(`<button type="button" class="sm" data-renew="${n}">Jetzt erneuern</button>`);
  if (d.ssl && !d.cert_name && wp) out.push(`<button type="button" class="sm" data-parent="${n}">Wildcard nutzen</button>`);
  if (!d.wildcard && !d.cert_name && !parentOf(d.name, names)) out.push(`<button type="button" class="sm" data-wild="${n}">Wildcard</button>`);
  return out.join(' ');
}

async function viewSSL() {
  const main = shell('ssl',
    pageHead('SSL/TLS-Zertifikate', "Kostenlose Zertifikate von Let's Encrypt – werden automatisch verlängert") +
      '<div class="stack"><div class="card" data-certs><div class="pad empty">Lade …</div></div><div data-prov></div></div>');
  const box = $('[data-certs]', main);
  const provBox = $('[data-prov]', main);
  let dnsapi = { names: {}, set: {}, domains: {} };
  let items = [];
  const load = async () => {
    const [list, prov] = await Promise.allSettled([api('GET', '/api/ssl'), api('GET', '/api/dnsapi')]);
    if (!box.isConnected) return;
    const pv = prov.status === 'fulfilled' && prov.value ? prov.value : {};
    dnsapi = { names: pv.names || {}, set: pv.set || {}, domains: pv.domains || {} };
    if (list.status === 'rejected') {
      box.innerHTML = `<div class="pad">${errNote(list.reason.message)}</div>`;
    } else {
      items = Array.isArray(list.value.domains) ? list.value.domains : [];
      const names = items.map((d) => d.name);
      const byName = {};
      items.forEach((d) => (byName[d.name] = d));
      dataTable(box, {
        id: 'ssl',
        sort: 'name',
        items,
        text: (d) => d.name,
        empty: 'Noch keine Domains.',
        cols: [
          {
            label: 'Domain',
            key: 'name',
            sort: (d) => domainSortKey(d.name, names),
            html: (d) => `<a href="#/domain/${encodeURIComponent(d.name)}"><b class="name">${escName(d.name)}</b></a>${subTag(d.name, names)}` +
              (d.www ? `<div class="muted small">+ www.${esc(d.name)}</div>` : ''),
          },
          {
            label: 'Zertifikat',
            key: 'ssl',
            sort: (d) => (d.ssl ? 0 : 1),
            html: (d) => {
              const kind = !d.ssl ? '' : d.wildcard ? 'Wildcard *.' + d.name : d.cert_name ? 'über *.' + d.cert_name : "Let's Encrypt";
              return certBadge(d) + (d.wildcard ? ' <span class="tag">Wildcard</span>' : '') + (kind ? `<div class="muted small">${esc(kind)}</div>` : '');
            },
          },
          {
            label: 'Gültig bis',
            key: 'days',
            sort: (d) => (!d.ssl ? 99999 : typeof d.days === 'number' ? d.days : 9999),
            html: (d) => (d.ssl && d.expires && !isZeroTime(d.expires)
              ? `${esc(fmtDay(d.expires))}${typeof d.days === 'number' ? `<div class="muted small">noch ${esc(plural(d.days, 'Tag', 'Tage'))}</div>` : ''}`
              : '–'),
          },
          {
            label: 'HTTPS-Weiterleitung',
            html: (d) => (d.ssl ? esc(onLabel(d.https_redirect)) + (d.hsts ? ' <span class="tag">HSTS</span>' : '') : '–'),
          },
          { label: 'Aktionen', cls: 'r nowrap', html: (d) => certButtons(d, byName, names) },
        ],
      });
    }
    provBox.innerHTML = providerCard(dnsapi);
  };
  box.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    if (b.dataset.sslon) return sslDialog(b.dataset.sslon, load);
    if (b.dataset.wild) return wildcardDialog(b.dataset.wild, dnsapi, load);
    if (b.dataset.renew) return renewCert(b.dataset.renew, load);
    if (b.dataset.parent) {
      const name = b.dataset.parent;
      b.disabled = true;
      try {
        const r = await api('POST', '/api/domains/' + encodeURIComponent(name) + '/ssl/parent', {});
        toast(name + ' nutzt jetzt *.' + r.cert);
      } catch (e) {
        toast(e.message, true);
        b.disabled = false;
        return;
      }
      load();
    }
  });
  provBox.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button[data-prov]');
    if (!b) return;
    const id = b.dataset.prov;
    const label = dnsapi.names[id] || id;
    if (!b.hasAttribute('data-remove')) return dnsAPIDialog(id, label, load);
    const ok = await confirmBox('API-Schlüssel entfernen?', '<p>Wildcard-Zertifikate über diesen Anbieter können dann nicht mehr verlängert werden.</p>', 'Entfernen', true);
    if (!ok) return;
    try {
      await api('POST', '/api/dnsapi', { provider: id, key: '' });
      toast('Entfernt');
    } catch (e) {
      toast(e.message, true);
    }
    load();
  });
  await load();
}

function providerCard(p) {
  const ids = Object.keys(p.names || {});
  const rows = ids
    .map((id) => {
      const set = p.set && p.set[id];
      return '<div class="prow">' +
        `<b>${esc(p.names[id])}</b>` +
        (set ? `<span class="b ok">eingerichtet</span> <span class="mono small">${esc(set)}</span>` : '<span class="b">nicht eingerichtet</span>') +
        '<span class="grow"></span>' +
        `<button type="button" class="sm" data-prov="${esc(id)}">${set ? 'Schlüssel ändern' : 'Einrichten'}</button>` +
        (set ? `<button type="button" class="sm danger" data-prov="${esc(id)}" data-remove>Entfernen</button>` : '') +
        '</div>';
    })
    .join('');
  return '<div class="card pad stack"><div><h2>DNS-Anbieter für Wildcard-Zertifikate</h2>' +
    '<p class="muted small">Ein Wildcard-Zertifikat (*.domain) deckt alle Subdomains ab. Let\'s Encrypt prüft es über einen DNS-Eintrag, ' +
    'den das Panel über die Schnittstelle des Anbieters setzt – auch bei jeder Verlängerung.</p></div>' +
    (rows ? `<div class="provs">${rows}</div>` : '<div class="empty small">Keine DNS-Anbieter verfügbar.</div>') + '</div>';
}

async function renewCert(name, reload) {
  const ok = await confirmBox('Zertifikat jetzt erneuern?',
    "<p>Es wird sofort ein neues Zertifikat von Let's Encrypt geholt. Normalerweise passiert das automatisch 30 Tage vor Ablauf.</p>" +
      "<p class=\"small muted\">Let's Encrypt erlaubt höchstens 5 neue Zertifikate für dieselben Namen pro Woche.</p>",
    'Jetzt erneuern', false, true);
  if (!ok) return;
  try {
    const r = await api('POST', '/api/domains/' + encodeURIComponent(name) + '/ssl/renew', {});
    jobModal(r.job, 'SSL-Zertifikat erneuern: ' + name, () => setTimeout(reload, 800));
  } catch (e) {
    toast(e.message, true);
  }
}
