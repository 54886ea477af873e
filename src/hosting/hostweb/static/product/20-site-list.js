/* -------------------------------------------------------------- site list */

async function viewDomains() {
  const main = shell('domains',
    pageHead('Websites & Domains', '', '<button type="button" class="pri" data-add>+ Domain hinzufügen</button>') +
      '<div class="card" data-sites><div class="pad empty">Lade …</div></div>');
  const box = $('[data-sites]', main);
  let names = [];
  let phps = [];
  const phpLoad = api('GET', '/api/php').then(
    (r) => (phps = Array.isArray(r) ? r : []),
    (e) => toast(e.message, true),
  );
  $('[data-add]', main).addEventListener('click', async () => {
    await phpLoad;
    addDomainDialog(names, phps, load);
  });
  box.addEventListener('click', (ev) => {
    const s = ev.target.closest('[data-ssl]');
    if (s) return sslDialog(s.dataset.ssl, load);
    const del = ev.target.closest('[data-del]');
    if (del) deleteDomain(del.dataset.del, load);
  });
  const badges = dnsBadges(box);
  async function load() {
    let list;
    try {
      list = await domainList();
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!box.isConnected) return;
    names = list.map((d) => d.name);
    if (!list.length) {
      box.innerHTML = '<div class="pad empty">Noch keine Domains. Lege oben deine erste Website an.</div>';
      return;
    }
    badges.sites(list);
    dataTable(box, {
      id: 'domains',
      items: list,
      text: (d) => d.name + ' ' + (d.sys_user || ''),
      empty: 'Keine Domains.',
      cols: siteListCols(names),
      onRender: (table) => badges.render(table),
    });
  }
  await Promise.all([phpLoad, load()]);
}

function siteListCols(names) {
  return [
    {
      label: 'Domain',
      key: 'name',
      sort: (d) => domainSortKey(d.name, names),
      html: (d) => {
        let second = '';
        if (d.forward && d.forward.url) second = `→ ${esc(d.forward.url)} (${esc(d.forward.code || 301)})`;
        else if (d.canonical === 'www') second = '→ www.' + esc(d.name);
        else if (d.www) second = '+ www.' + esc(d.name);
        return `<a href="#/domain/${encodeURIComponent(d.name)}"><b class="name">${escName(d.name)}</b></a>${subTag(d.name, names)}` +
          (second ? `<div class="muted small">${second}</div>` : '');
      },
    },
    { label: 'DNS', html: (d) => `<span class="b" data-dns="${esc(d.name)}">prüfe …</span>` },
    {
      label: 'PHP',
      key: 'php',
      cls: 'nowrap',
      html: (d) => esc('PHP ' + (d.php || '–')) + (hasOwnSettings(d) ? ' <span class="tag" title="eigene Einstellungen">angepasst</span>' : ''),
    },
    {
      label: 'SSL',
      key: 'ssl',
      sort: (d) => (d.ssl ? 0 : 1),
      html: (d) => (d.ssl ? '<span class="b ok">aktiv</span>' : `<button type="button" class="sm" data-ssl="${esc(d.name)}">SSL aktivieren</button>`),
    },
    { label: 'Systembenutzer', key: 'sys_user', html: (d) => `<span class="mono name">${escName(d.sys_user)}</span>` },
    { label: 'Angelegt', key: 'created', html: (d) => esc(fmtDay(d.created)) },
    {
      label: 'Aktionen',
      cls: 'r nowrap',
      html: (d) => `<a class="btn sm" href="#/domain/${encodeURIComponent(d.name)}">Verwalten</a> ` +
        `<a class="btn sm" href="${esc(siteURL(d))}" target="_blank" rel="noopener">Öffnen ↗</a> ` +
        `<button type="button" class="sm danger" data-del="${esc(d.name)}">Löschen</button>`,
    },
  ];
}

function dnsVerdict(d, c) {
  if (!c) return { cls: '', text: '–', tip: '' };
  const part = (r, n) => (r && r.ok !== undefined ? n + ': ' + (Array.isArray(r.ips) && r.ips.length && !r.error ? r.ips.join(', ') : r.error || (r.ips || []).join(', ')) : '');
  const tip = [part(c.domain, d.name), part(c.www, 'www.' + d.name)].filter(Boolean).join('\n');
  if (!c.domain || !c.domain.ok) return { cls: 'bad', text: 'zeigt nicht hierher', tip };
  if (d.www && !(c.www && c.www.ok)) return { cls: 'warn', text: 'www fehlt', tip };
  return { cls: 'ok', text: 'ok', tip };
}

// The DNS badges of the site list. One worker checks the shown rows one
// after another; a name counts as seen from the moment it is queued, so a
// redraw while checks are running asks for nothing twice, and results are
// kept so that sorting or searching does not ask again. A result is painted
// into whatever table the box holds when it arrives, because a reload of
// the list replaces the table while a check is under way.
function dnsBadges(box) {
  const seen = {};
  const queue = [];
  let byName = {};
  let running = false;
  const paint = (name) => {
    const d = byName[name];
    const s = seen[name];
    if (!d || !s || !s.done) return;
    const v = dnsVerdict(d, s.result);
    box.querySelectorAll(`[data-dns="${CSS.escape(name)}"]`).forEach((el) => {
      el.className = 'b' + (v.cls ? ' ' + v.cls : '');
      el.textContent = v.text;
      if (v.tip) el.title = v.tip;
    });
  };
  const work = async () => {
    if (running) return;
    running = true;
    while (queue.length && box.isConnected) {
      const name = queue.shift();
      if (!byName[name]) {
        // Deleted while it waited: a site of that name made later asks anew.
        delete seen[name];
        continue;
      }
      let result = null;
      try {
        result = await dnsCheck(name);
      } catch (e) {
        result = null;
      }
      seen[name] = { done: true, result };
      if (box.isConnected) paint(name);
    }
    running = false;
  };
  return {
    sites(list) {
      byName = {};
      list.forEach((d) => (byName[d.name] = d));
    },
    render(table) {
      table.querySelectorAll('[data-dns]').forEach((el) => {
        const name = el.dataset.dns;
        if (!byName[name]) return;
        if (!seen[name]) {
          seen[name] = { done: false };
          queue.push(name);
        } else paint(name);
      });
      work();
    },
  };
}
