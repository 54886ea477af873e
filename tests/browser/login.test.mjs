// Login page, refused and accepted logins, and the way back to the login page
// when the session ends behind the page's back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, loginByForm, screenshotPath, httpsGet, eventually, ADMIN } from './harness.mjs';

let panel;
let browser;
let info;

usePanel(async (p, b) => {
  panel = p;
  browser = b;
  info = JSON.parse((await httpsGet(panel.url + '/api/info')).body);
});

test('the login page refuses a wrong password in the form and a right one lands on the dashboard', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(401, /^\/api\/login$/);
  await page.goto(panel.url + '/');
  const form = page.locator('form.login-card');
  await form.waitFor();
  assert.equal(await page.title(), `${info.name} – Anmelden`);
  assert.equal(await page.inputValue('input[name=user]'), 'admin');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('name')), 'password', 'the password field has the focus');
  assert.match(await form.innerText(), new RegExp(`${info.name}\\s+Version ${info.version.replace(/\./g, '\\.')} · Stand ${info.level}`));
  await page.screenshot({ path: screenshotPath('login.png') });

  await page.fill('input[name=password]', 'das-ist-falsch');
  await page.click('form.login-card button[type=submit]');
  await page.locator('[data-err]', { hasText: 'Benutzername oder Passwort falsch' }).waitFor();
  assert.equal(await page.locator('nav.side').count(), 0, 'a refused login stays on the login page');
  assert.equal(await page.isEnabled('form.login-card button[type=submit]'), true);

  await page.fill('input[name=password]', ADMIN.password);
  await page.click('form.login-card button[type=submit]');
  await page.locator('[data-dash] .kpis').waitFor();
  assert.equal(new URL(page.url()).hash, '#/dashboard');
  assert.equal(await page.locator('main h1').innerText(), 'Dashboard');
  assert.equal(await page.title(), `${info.name} – Dashboard`);
  assert.equal(await page.locator('nav.side a.on').getAttribute('data-view'), 'dashboard');
  assert.match(await page.locator('.sfoot').innerText(), /angemeldet:\s*admin/);
  problems.assertNone();
  await context.close();
});

test('a 401 after the session was ended elsewhere draws the login page, and logging in returns to the page', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  // Once the session is gone every guarded request the page still makes is refused.
  problems.allow(401, /^\/api\//);
  await loginByForm(page, panel);
  await page.locator('[data-dash] .kpis').waitFor();

  const other = await browser.newContext({ ignoreHTTPSErrors: true });
  await other.addCookies(await context.cookies());
  const out = await other.request.post(panel.url + '/api/logout', { headers: { 'X-Requested-With': 'panel' } });
  assert.equal(out.status(), 200);
  await other.close();

  await page.evaluate(() => (location.hash = '#/stats'));
  await page.locator('form.login-card').waitFor();
  assert.equal(await page.locator('nav.side').count(), 0);
  assert.equal(await page.title(), `${info.name} – Anmelden`);
  assert.equal(await page.locator('.act').isVisible(), false, 'the activity panel goes with the session');
  assert.equal(await page.locator('#modal').evaluate((d) => d.open), false);

  await page.fill('input[name=password]', ADMIN.password);
  await page.click('form.login-card button[type=submit]');
  await page.locator('main h1', { hasText: 'Statistik' }).waitFor();
  assert.equal(new URL(page.url()).hash, '#/stats', 'the address keeps the page that was asked for');
  problems.assertNone();
  await context.close();
});

test('"Abmelden" ends the session on the server and shows the login page', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  // The pages' own requests end first: one still under way when the session
  // ends would be answered 401. A login starts several (the account, the news
  // for the badge and for the pop-up, one after another), and the page's idle
  // state does not help, as it was reached on the login page already and a
  // login is no new navigation: so the API requests are counted, and the
  // logout waits until none has been open or begun for a moment.
  let open = 0;
  let begun = 0;
  const isAPI = (r) => new URL(r.url()).pathname.startsWith('/api/');
  page.on('request', (r) => isAPI(r) && (open++, begun++));
  for (const ended of ['requestfinished', 'requestfailed']) page.on(ended, (r) => isAPI(r) && open--);
  await loginByForm(page, panel);
  assert.ok(
    await eventually(async () => {
      const before = begun;
      await new Promise((res) => setTimeout(res, 300));
      return open === 0 && begun === before;
    }),
    'the requests of the login came to an end',
  );
  await page.click('[data-logout]');
  await page.locator('form.login-card').waitFor();
  const me = await context.request.get(panel.url + '/api/me');
  assert.equal(me.status(), 401, 'the session cookie no longer opens the API');
  await page.reload();
  await page.locator('form.login-card').waitFor();
  problems.assertNone();
  await context.close();
});
