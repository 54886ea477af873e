/* ------------------------------- web statistics of all sites (#/stats) */

function statsOverviewCols() {
  const num = (key, label, fmt) => ({ label, key, cls: 'r', sort: (s) => Number(s[key]) || 0, html: (s) => esc((fmt || fmtNum)(s[key])) });
  return [
    { label: 'Website', key: 'domain', html: (s) => `<a href="#/domainstats/${encodeURIComponent(s.domain)}"><b>${esc(s.domain)}</b></a>` },
    num('today', 'Heute'),
    num('pageviews', 'Seitenaufrufe'),
    num('visitors', 'Besucher'),
    num('bytes', 'Traffic', fmtBytes),
    num('requests', 'Anfragen'),
    num('errors', 'Serverfehler'),
    num('disk', 'Speicher', fmtBytes),
  ];
}

async function hostStatsSection(container) {
  if (!container) return;
  container.innerHTML = '<div class="card"><div class="ch pad"><div><h2>Websites</h2>' +
    '<div class="muted small">Besucher und Traffic der letzten 30 Tage aus den Zugriffs-Logs · „Heute“ zählt die Seitenaufrufe des Tages</div></div></div>' +
    '<div data-sites><div class="pad empty">Lade Web-Statistik …</div></div></div>';
  const box = $('[data-sites]', container);
  let r;
  try {
    r = await api('GET', '/api/stats/domains');
  } catch (e) {
    if (box.isConnected) box.innerHTML = `<div class="pad">${errNote(e.message)}</div>`;
    return;
  }
  if (!box.isConnected) return;
  const list = withMember(r, 'domains', 'array') ? r.domains : [];
  if (!list.length) {
    box.innerHTML = '<div class="pad empty">Noch keine Websites mit Statistik. <a href="#/domains">Website anlegen →</a></div>';
    return;
  }
  dataTable(box, {
    id: 'webstats',
    items: list,
    text: (s) => s.domain,
    sort: 'pageviews',
    desc: true,
    empty: 'Keine Websites.',
    href: (s) => '#/domainstats/' + encodeURIComponent(s.domain),
    cols: statsOverviewCols(),
  });
}
