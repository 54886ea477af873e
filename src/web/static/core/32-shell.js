/* --------------------------------------------------- navigation and frame */

const CORE_SETTINGS = ['stats', 'sysinfo', 'services', 'components', 'updates', 'tasks', 'changelog'];

// The three bars of the menu button (drawn like the icons, but not one of
// the page icons).
const MENU_MARK = '<svg class="ic" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" aria-hidden="true"><path d="M4 7h16M4 12h16M4 17h16"/></svg>';

function navEntries() {
  return [
    ['ÜBERSICHT'],
    ['dashboard', 'Dashboard'],
    ['news', 'Neuigkeiten'],
    ...(Panel.navProduct || []),
    ['SYSTEM'],
    ['tools', 'Einstellungen', 'settings'],
    ['support', 'Support'],
    ['account', 'Konto'],
  ];
}

function isSettingsPage(name) {
  return CORE_SETTINGS.includes(name) || (Panel.settingsPages || []).includes(name);
}

function navLabel(name) {
  const e = navEntries().find((x) => x.length > 1 && x[0] === name);
  return e ? e[1] : 'Dashboard';
}

function shell(active, inner) {
  Act.start();
  const current = isSettingsPage(active) ? 'tools' : active;
  let html = inner || '';
  if (isSettingsPage(active) && !/^\s*<a[\s>]/i.test(html)) {
    html = '<a class="back" href="#/tools">← Einstellungen</a>' + html;
  }
  const items = navEntries()
    .map((e) => {
      if (e.length === 1) return `<li class="h2s">${esc(e[0])}</li>`;
      const [view, label, ic] = e;
      const on = view === current;
      const count = view === 'news' && state.newsUnread > 0 ? `<span class="cnt" data-news-count>${esc(state.newsUnread)}</span>` : '';
      return `<li><a href="#/${esc(view)}" data-view="${esc(view)}"${on ? ' class="on" aria-current="page"' : ''}>` +
        `${icon(ic || view)}<span class="nl">${esc(label)}</span>${count}</a></li>`;
    })
    .join('');
  const app = $('#app');
  app.className = '';
  app.style.removeProperty('--login-bg');
  app.innerHTML =
    '<a class="skip" href="#main" data-skip>Zum Inhalt springen</a>' +
    '<div class="shell">' +
    '<nav class="side" aria-label="Hauptnavigation">' +
    `<div class="brand">${logoMark()}<div><div class="bname">${esc(state.info.name)}</div>` +
    `<a class="bver" href="#/changelog" title="Änderungen und geplante Updates">${versionLine()}</a></div>` +
    `<button type="button" class="navbtn" aria-expanded="false" aria-controls="navfold" aria-label="Menü">${MENU_MARK}<span>Menü</span></button></div>` +
    `<div class="navfold" id="navfold"><ul class="nav">${items}</ul>` +
    `<div class="sfoot"><span class="small">angemeldet: <b>${esc(state.user)}</b></span>` +
    '<button type="button" class="ghost sm" data-logout>Abmelden</button></div></div>' +
    '</nav>' +
    `<main class="main" id="main" tabindex="-1">${html}</main>` +
    '</div>';
  bindNavFold($('.side', app));
  // The address names the page, so the skip link moves the focus itself
  // instead of following its fragment.
  $('[data-skip]', app).addEventListener('click', (ev) => {
    ev.preventDefault();
    $('#main').focus();
  });
  $('[data-logout]', app).addEventListener('click', async () => {
    try {
      await api('POST', '/api/logout');
    } catch (e) {
      /* logging out locally is enough when the server is gone */
    }
    showLogin();
  });
  return $('#main');
}

// Below the width at which the navigation stands beside the page, it folds
// behind a menu button so that the page starts at the top of the screen. A
// new page draws the shell closed; a click on a link closes it as well,
// which matters for the link of the page already shown.
function bindNavFold(side) {
  const btn = $('.navbtn', side);
  btn.addEventListener('click', () => foldNav(side, !side.classList.contains('open')));
  $('.nav', side).addEventListener('click', (ev) => {
    if (ev.target.closest('a')) foldNav(side, false);
  });
}

function foldNav(side, open) {
  side.classList.toggle('open', open);
  $('.navbtn', side).setAttribute('aria-expanded', String(open));
}

// Escape closes what floats over the page, the activity panel first, then
// the unfolded menu, whose button takes the focus back; a dialog closes by
// itself.
function escapeFloating(ev) {
  if (ev.key !== 'Escape' || $('#modal').open) return;
  if (Act.open) {
    Act.toggle(false);
    return;
  }
  const side = $('.side.open');
  if (!side) return;
  foldNav(side, false);
  $('.navbtn', side).focus();
}
