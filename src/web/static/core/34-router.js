/* ----------------------------------------------------------------- router */

const CORE_VIEWS = {
  news: 'viewNews',
  support: 'viewSupport',
  sysinfo: 'viewSysinfo',
  components: 'viewComponents',
  tasks: 'viewTasks',
  tools: 'viewTools',
  changelog: 'viewChangelog',
  stats: 'viewStats',
  dashboard: 'viewDashboard',
  services: 'viewServices',
  updates: 'viewUpdates',
  account: 'viewAccount',
};

// Pages of the core that other files may not have defined yet are looked up
// by their global name at the moment of routing.
function coreView(name) {
  const fn = Object.prototype.hasOwnProperty.call(CORE_VIEWS, name) ? globalThis[CORE_VIEWS[name]] : null;
  return typeof fn === 'function' ? fn : null;
}

function hashParts() {
  return location.hash.replace(/^#\/?/, '').split('/');
}

async function route() {
  stopTimer();
  closeModal();
  if (!state.user) {
    showLogin();
    return;
  }
  const name = hashParts()[0] || 'dashboard';
  const views = Panel.views || {};
  const fn = (Object.prototype.hasOwnProperty.call(views, name) && views[name]) || coreView(name) || viewDashboard;
  document.title = state.info.name + ' – ' + navLabel(name);
  try {
    await fn();
  } catch (e) {
    if (!(e instanceof ApiError)) console.error(e);
  }
}

async function start() {
  watchTableEdges();
  $('#modal').addEventListener('close', () => {
    if (!$('#modal').open) endModal();
  });
  document.addEventListener('keydown', escapeFloating);
  try {
    const info = await api('GET', '/api/info');
    if (info && info.name) state.info = info;
  } catch (e) {
    /* keep the default name */
  }
  // Bound before the user is known: after a login from the login page the
  // address still has to drive the pages.
  window.addEventListener('hashchange', route);
  let news;
  try {
    news = await loadMe();
  } catch (e) {
    return;
  }
  await route();
  if (typeof newsPopup === 'function') newsPopup(news);
}
