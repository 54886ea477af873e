// The per-site tool frame with its domain picker (redirects page) and the
// list of SFTP sessions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, eventually } from './harness.mjs';
import { call, createSite, go, actionToast } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

test('the redirects page picks a site, draws its form and switches sites through the picker', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await go(page, '#/redirects');
  await page.locator('main .empty', { hasText: 'Noch keine Domain' }).waitFor();
  assert.equal(await page.locator('main a.btn', { hasText: 'Zu Websites & Domains' }).getAttribute('href'), '#/domains');

  await createSite(context, panel, 'eins.example.org', true);
  await createSite(context, panel, 'zwei.example.org', false);
  await go(page, '#/dashboard');
  await page.locator('main h1', { hasText: 'Dashboard' }).waitFor();
  await go(page, '#/redirects');
  await page.locator('main .hs', { hasText: 'HTTPS, www und einzelne Seiten umleiten – Domain auswählen' }).waitFor();
  const open = page.locator('[data-dlist] tbody a.btn');
  await open.first().waitFor();
  assert.deepEqual(await open.allInnerTexts(), ['Öffnen ›', 'Öffnen ›']);
  assert.equal(await open.first().getAttribute('href'), '#/redirects/eins.example.org');

  await go(page, '#/redirects/gibts.example.org');
  await page.locator('[data-tool]', { hasText: 'Domain gibts.example.org nicht gefunden.' }).waitFor();

  await page.locator('[data-dlist]').waitFor({ state: 'detached' }).catch(() => {});
  await go(page, '#/redirects/eins.example.org');
  await page.locator('[data-tool] h2', { hasText: 'Weiterleitungen' }).waitFor();
  assert.equal(await page.locator('main > a.back').getAttribute('href'), '#/redirects');
  assert.equal(await page.locator('[data-dsel]').inputValue(), 'eins.example.org');
  assert.match(await page.locator('[data-tool] select[name=canonical] option').first().innerText(), /eins\.example\.org und www\.eins\.example\.org/);

  await page.locator('[data-dsel]').selectOption('zwei.example.org');
  await page.waitForFunction(() => location.hash === '#/redirects/zwei.example.org');
  await page.locator('[data-tool] select[name=canonical] option', { hasText: 'Keine – zwei.example.org (ohne www)' }).waitFor({ state: 'attached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('last-domain')), 'zwei.example.org');
  problems.assertNone();
  await context.close();
});

test('the SFTP session page shows the real answer of the server', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const real = await call(context, panel, 'GET', '/api/sftp/sessions');
  if (real.status !== 200) problems.allow(real.status, /^\/api\/sftp\/sessions$/);
  await go(page, '#/sftpsessions');
  await page.locator('main h1', { hasText: 'FTP-Sitzungen' }).waitFor();
  assert.equal(await page.locator('main .head .hs').innerText(), 'Wer gerade per SFTP mit dem Server verbunden ist – aktualisiert sich alle 15 Sekunden');
  assert.equal(await page.locator('nav.side a.on').getAttribute('data-view'), 'tools');
  if (real.status === 200 && !real.json.sessions.length) {
    await page.locator('[data-sess] .empty', { hasText: 'Gerade ist niemand per SFTP verbunden.' }).waitFor();
  } else if (real.status !== 200) {
    await page.locator('[data-sess] .note.bad', { hasText: real.json.error }).waitFor();
  }
  problems.assertNone();
  await context.close();
});

test('sessions are listed with their age and ended after the confirmation; the list refreshes every 15 s', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await page.clock.install();
  await login(page, panel);
  // The session list of the agent needs live SSH logins; its documented
  // shape is served here so that the page's handling can be checked.
  let loads = 0;
  const kicks = [];
  let sessions = [
    { pid: 4242, proto: 'SFTP', user: 'w_eins_example_org', domain: 'eins.example.org', ip: '198.51.100.7', seconds: 3725 },
    { pid: 4343, proto: '', user: 'f_kunde', domain: 'eins.example.org', ip: '', seconds: 59 },
  ];
  await page.route('**/api/sftp/sessions', (route) => {
    loads++;
    return route.fulfill({ json: { sessions } });
  });
  await page.route('**/api/sftp/sessions/kick', (route) => {
    const body = route.request().postDataJSON();
    kicks.push(body);
    sessions = sessions.filter((s) => s.pid !== body.pid);
    return route.fulfill({ json: { ok: true } });
  });
  await go(page, '#/sftpsessions');
  const rows = page.locator('[data-sess] tbody tr');
  await rows.nth(1).waitFor();
  const cells = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.replace(/\s+/g, ' ').trim())));
  assert.deepEqual(cells, [
    ['eins.example.org', 'w_eins_example_org SFTP', '198.51.100.7', '1 Std. 2 Min.', 'Trennen'],
    ['eins.example.org', 'f_kunde SFTP', '–', '59 Sek.', 'Trennen'],
  ]);
  assert.equal(await rows.first().locator('a').getAttribute('href'), '#/sftp/eins.example.org');
  assert.equal(loads, 1);

  await rows.nth(1).locator('button', { hasText: 'Trennen' }).click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'Sitzung trennen?' }).waitFor();
  assert.match(await dlg.locator('.mb').innerText(), /eins\.example\.org wird beendet, laufende Übertragungen brechen ab/);
  await actionToast(page, 'Sitzung getrennt', () => dlg.locator('button.danger', { hasText: 'Trennen' }).click());
  assert.deepEqual(kicks, [{ pid: 4343, domain: 'eins.example.org', account: 'f_kunde' }], 'an extra account is named, the pid is a number');
  await page.waitForFunction(() => document.querySelectorAll('[data-sess] tbody tr').length === 1);
  const before = loads;
  await page.clock.runFor(15000);
  await eventually(() => loads > before);
  assert.equal(loads, before + 1, 'one refresh after 15 s');

  // A session list for one site only.
  const one = await page.evaluate(async () => {
    const box = document.createElement('div');
    document.querySelector('main').appendChild(box);
    await sftpSessions(box, 'andere.example.org');
    return box.textContent;
  });
  assert.equal(one, 'Gerade ist mit diesem Zugang niemand per SFTP verbunden.');
  problems.assertNone();
  await context.close();
});

test('the domain picker sorts by name, a subdomain among the others', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const mine = ['mitte.example.net', 'alpha.mitte.example.net', 'zeta.example.net'];
  for (const n of mine) await createSite(context, panel, n, false);
  await go(page, '#/redirects');
  const links = page.locator('[data-dlist] tbody td:first-child a');
  await links.first().waitFor();
  const shown = async () => (await links.allInnerTexts()).filter((n) => mine.includes(n));
  assert.deepEqual(await shown(), ['alpha.mitte.example.net', 'mitte.example.net', 'zeta.example.net']);
  await page.locator('[data-dlist] th button.sorter', { hasText: 'Domain' }).click();
  assert.deepEqual(await shown(), ['zeta.example.net', 'mitte.example.net', 'alpha.mitte.example.net']);
  problems.assertNone();
  await context.close();
});

test('leaving the session page before its first answer keeps the next page\'s timer', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await page.clock.install();
  await login(page, panel);
  let release;
  const held = new Promise((res) => (release = res));
  let sessionLoads = 0;
  await page.route('**/api/sftp/sessions', async (route) => {
    sessionLoads++;
    await held;
    return route.fulfill({ json: { sessions: [] } });
  });
  let dashLoads = 0;
  page.on('request', (r) => new URL(r.url()).pathname === '/api/dashboard' && dashLoads++);
  await go(page, '#/sftpsessions');
  await eventually(() => sessionLoads > 0);
  assert.equal(sessionLoads, 1);
  dashLoads = 0;
  await go(page, '#/dashboard');
  await page.locator('[data-dash] .kpis').waitFor();
  assert.equal(dashLoads, 1);

  const late = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/sftp/sessions');
  release();
  await late;
  // The late answer is handled in the page's next turns.
  await page.waitForTimeout(300);
  await page.clock.runFor(15000);
  await eventually(() => dashLoads >= 2);
  assert.equal(dashLoads, 2, 'the dashboard still refreshes after 15 s');
  assert.equal(sessionLoads, 1, 'the session list left behind asks no more');
  problems.assertNone();
  await context.close();
});
