/* ------------------------------------------------ installed components */

// Grouped by area, the areas in the order in which they first appear, each
// area's entries in the order of the reply.
function groupComponents(list) {
  const groups = new Map();
  list.forEach((c) => {
    const g = String(c.group || '');
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(c);
  });
  return [...groups.values()].flat();
}

function componentTable(list) {
  const rows = groupComponents(list)
    .map((c) => `<tr><td><b>${esc(c.name)}</b></td><td class="mono">${esc(c.version)}</td><td class="muted">${esc(c.group)}</td></tr>`)
    .join('');
  return '<div class="tw"><table><thead><tr><th>Komponente</th><th>Version</th><th>Bereich</th></tr></thead>' +
    `<tbody>${rows || '<tr class="none"><td colspan="3"><div class="empty">Keine Komponenten gefunden.</div></td></tr>'}</tbody></table></div>`;
}

async function viewComponents() {
  shell('components', pageHead('Serverkomponenten', 'Installierte Software und ihre Versionen', '<a class="btn" href="#/updates">Systemupdates</a>') +
    '<div class="card" data-components><div class="pad empty">Lade …</div></div>');
  const box = $('[data-components]');
  let list;
  try {
    list = await api('GET', '/api/system/components');
  } catch (e) {
    if (box.isConnected) box.innerHTML = `<div class="pad"><div class="note bad">${esc(e.message)}</div></div>`;
    return;
  }
  if (box.isConnected) box.innerHTML = componentTable(Array.isArray(list) ? list : []);
}
