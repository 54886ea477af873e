// Navigation, router fallbacks, the edition's hooks, toasts with the activity
// panel, and the core pages that need no outside data.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, httpsGet } from './harness.mjs';

let panel;
let browser;
let info;

usePanel(async (p, b) => {
  panel = p;
  browser = b;
  info = JSON.parse((await httpsGet(panel.url + '/api/info')).body);
});

async function activeView(page) {
  const on = page.locator('nav.side a.on');
  assert.equal(await on.count(), 1, 'exactly one navigation entry is marked');
  assert.equal(await on.getAttribute('aria-current'), 'page');
  return on.getAttribute('data-view');
}

// Group headings and entry labels, without the unread counter of the news entry.
function navLabels(page) {
  return page.locator('nav.side .nav > li').evaluateAll((lis) => lis.map((li) => (li.querySelector('.nl') || li).textContent.trim()));
}

async function go(page, hash) {
  await page.evaluate((h) => (location.hash = h), hash);
}

test('navigation marks the active entry, settings pages mark "Einstellungen" and unknown pages fall back to the dashboard', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const labels = await navLabels(page);
  // The edition's entries sit between "Neuigkeiten" and "SYSTEM".
  const edition = await page.evaluate(() => (Panel.navProduct || []).map((e) => (e.length === 1 ? e[0] : e[1])));
  assert.deepEqual(labels, ['ÜBERSICHT', 'Dashboard', 'Neuigkeiten', ...edition, 'SYSTEM', 'Einstellungen', 'Support', 'Konto']);

  await page.click('nav.side a[data-view=account]');
  await page.locator('main h1', { hasText: 'Konto' }).waitFor();
  assert.equal(new URL(page.url()).hash, '#/account');
  assert.equal(await activeView(page), 'account');
  assert.equal(await page.title(), `${info.name} – Konto`);

  await go(page, '#/stats');
  await page.locator('main h1', { hasText: 'Statistik' }).waitFor();
  assert.equal(await activeView(page), 'tools');
  const back = page.locator('main > a.back');
  assert.equal(await back.innerText(), '← Einstellungen');
  assert.equal(await back.getAttribute('href'), '#/tools');

  await go(page, '#/gibt-es-nicht');
  await page.locator('main h1', { hasText: 'Dashboard' }).waitFor();
  assert.equal(await activeView(page), 'dashboard');
  assert.equal(await page.title(), `${info.name} – Dashboard`);

  await page.click('nav.side a[data-view=dashboard]');
  await page.locator('[data-dash] .kpis').waitFor();
  problems.assertNone();
  await context.close();
});

test('the edition hooks add navigation entries, settings pages and may replace the dashboard', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await page.evaluate(() => {
    Panel.navProduct = [['HOSTING'], ['sites', 'Websites', 'domains']];
    Panel.settingsPages = ['extra'];
    Panel.views.sites = () => shell('sites', '<div class="head"><h1>Websites</h1></div>');
    Panel.views.extra = () => shell('extra', '<div class="head"><h1>Extra</h1></div>');
    Panel.views.dashboard = () => shell('dashboard', '<div class="head"><h1>Eigenes Dashboard</h1></div>');
    location.hash = '#/sites';
  });
  await page.locator('main h1', { hasText: 'Websites' }).waitFor();
  const labels = await navLabels(page);
  assert.deepEqual(labels.slice(0, 5), ['ÜBERSICHT', 'Dashboard', 'Neuigkeiten', 'HOSTING', 'Websites']);
  assert.equal(await activeView(page), 'sites');
  assert.equal(await page.locator('nav.side a[data-view=sites] svg').count(), 1, 'the entry draws its named icon');

  await go(page, '#/extra');
  await page.locator('main h1', { hasText: 'Extra' }).waitFor();
  assert.equal(await activeView(page), 'tools');
  assert.equal(await page.locator('main > a.back').innerText(), '← Einstellungen');

  await go(page, '#/dashboard');
  await page.locator('main h1', { hasText: 'Eigenes Dashboard' }).waitFor();
  problems.assertNone();
  await context.close();
});

test('toasts close by themselves, bad ones land in the activity panel, and an open panel hides toasts', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await page.clock.install();
  await login(page, panel);
  // On a clock that stands still the toast's 4 s are counted out exactly.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await page.evaluate(() => toast('Gespeichert'));
  const ok = page.locator('#toasts .toast', { hasText: 'Gespeichert' });
  await ok.waitFor();
  assert.equal(await ok.getAttribute('role'), 'status');
  await page.clock.runFor(3999);
  assert.equal(await ok.getAttribute('class'), 'toast', 'still shown before 4 s');
  await page.clock.runFor(1);
  assert.match(await ok.getAttribute('class'), /\bout\b/, 'fading out after 4 s');
  await page.clock.runFor(200);
  await ok.waitFor({ state: 'detached' });
  await page.clock.resume();

  await page.evaluate(() => toast('Etwas ging schief', true));
  const bad = page.locator('#toasts .toast', { hasText: 'Etwas ging schief' });
  await bad.waitFor();
  assert.equal(await bad.getAttribute('role'), 'alert');
  assert.equal(await page.locator('.act-btn .act-lbl').innerText(), '1 Fehler');

  await page.click('.act-btn');
  await page.locator('.act-panel').waitFor();
  assert.equal(await page.locator('.act-btn').getAttribute('aria-expanded'), 'true');
  assert.equal(await page.locator('.act-tabs .tab.on').getAttribute('data-tab'), 'err', 'a new error opens the error tab');
  const entry = page.locator('.act-list li', { hasText: 'Etwas ging schief' });
  await entry.waitFor();
  assert.equal(await bad.isVisible(), false, 'toasts are hidden while the panel is open');

  await entry.click();
  assert.equal(await page.locator('.act-btn .act-lbl').innerText(), 'Aktivitäten', 'a read entry no longer counts as new');
  await entry.hover();
  await entry.locator('[data-gone]').click();
  await entry.waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await page.locator('.act-panel').waitFor({ state: 'hidden' });

  await page.reload();
  await page.locator('nav.side').waitFor();
  await page.click('.act-btn');
  await page.click('.act-tabs [data-tab=err]');
  assert.equal(await page.locator('.act-list li', { hasText: 'Etwas ging schief' }).count(), 0, 'a hidden entry stays hidden after a reload');
  problems.assertNone();
  await context.close();
});

test('mismatched new passwords are refused in the page without a request', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await page.click('nav.side a[data-view=account]');
  const form = page.locator('form[data-pw]');
  await form.waitFor();
  let sent = 0;
  page.on('request', (r) => {
    if (r.url().includes('/api/account/password')) sent++;
  });
  await form.locator('input[name=old]').fill('irgendwas-altes');
  await form.locator('input[name=new]').fill('neues-passwort-1');
  await form.locator('input[name=new2]').fill('neues-passwort-2');
  await form.locator('button[type=submit]').click();
  await form.locator('[data-err]', { hasText: 'Die Passwörter stimmen nicht überein' }).waitFor();
  await page.waitForTimeout(300);
  assert.equal(sent, 0);
  problems.assertNone();
  await context.close();
});

test('the services page lists the agent\'s services, or shows the agent\'s error in the card', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const reply = await context.request.get(panel.url + '/api/services');
  if (reply.status() !== 200) problems.allow(reply.status(), /^\/api\/services$/);
  await go(page, '#/services');
  await page.locator('main h1', { hasText: 'Dienste' }).waitFor();
  const box = page.locator('[data-svcs]');
  await box.locator('table, .empty:not(:has-text("Lade")), .note').first().waitFor();
  assert.equal(await activeView(page), 'tools');
  if (reply.status() !== 200) {
    const { error } = await reply.json();
    assert.equal(await box.locator('.note.bad').innerText(), error);
  } else {
    const list = await reply.json();
    const rows = box.locator('tbody tr');
    assert.equal(await rows.count(), list.length);
    for (let i = 0; i < list.length; i++) {
      const s = list[i];
      const row = rows.nth(i);
      assert.equal((await row.locator('td').first().innerText()).trim(), s.name);
      assert.equal(await row.locator('a').getAttribute('href'), '#/services/' + encodeURIComponent(s.name));
      const status = s.active === 'active' ? 'läuft' : s.active === 'failed' ? 'Fehler' : 'gestoppt';
      assert.equal((await row.locator('td').nth(1).innerText()).trim(), status, `status of ${s.name}`);
      assert.equal((await row.locator('button').innerText()).trim(), s.active === 'active' ? 'Neu starten' : 'Starten', `action of ${s.name}`);
    }
  }
  problems.assertNone();
  await context.close();
});

test('the request wrapper hands back the parsed reply as it is; only an empty or non-JSON body becomes {}', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const cases = [
    { status: 200, body: 'null', want: { ok: null } },
    { status: 200, body: '[1,2]', want: { ok: [1, 2] } },
    { status: 200, body: '7', want: { ok: 7 } },
    { status: 200, body: '"x"', want: { ok: 'x' } },
    { status: 200, body: '', want: { ok: {} } },
    { status: 200, body: '<html>', want: { ok: {} } },
    { status: 400, body: '{"error":"kaputt"}', want: { err: 'kaputt', status: 400 } },
    { status: 400, body: '["kaputt"]', want: { err: 'Fehler 400', status: 400 } },
    { status: 500, body: 'null', want: { err: 'Fehler 500', status: 500 } },
    { status: 502, body: '<html>Bad Gateway</html>', want: { err: 'Fehler 502', status: 502 } },
  ];
  for (const s of new Set(cases.map((c) => c.status))) if (s !== 200) problems.allow(s, /^\/api\/probe$/);
  await page.route((url) => url.pathname === '/api/probe', (route) => {
    const c = cases[Number(new URL(route.request().url()).searchParams.get('c'))];
    route.fulfill({ status: c.status, contentType: 'application/json; charset=utf-8', body: c.body });
  });
  const got = await page.evaluate(async (n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      try {
        out.push({ ok: await api('GET', '/api/probe?c=' + i) });
      } catch (e) {
        out.push(e instanceof ApiError ? { err: e.message, status: e.status } : { thrown: String(e) });
      }
    }
    return out;
  }, cases.length);
  cases.forEach((c, i) => assert.deepEqual(got[i], c.want, `${c.status} ${JSON.stringify(c.body)}`));

  // The services page takes a null list for an empty one.
  await page.route((url) => url.pathname === '/api/services', (route) => route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: 'null' }));
  await go(page, '#/services');
  await page.locator('[data-svcs] .empty', { hasText: 'Keine Dienste gefunden' }).waitFor();
  problems.assertNone();
  await context.close();
});

test('a service action the agent refuses shows the agent\'s message as a bad toast', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/services\/action$/);
  await login(page, panel);
  // A service the agent does not manage, so the row comes from here; the
  // action itself goes to the real server, whose agent refuses it.
  await page.route((url) => url.pathname === '/api/services', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify([{ name: 'apache2', active: 'active', enabled: 'enabled' }]) }),
  );
  await go(page, '#/services');
  const btn = page.locator('[data-svcs] button[data-svc="apache2"]');
  await btn.waitFor();
  const [reply] = await Promise.all([page.waitForResponse((r) => new URL(r.url()).pathname === '/api/services/action'), btn.click()]);
  assert.equal(reply.status(), 400);
  assert.deepEqual(reply.request().postDataJSON(), { name: 'apache2', op: 'restart' });
  const { error } = await reply.json();
  assert.equal(error, 'Dienst ist nicht freigegeben');
  const bad = page.locator('#toasts .toast.bad');
  await bad.waitFor();
  assert.equal(await bad.locator('.tmsg').innerText(), error);
  assert.equal(await bad.getAttribute('role'), 'alert');
  problems.assertNone();
  await context.close();
});

test('a confirmation that destroys or overwrites starts on "Abbrechen", so Enter answers no', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  // [danger, keepSafe, the focused button, what Enter answers]
  const cases = [
    [true, undefined, 'Abbrechen', false],
    [false, true, 'Abbrechen', false],
    [false, undefined, 'Weiter', true],
  ];
  for (const [danger, keepSafe, focused, answer] of cases) {
    await page.evaluate(([d, k]) => {
      window.confirmed = confirmBox('Wirklich?', '<p>Text</p>', 'Weiter', d, k);
    }, [danger, keepSafe]);
    await page.locator('dialog#modal[open] [data-ok]').waitFor();
    const where = `danger ${danger}, keepSafe ${keepSafe}`;
    assert.equal(await page.evaluate(() => document.activeElement.textContent), focused, where);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.confirmed), answer, where);
  }
  problems.assertNone();
  await context.close();
});

test('each core page draws its own view instead of the dashboard and marks its navigation entry', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  // The support page asks the vendor's ticket service, which is nowhere here.
  problems.allow(502, /^\/api\/support$/);
  await login(page, panel);
  const pages = [
    ['news', 'Neuigkeiten', 'news'],
    ['support', 'Support', 'support'],
    ['tools', 'Einstellungen', 'tools'],
    ['tools/power', 'Neustart & Herunterfahren', 'tools'],
    ['updates', 'Updates', 'tools'],
    ['changelog', 'Änderungen', 'tools'],
  ];
  for (const [address, title, marked] of pages) {
    await go(page, '#/dashboard');
    await page.locator('[data-dash]').waitFor();
    await go(page, '#/' + address);
    await page.locator('[data-dash]').waitFor({ state: 'detached', timeout: 5000 });
    assert.equal(await activeView(page), marked, address);
    assert.equal(await page.locator('main h1').first().innerText(), title, address);
  }
  problems.assertNone();
  await context.close();
});

test('the services list says in German whether a service starts at boot, and a too short new password is refused in German', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const list = [
    { name: 'nginx', active: 'active', enabled: 'enabled' },
    { name: 'postfix', active: 'inactive', enabled: 'disabled' },
    { name: 'systemd-journald', active: 'active', enabled: 'static' },
    { name: 'seltsam', active: 'active', enabled: 'neu-in-systemd' },
  ];
  await page.route((url) => url.pathname === '/api/services', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(list) }),
  );
  await go(page, '#/services');
  await page.locator('[data-svcs] tbody tr').nth(3).waitFor();
  const autostart = await page.locator('[data-svcs] tbody tr td:nth-child(3)').allInnerTexts();
  assert.deepEqual(autostart, ['an', 'aus', 'mit anderen Diensten', 'neu-in-systemd']);
  // A site's tiles count one file and one account in the singular.
  const tiles = await page.evaluate(() => {
    const box = document.createElement('div');
    const one = domainKTiles({ name: 'a.de', sftp: true, ftp_accounts: [{}] }, { usage: { files: 1, total: 10 } });
    const two = domainKTiles({ name: 'a.de', sftp: true, ftp_accounts: [{}, {}] }, { usage: { files: 2, total: 10 } });
    return [one, two].map((html) => {
      box.innerHTML = html;
      return ['[href^="#/files"]', '[data-key=sftp]'].map((s) => box.querySelector(s + ' .kvl').textContent);
    });
  });
  assert.deepEqual(tiles, [['10 B · 1 Datei', 'SFTP aktiv · + 1 Zugang'], ['10 B · 2 Dateien', 'SFTP aktiv · + 2 Zugänge']]);

  await go(page, '#/account');
  const pw = page.locator('[data-pw]');
  await pw.locator('input[name=old]').fill('browser-suite-secret-1');
  await pw.locator('input[name=new]').fill('kurz');
  await pw.locator('input[name=new2]').fill('kurz');
  await pw.locator('button[type=submit]').click();
  assert.equal(await pw.locator('input[name=new]').evaluate((el) => el.validationMessage), 'Mindestens 10 Zeichen');
  await pw.locator('input[name=new]').fill('lang-genug-123');
  assert.equal(await pw.locator('input[name=new]').evaluate((el) => el.validationMessage), '', 'typing clears the message');
  problems.assertNone();
  await context.close();
});
