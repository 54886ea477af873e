/* ------------------------------------------------------------ login page */

function showLogin() {
  stopTimer();
  Act.stop();
  closeModal();
  state.user = null;
  const name = state.info.name || 'Panel';
  document.title = name + ' – Anmelden';
  const app = $('#app');
  app.className = 'login';
  app.innerHTML =
    '<main class="login-main"><form class="card login-card" novalidate aria-labelledby="login-name">' +
    `<div class="login-brand">${logoMark()}<div><h1 class="login-name" id="login-name">${esc(name)}</h1>` +
    `<div class="muted small">${versionLine()}</div></div></div>` +
    '<label class="field"><span>Benutzer</span><input name="user" autocomplete="username" value="admin" required></label>' +
    '<label class="field"><span>Passwort</span><input name="password" type="password" autocomplete="current-password" required></label>' +
    '<div class="err" data-err role="alert"></div>' +
    '<button type="submit" class="pri wide">Anmelden</button>' +
    '</form></main>';
  const form = $('form', app);
  form.password.focus();
  const bg = new Image();
  bg.addEventListener('load', () => {
    if (!app.classList.contains('login')) return;
    app.style.setProperty('--login-bg', 'url("' + bg.src + '")');
    app.classList.add('has-bg');
  });
  bg.src = '/api/branding/login-bg?t=' + Date.now();
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const err = $('[data-err]', form);
    const btn = $('button[type=submit]', form);
    err.textContent = '';
    btn.disabled = true;
    let news;
    try {
      const r = await api('POST', '/api/login', { user: form.user.value.trim(), password: form.password.value });
      state.user = (r && r.user) || form.user.value.trim();
      news = await loadMe();
    } catch (e) {
      btn.disabled = false;
      if (!state.user) {
        err.textContent = e.message;
        form.password.select();
      }
      return;
    }
    const hash = location.hash.replace(/^#\/?/, '');
    if (!hash) history.replaceState(null, '', '#/dashboard');
    await route();
    if (typeof newsPopup === 'function') newsPopup(news);
  });
}
