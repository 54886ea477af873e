/* ------------------------------------------------------------- data table */

// Made at the first comparison of two texts: a collator loads its
// language's sorting rules (some 20 ms), which every page's start would
// otherwise pay, also where no table ever sorts text.
let dtCollator = null;

function dtLoad(id) {
  if (!id) return {};
  try {
    return JSON.parse(localStorage.getItem('dt-' + id)) || {};
  } catch (e) {
    return {};
  }
}

function dtSave(id, v) {
  if (!id) return;
  try {
    localStorage.setItem('dt-' + id, JSON.stringify(v));
  } catch (e) {
    /* storage refused: the table simply forgets its order */
  }
}

function dtCompare(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  if (!dtCollator) dtCollator = new Intl.Collator('de', { numeric: true, sensitivity: 'base' });
  return dtCollator.compare(a === null || a === undefined ? '' : String(a), b === null || b === undefined ? '' : String(b));
}

function dataTable(container, o) {
  const cols = o.cols || [];
  const items = o.items || [];
  const textOf = o.text || ((r) => cols.map((c) => (c.key ? r[c.key] : '')).join(' '));
  const saved = dtLoad(o.id);
  const firstKey = (cols.find((c) => c.key) || {}).key || '';
  const known = (k) => cols.some((c) => c.key && c.key === k);
  const v = {
    q: '',
    sort: known(saved.sort) ? saved.sort : o.sort || firstKey,
    desc: typeof saved.desc === 'boolean' && known(saved.sort) ? saved.desc : !!o.desc,
    page: 0,
    per: [10, 25, 50, 100].includes(saved.per) ? saved.per : 25,
  };
  container.innerHTML =
    '<div class="dt"><div class="listbar"><input type="search" class="dt-q" placeholder="Suchen …" aria-label="Suchen">' +
    '<span class="muted small dt-count"></span></div><div class="tw"><table class="dt-table"></table></div>' +
    '<div class="dt-pager"></div></div>';
  $('.dt-table', container).classList.add('cardrows');
  const q = $('.dt-q', container);
  const tableEl = $('.dt-table', container);
  const counter = $('.dt-count', container);
  const pager = $('.dt-pager', container);

  // Labels of the cells when the rows stack on a phone; those of an action
  // column are left to labelTableRows, which looks at what the cell holds.
  const labels = cols.map((c) => (/^Aktion(en)?$/.test(c.label || '') ? null : esc(c.label || '')));
  const sortValue = (c, r) => (c.sort ? c.sort(r) : r[c.key]);
  const store = () => dtSave(o.id, { sort: v.sort, desc: v.desc, per: v.per });

  const draw = () => {
    const needle = v.q.trim().toLowerCase();
    let rows = needle ? items.filter((r) => String(textOf(r) || '').toLowerCase().includes(needle)) : items.slice();
    const col = cols.find((c) => c.key && c.key === v.sort);
    if (col) {
      rows = rows
        .map((r, i) => ({ r, i, s: sortValue(col, r) }))
        .sort((a, b) => dtCompare(a.s, b.s) * (v.desc ? -1 : 1) || a.i - b.i)
        .map((x) => x.r);
    }
    const pages = Math.max(1, Math.ceil(rows.length / v.per));
    if (v.page > pages - 1) v.page = pages - 1;
    const shown = rows.length > 10 ? rows.slice(v.page * v.per, (v.page + 1) * v.per) : rows;
    counter.textContent = rows.length + (rows.length === 1 ? ' Eintrag' : ' Einträge') + (needle ? ' (von ' + items.length + ')' : '');
    const head = cols
      .map((c) => {
        const cls = c.cls ? ` class="${esc(c.cls)}"` : '';
        if (!c.key) return `<th${cls}>${esc(c.label)}</th>`;
        const on = c.key === v.sort;
        const arrow = on ? (v.desc ? ' ↓' : ' ↑') : '';
        return `<th${cls}${on ? ` aria-sort="${v.desc ? 'descending' : 'ascending'}"` : ''}>` +
          `<button type="button" class="sorter${on ? ' on' : ''}" data-key="${esc(c.key)}">${esc(c.label)}<span class="arr">${arrow}</span></button></th>`;
      })
      .join('');
    let body;
    if (!shown.length) {
      body = `<tr class="none"><td data-label="" colspan="${cols.length || 1}"><div class="empty">${esc(needle ? 'Nichts gefunden.' : o.empty || 'Keine Einträge.')}</div></td></tr>`;
    } else {
      body = shown
        .map((r) => {
          const href = o.href ? o.href(r) : '';
          const cells = cols.map((c, i) => `<td${c.cls ? ` class="${esc(c.cls)}"` : ''}${labels[i] === null ? '' : ` data-label="${labels[i]}"`}>${c.html ? c.html(r) : esc(r[c.key])}</td>`).join('');
          return href ? `<tr class="click" data-href="${esc(href)}">${cells}</tr>` : `<tr>${cells}</tr>`;
        })
        .join('');
    }
    tableEl.innerHTML = `<thead><tr>${head}</tr></thead><tbody>${body}</tbody>`;
    // The action cells get their labels at once, not a frame later.
    labelTableRows(tableEl);
    if (rows.length > 10) {
      pager.className = 'dt-pager pager';
      pager.innerHTML =
        '<label class="per">Pro Seite <select class="dt-per">' +
        [10, 25, 50, 100].map((n) => `<option value="${n}"${n === v.per ? ' selected' : ''}>${n}</option>`).join('') +
        '</select></label><span class="grow"></span>' +
        `<button type="button" class="sm dt-prev"${v.page === 0 ? ' disabled' : ''}>‹ Zurück</button>` +
        `<span class="pg">Seite ${v.page + 1} von ${pages}</span>` +
        `<button type="button" class="sm dt-next"${v.page >= pages - 1 ? ' disabled' : ''}>Weiter ›</button>`;
    } else {
      pager.className = 'dt-pager';
      pager.innerHTML = '';
    }
    if (o.onRender) o.onRender(tableEl, shown);
  };

  q.addEventListener('input', () => {
    v.q = q.value;
    v.page = 0;
    draw();
  });
  tableEl.addEventListener('click', (ev) => {
    const s = ev.target.closest('.sorter');
    if (s) {
      const k = s.dataset.key;
      if (k === v.sort) v.desc = !v.desc;
      else {
        v.sort = k;
        v.desc = false;
      }
      store();
      draw();
      return;
    }
    const tr = ev.target.closest('tr.click');
    if (!tr || ev.target.closest('a, button, input, select, label, textarea')) return;
    location.href = tr.dataset.href;
  });
  pager.addEventListener('change', (ev) => {
    if (!ev.target.classList.contains('dt-per')) return;
    v.per = Number(ev.target.value) || 25;
    v.page = 0;
    store();
    draw();
  });
  pager.addEventListener('click', (ev) => {
    if (ev.target.closest('.dt-prev')) v.page = Math.max(0, v.page - 1);
    else if (ev.target.closest('.dt-next')) v.page += 1;
    else return;
    draw();
  });
  draw();
  return { redraw: draw };
}
