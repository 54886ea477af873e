/* ----------------------------------------------- areas not built yet */

// What a page or section shows for an area this version does not have yet.
const NOT_BUILT = 'Dieser Bereich ist in dieser Version noch nicht enthalten.';

function notBuiltPage(view, title) {
  return shell(view, pageHead(title) + `<div class="card pad empty">${esc(NOT_BUILT)}</div>`);
}
