/* ---------------------------------------------- table rows on a phone */

// On a narrow window a table's rows turn into cards: every cell on a line of
// its own behind its column's label, so that no column, and above all no
// row's buttons, hides behind the right edge. The labels come from the
// table's head; cells of a column without a label (checkboxes), cells
// spanning columns and cells of an "Aktion" column that hold nothing but
// buttons stand alone (a badge there keeps its label). A table with the
// class "cols" keeps its columns. Tables are labelled after every change of
// the page (see the watcher of the table edges), so hand-drawn tables get
// this too.
function labelTableRows(table) {
  if (table.classList.contains('cols') || !table.tHead || !table.tHead.rows.length) return;
  const labels = [];
  for (const th of table.tHead.rows[0].cells) {
    const text = th.textContent.replace(/[↑↓]/g, '').trim();
    for (let i = 0; i < th.colSpan; i++) labels.push(th.colSpan > 1 ? '' : text);
  }
  for (const body of table.tBodies) {
    for (const tr of body.rows) {
      let at = 0;
      for (const td of tr.cells) {
        if (!td.hasAttribute('data-label')) td.dataset.label = td.colSpan > 1 ? '' : cellLabel(labels[at] || '', td);
        at += td.colSpan;
      }
    }
  }
  if (!table.classList.contains('cardrows')) table.classList.add('cardrows');
}

function cellLabel(label, td) {
  return /^Aktion(en)?$/.test(label) && onlyControls(td) ? '' : label;
}

// Whether a cell holds buttons (or links drawn as buttons) and no words
// of its own.
function onlyControls(td) {
  const kids = [...td.children];
  const words = [...td.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
  return kids.length > 0 && !words && kids.every((el) => el.matches('button, .btn'));
}
