/* ------------------------------------------------- edges of wide tables */

// A table wider than its card scrolls inside its wrapper (.tw). The wrapper
// carries data-cut with the edges behind which columns are hidden ("l", "r"
// or "l r"), and the style sheet fades those edges, so that a cut table
// shows that it goes on. Wrappers are looked up after every change of the
// page, so every table gets this, whichever page drew it.
const tableEdges = { bound: new WeakSet(), queued: false, watching: false };

// The edges behind which a wrapper hides columns ("l", "r", "l r" or "").
function tableCut(tw) {
  const room = tw.scrollWidth - tw.clientWidth;
  const cut = [];
  if (room > 1) {
    if (tw.scrollLeft > 1) cut.push('l');
    if (tw.scrollLeft < room - 1) cut.push('r');
  }
  return cut.join(' ');
}

function setTableCut(tw, v) {
  if (v && tw.dataset.cut !== v) tw.dataset.cut = v;
  else if (!v && tw.hasAttribute('data-cut')) tw.removeAttribute('data-cut');
}

function markTableEdges(tw) {
  setTableCut(tw, tableCut(tw));
}

function scanTableEdges() {
  tableEdges.queued = false;
  const wrappers = [...document.querySelectorAll('.tw')];
  for (const tw of wrappers) {
    if (!tableEdges.bound.has(tw)) {
      tableEdges.bound.add(tw);
      tw.addEventListener('scroll', () => markTableEdges(tw), { passive: true });
    }
    tw.querySelectorAll('table').forEach(labelTableRows);
  }
  // Every wrapper is measured before any is marked: a mark between two
  // measurements would make the browser lay out the page again for the
  // next one, once per table.
  const cuts = wrappers.map(tableCut);
  wrappers.forEach((tw, i) => setTableCut(tw, cuts[i]));
}

function queueTableEdges() {
  if (tableEdges.queued) return;
  tableEdges.queued = true;
  requestAnimationFrame(scanTableEdges);
}

// The marks change the wrapper's attributes only, which the observer does
// not watch, so marking never triggers another scan.
function watchTableEdges() {
  if (tableEdges.watching) return;
  tableEdges.watching = true;
  new MutationObserver(queueTableEdges).observe(document.body, { childList: true, subtree: true, characterData: true });
  window.addEventListener('resize', queueTableEdges);
  queueTableEdges();
}
