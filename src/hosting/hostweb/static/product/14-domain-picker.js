/* -------------------------------------------------------- domain picker */

let domainCache = null;

async function domainList() {
  const r = await api('GET', '/api/domains');
  domainCache = Array.isArray(r.domains) ? r.domains : [];
  return domainCache;
}

async function fillDomainSelect(sel, current, cb) {
  let list = domainCache;
  if (!list) {
    try {
      list = await domainList();
    } catch (e) {
      list = [];
    }
  }
  sel.innerHTML = list.map((d) => `<option value="${esc(d.name)}"${d.name === current ? ' selected' : ''}>${esc(d.name)}</option>`).join('');
  sel.addEventListener('change', () => {
    const d = list.find((x) => x.name === sel.value);
    if (!d) return;
    rememberDomain(d.name);
    if (cb) cb(d);
  });
}

function domainCols() {
  return [
    {
      label: 'Domain',
      key: 'name',
      html: (d) => `<a href="#/domain/${encodeURIComponent(d.name)}"><b>${esc(d.name)}</b></a>` +
        (d.www ? `<div class="muted small">+ www.${esc(d.name)}</div>` : ''),
    },
    {
      label: 'SSL',
      key: 'ssl',
      sort: (d) => (d.ssl ? 0 : 1),
      html: (d) => (d.ssl ? '<span class="b ok">aktiv</span>' : '<span class="b">ohne</span>'),
    },
    { label: 'PHP', key: 'php', html: (d) => esc('PHP ' + (d.php || '–')) },
    { label: 'Angelegt', key: 'created', html: (d) => esc(fmtDay(d.created)) },
  ];
}

// Frame of the per-site tool pages: #/<key> lists the sites, #/<key>/<name>
// draws the tool for one of them.
async function domainTool(key, title, sub, tool, opts) {
  opts = opts || {};
  const name = decodeURIComponent(hashParts()[1] || '');
  if (!name) {
    const main = shell(key, pageHead(title, esc(sub + ' – Domain auswählen')) + '<div class="card" data-dlist><div class="pad empty">Lade …</div></div>');
    const box = $('[data-dlist]', main);
    let list;
    try {
      list = await domainList();
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!box.isConnected) return;
    if (!list.length) {
      box.innerHTML = '<div class="pad empty"><b>Noch keine Domain</b><p>Lege zuerst eine Website an.</p>' +
        '<p><a class="btn pri" href="#/domains">Zu Websites &amp; Domains</a></p></div>';
      return;
    }
    const target = (d) => (opts.href ? opts.href(d) : '#/' + key + '/' + encodeURIComponent(d.name));
    const open = (opts.open || 'Öffnen') + ' ›';
    dataTable(box, {
      id: 'dom',
      items: list,
      text: (d) => d.name,
      empty: 'Keine Domains.',
      href: target,
      cols: [...domainCols(), { label: '', cls: 'r', html: (d) => `<a class="btn sm" href="${esc(target(d))}">${esc(open)}</a>` }],
    });
    return;
  }
  const main = shell(key,
    `<a class="back" href="#/${esc(key)}">← Alle Domains</a>` +
      pageHead(title, esc(sub), '<label class="dpick"><span>Domain</span><select data-dsel aria-label="Domain"></select></label>') +
      '<div data-tool><div class="card pad empty">Lade …</div></div>');
  const area = $('[data-tool]', main);
  let list;
  try {
    list = await domainList();
  } catch (e) {
    if (area.isConnected) area.innerHTML = errNote(e.message);
    return;
  }
  if (!area.isConnected) return;
  const d = list.find((x) => x.name === name);
  if (!d) {
    area.innerHTML = `<div class="card pad empty">Domain ${esc(name)} nicht gefunden.</div>`;
    return;
  }
  rememberDomain(d.name);
  await fillDomainSelect($('[data-dsel]', main), d.name, (o) => {
    location.hash = '#/' + key + '/' + encodeURIComponent(o.name);
  });
  await tool(d, area);
}
