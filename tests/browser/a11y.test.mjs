// What an accessibility checker (axe-core) finds on every page of the panel
// and on its main dialogs, in a wide (1400 × 900) and a phone window
// (390 × 844): no serious and no critical violation. One panel, filled with
// the records that make the pages show their tables, badges and forms.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { usePanel, openContext, loginByForm, motionless, eventually, seedNews, SERVER_IP } from './harness.mjs';
import { call, createSite, go, issueCert } from './hosting_helpers.mjs';
import { startFakeVendor } from './fake_vendor.mjs';

const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let panel;
let browser;

const SITE = 'beispiel.de';
const SUB = 'shop.beispiel.de';

// The vendor's ticket service with one ticket of this installation and one
// known problem; news with one important item (the pop-up after login) and
// a login background, as a refresh leaves them in the data folder.
const vendor = await startFakeVendor();
after(() => vendor.close());
const ticket = (id, own, subject) => ({
  id, number: own ? 1001 : 900, subject, category_name: 'Websites', created: '2026-12-01T10:00:00Z', updated: '2026-12-03T10:00:00Z',
  status: 'answered', unread: own, public: !own, own, affected: own ? 0 : 3, i_affected: false, replies: 2,
  messages: [
    { from: 'customer', mine: own, author: 'Eva', time: '2026-12-01T10:00:00Z', text: 'Seit dem Update kommt 502.' },
    { from: 'support', mine: false, author: 'Support', time: '2026-12-03T10:00:00Z', text: 'Bitte PHP-FPM neu starten.' },
  ],
});
const TICKETS = [ticket('t-1', true, 'PHP-Seite zeigt Fehler 502'), ticket('k-1', false, 'Zertifikate verlängern sich nicht')];
vendor.answer('/api/v1/tickets/list', () => ({
  status: 200,
  body: { mine: TICKETS.filter((t) => t.own), public: TICKETS.filter((t) => t.public), categories: { web: 'Websites', other: 'Sonstiges' } },
}));
vendor.answer('/api/v1/tickets/get', (b) => ({ status: 200, body: TICKETS.find((t) => t.id === b.id) }));
const NEWS = [
  { id: 'n1', created: '2026-12-01T09:00:00Z', updated: '2026-12-10T09:00:00Z', product: 'hosting', kind: 'news', prio: 'high', title: 'Version 0.23 ist da', text: 'Mit neuen Statistiken.' },
  { id: 'p1', created: '2026-12-02T09:00:00Z', updated: '2026-12-11T09:00:00Z', product: 'hosting', kind: 'problem', prio: 'low', title: 'Mailversand verzögert', text: 'Behoben.', resolved: true, resolved_at: '2026-12-12T12:00:00Z' },
  { id: 'i1', created: '2026-11-01T09:00:00Z', updated: '2026-11-01T09:00:00Z', product: 'hosting', kind: 'image', prio: 'low', title: 'Neues Image', text: 'Debian 12', image_id: 'deb12' },
];

usePanel(
  (p, b) => {
    panel = p;
    browser = b;
  },
  { PANEL_TEST_STATS: '1', PANEL_TEST_MAIL: '1', PANEL_VENDOR_URL: vendor.url },
  [`${SITE},${SERVER_IP}`, `www.${SITE},${SERVER_IP}`],
  (data) => seedNews(data, NEWS, '0123456789abcdef'),
);

const SIZES = [
  ['wide', { width: 1400, height: 900 }],
  ['phone', { width: 390, height: 844 }],
];

let filled = null;
function fill(context) {
  filled ||= (async () => {
    await createSite(context, panel, SITE, true);
    await createSite(context, panel, SUB, false);
    assert.equal(await issueCert(context, panel, SITE), '');
    const steps = [
      ['POST', '/api/databases', { name: 'shop_db', domain: SITE }],
      ['POST', `/api/domains/${SITE}/cron`, { schedule: '@hourly', type: 'cmd', command: 'php artisan schedule:run', enabled: true }],
      ['POST', '/api/firewall/rules', { action: 'allow', port: '8080', proto: 'tcp', from: '', comment: 'Node-App' }],
      ['POST', '/api/mail/settings', { hostname: 'mail.beispiel.de', email: 'admin@beispiel.de', spam_level: 'medium', greylist: true, max_size_mb: 50 }],
    ];
    for (const [method, path, body] of steps) {
      const r = await call(context, panel, method, path, body);
      assert.ok(r.status >= 200 && r.status < 300, `${method} ${path}: ${r.status} ${r.text}`);
    }
  })();
  return filled;
}

// Every page of the tour: its address.
const PAGES = [
  '#/dashboard',
  '#/news',
  '#/domains',
  `#/domain/${SITE}`,
  `#/domain/${SITE}/php`,
  `#/domain/${SITE}/redir`,
  `#/domain/${SITE}/sftp`,
  `#/domain/${SITE}/cron`,
  `#/domain/${SITE}/dns`,
  `#/domain/${SITE}/info`,
  '#/files',
  `#/files/${SITE}/public`,
  '#/sftp',
  `#/sftp/${SITE}`,
  '#/databases',
  `#/databases/${SITE}`,
  '#/cron',
  `#/cron/${SITE}`,
  '#/tools',
  '#/support',
  '#/support/neu',
  '#/support/t-1',
  '#/support/k-1',
  '#/account',
  '#/stats',
  '#/sysinfo',
  '#/services',
  '#/services/nginx',
  '#/components',
  '#/tasks',
  '#/updates',
  '#/changelog',
  '#/tools/time',
  '#/tools/ips',
  '#/tools/firewall',
  '#/tools/dns',
  '#/tools/power',
  '#/ssl',
  '#/redirects',
  `#/redirects/${SITE}`,
  '#/logs',
  `#/logs/${SITE}`,
  '#/domainstats',
  `#/domainstats/${SITE}`,
  '#/php',
  '#/php/8.2',
  '#/dbserver',
  '#/mail',
  `#/mail/${SITE}`,
  '#/backups',
  `#/backups/${SITE}`,
  '#/sftpsessions',
];

// The main dialogs: the page they open on and how they are opened.
const DIALOGS = [
  ['Domain hinzufügen', '#/domains', (page) => page.locator('main .head button', { hasText: '+ Domain hinzufügen' }).click()],
  ['SSL für', '#/domains', (page) => page.locator('[data-sites] tbody tr', { hasText: SUB }).locator('button', { hasText: 'SSL aktivieren' }).click()],
  ['Domain löschen', '#/domains', (page) => page.locator('[data-sites] tbody tr', { hasText: SUB }).locator('button', { hasText: 'Löschen' }).click()],
  ['Regel hinzufügen', '#/tools/firewall', (page) => page.locator('main button', { hasText: '+ Regel' }).click()],
  ['Cronjob', `#/cron/${SITE}`, (page) => page.locator('main #cadd').click()],
  ['Datenbank', '#/databases', (page) => page.locator('main [data-dbnew]').click()],
  ['Prozess beenden', '#/tasks', (page) => page.locator('[data-procs] tbody tr button', { hasText: 'Beenden' }).first().click()],
  ['SSL-Zertifikat erneuern', '#/ssl', async (page) => {
    await page.locator('[data-certs] tbody tr', { hasText: SITE }).first().locator('button', { hasText: 'Jetzt erneuern' }).click();
    await page.locator('dialog#modal[open] [data-ok]').click();
  }],
];

// Waits until the page has drawn what it loads: no request of the page
// open, no "Lade …" or DNS check left, and no motion.
const WAITING = /^(Lade( Vorschau)? …|prüfe …|Prüfe DNS …)$/;

async function settled(page, open, where) {
  await page.locator('main h1, dialog#modal[open] h2, form.login-card').first().waitFor({ timeout: 15000 });
  const waiting = () =>
    page.evaluate((re) => {
      const rx = new RegExp(re);
      return [...document.body.querySelectorAll('*')]
        .filter((el) => el.childElementCount === 0 && rx.test(el.textContent.trim()) && el.checkVisibility())
        .map((el) => el.textContent.trim());
    }, WAITING.source);
  const left = await eventually(async () => !open.size && !(await waiting()).length, 15000);
  assert.ok(left, `${where}: still loading: ${[...open].map((r) => r.url()).join(', ')} ${(await waiting()).join(', ')}`);
  await motionless(page);
}

// The serious and critical findings of axe-core on the page as it stands,
// one line per rule with the elements it names.
async function findings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  // Touch targets of at least 24 px (WCAG 2.2) are checked too.
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'], rules: { 'target-size': { enabled: true } } });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}, ${v.nodes.length}×): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
  });
}

// The requests of the page that have not ended yet.
function openRequests(page) {
  const open = new Set();
  page.on('request', (r) => open.add(r));
  page.on('requestfinished', (r) => open.delete(r));
  page.on('requestfailed', (r) => open.delete(r));
  return open;
}

for (const [size, viewport] of SIZES) {
  test(`${size}: no page and no main dialog has a serious or critical accessibility violation`, async () => {
    const { context, page, problems } = await openContext(browser, panel, { viewport });
    const open = openRequests(page);
    const report = [];
    const check = async (where) => {
      await settled(page, open, where);
      for (const f of await findings(page)) report.push(`${where}: ${f}`);
    };

    await page.goto(panel.url + '/');
    await page.locator('#app.login.has-bg form.login-card').waitFor();
    await check('login');

    await loginByForm(page, panel);
    await page.locator('dialog#modal[open] h2', { hasText: 'Version 0.23 ist da' }).waitFor();
    await check('news pop-up');
    await fill(context);
    for (const hash of PAGES) {
      await go(page, hash);
      await check(hash);
    }
    if (size === 'phone') {
      await page.click('.navbtn');
      await check('open menu');
      await page.click('.navbtn');
    }
    for (const [title, hash, opener] of DIALOGS) {
      await go(page, '#/dashboard');
      await go(page, hash);
      await settled(page, open, hash);
      await opener(page);
      await page.locator('dialog#modal[open] h2', { hasText: title }).waitFor();
      await check(`dialog "${title}"`);
      await page.evaluate(() => document.querySelector('dialog#modal').close());
    }
    await page.locator('.act-btn').click();
    await check('activity panel');

    assert.deepEqual(report, [], `${report.length} findings:\n${report.join('\n')}`);
    problems.assertNone();
    await context.close();
  });
}

test('the keyboard: the login page is a landmark with its heading; a skip link comes first; Escape folds the phone menu', async () => {
  const { context, page, problems } = await openContext(browser, panel, { viewport: { width: 390, height: 844 } });
  const info = await (await context.request.get(panel.url + '/api/info')).json();
  await page.goto(panel.url + '/');
  await page.locator('form.login-card').waitFor();
  assert.equal(await page.locator('main h1').innerText(), info.name);
  await loginByForm(page, panel);
  // The news pop-up, once read, stays away on the next load (which is why
  // this test, unlike the tours above, reads it, and comes last).
  await page.locator('dialog#modal[open] [data-read]').click();
  await page.locator('dialog#modal[open]').waitFor({ state: 'detached' });
  await go(page, '#/account');
  await page.reload();
  await page.locator('main h1', { hasText: 'Konto' }).waitFor();

  await page.keyboard.press('Tab');
  const skip = await page.evaluate(() => {
    const el = document.activeElement;
    const r = el.getBoundingClientRect();
    return { text: el.textContent, shown: r.top >= 0 && r.bottom <= innerHeight && r.width > 0 };
  });
  assert.deepEqual(skip, { text: 'Zum Inhalt springen', shown: true });
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => [document.activeElement.id, location.hash]), ['main', '#/account'], 'the focus moves, the page stays');

  const menu = () => page.evaluate(() => ({
    expanded: document.querySelector('.navbtn').getAttribute('aria-expanded'),
    nav: document.querySelector('.nav').getClientRects().length > 0,
    focus: document.activeElement.classList.contains('navbtn'),
  }));
  await page.click('.navbtn');
  assert.deepEqual(await menu(), { expanded: 'true', nav: true, focus: true });
  await page.locator('.nav a[data-view=dashboard]').focus();
  await page.keyboard.press('Escape');
  assert.deepEqual(await menu(), { expanded: 'false', nav: false, focus: true }, 'folded, the focus back on its button');
  problems.assertNone();
  await context.close();
});
