/* ---------------------------------------------- core pages not built yet */

// What a page or section shows for an area this version does not have yet.
const NOT_BUILT = 'Dieser Bereich ist in dieser Version noch nicht enthalten.';

// The core's pages that are not built yet, by view name, with their titles.
// Navigation and links lead to them already; until a page is built the
// router draws this note for it instead of falling back to the dashboard.
const CORE_LATER = {
  news: 'Neuigkeiten',
  support: 'Support',
  tools: 'Einstellungen',
  sysinfo: 'Server-Info',
  components: 'Serverkomponenten',
  tasks: 'Taskmanager',
  changelog: 'Änderungen',
  updates: 'Updates',
};

function notBuiltPage(view, title) {
  return shell(view, pageHead(title) + `<div class="card pad empty">${esc(NOT_BUILT)}</div>`);
}

function laterCoreView(name) {
  if (!Object.prototype.hasOwnProperty.call(CORE_LATER, name)) return null;
  return () => notBuiltPage(name, CORE_LATER[name]);
}
