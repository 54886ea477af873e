/* ---------------------------------------------------------- changelog page */

function changelogCard(e, current) {
  const text = String(e.text || '');
  const cut = text.indexOf('\n');
  const title = cut < 0 ? text : text.slice(0, cut);
  const rest = cut < 0 ? '' : text.slice(cut + 1).replace(/^\s*\n/, '');
  const mine = String(e.level) === String(current);
  return `<article class="card pad stack cl-entry${mine ? ' cur' : ''}" data-level="${esc(e.level)}">` +
    `<div class="ch"><h2>${esc(title)}</h2>${mine ? '<span class="b ok">installiert</span>' : `<span class="b">Stand ${esc(e.level)}</span>`}</div>` +
    (rest ? `<pre class="notes">${esc(rest)}</pre>` : '') + '</article>';
}

async function viewChangelog() {
  shell('changelog', pageHead('Änderungen', 'Was neu ist – und was als Nächstes kommt', '<a class="btn" href="#/updates">Nach Updates suchen</a>') +
    '<div data-changelog><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-changelog]');
  let d;
  try {
    d = await api('GET', '/api/changelog');
  } catch (e) {
    if (box.isConnected) box.innerHTML = `<div class="note bad">${esc(e.message)}</div>`;
    return;
  }
  if (!box.isConnected) return;
  d = d || {};
  const entries = Array.isArray(d.entries) ? d.entries : [];
  const planned = Array.isArray(d.planned) ? d.planned : [];
  box.innerHTML = '<div class="row">' +
    `<div class="col2 stack" data-entries>${entries.map((e) => changelogCard(e, d.current)).join('')}</div>` +
    '<aside class="card pad col1 stack cl-planned" data-planned><h2>Geplant</h2>' +
    `<ul class="plan">${planned.map((p) => `<li>${esc(p)}</li>`).join('')}</ul>` +
    '<p class="muted small">Reihenfolge kann sich ändern. Neue Versionen erscheinen automatisch unter „Updates“.</p></aside></div>';
}
