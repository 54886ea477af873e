// The statistics page of a site, the table of all sites on the statistics
// page and the log viewer, against the real routes in test mode, which read
// the logs the tests write into the sites' folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePanel, openContext, login, screenshotPath } from './harness.mjs';
import { createSite, go } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const FIREFOX = 'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0';
const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5) AppleWebKit/605.1.15 Version/17.5 Mobile/15E148 Safari/604.1';

// One line of nginx's combined format, stamped now in UTC (today for the agent whatever its zone).
function hit({ addr = '203.0.113.7', request = 'GET / HTTP/1.1', status = 200, bytes = 1000, referrer = '-', agent = FIREFOX } = {}) {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  const when = `${p(d.getUTCDate())}/${MONTHS[d.getUTCMonth()]}/${d.getUTCFullYear()}:${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())} +0000`;
  return `${addr} - - [${when}] "${request}" ${status} ${bytes} "${referrer}" "${agent}"\n`;
}

function logsDir(name) {
  const dir = path.join(panel.dir, 'www', name, 'logs');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function lists(page) {
  return page.locator('.dslists .card').evaluateAll((cards) =>
    Object.fromEntries(cards.filter((c) => c.querySelector('ol.top, .empty')).map((c) => [
      c.querySelector('h2').textContent,
      c.querySelector('ol.top') ? [...c.querySelectorAll('ol.top li')].map((li) => li.querySelector('.tk').textContent + ' ' + li.querySelector('.tn').textContent) : c.querySelector('.empty').textContent,
    ])));
}

// Sizes as the page writes them, by its own formatter.
function bytes(page, n) {
  return page.evaluate((x) => fmtBytes(x), n);
}

function tiles(page) {
  return page.locator('[data-tiles] .stat').evaluateAll((ts) => ts.map((t) => [t.querySelector('.lbl').textContent, t.querySelector('.val').textContent, t.querySelector('.sub').textContent]));
}

test('the statistics page of a site shows its figures, lists, charts and last accesses; the period is remembered', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'zahlen.example.org', false);
  const dir = logsDir('zahlen.example.org');
  fs.writeFileSync(path.join(dir, 'access.log'), [
    hit({ request: 'GET /shop?id=1 HTTP/1.1', referrer: 'https://www.suche.example/?q=x' }),
    hit({ request: 'GET /shop HTTP/1.1' }),
    hit({ request: 'GET / HTTP/1.1', addr: '198.51.100.4', agent: IPHONE, referrer: 'https://zahlen.example.org/' }),
    hit({ request: 'GET /app.js HTTP/1.1' }),
    hit({ request: 'GET /fehlt HTTP/1.1', status: 404 }),
    hit({ request: 'GET /kaputt HTTP/1.1', status: 502, agent: IPHONE, addr: '198.51.100.4' }),
    hit({ request: 'GET /robots.txt HTTP/1.1', agent: 'Mozilla/5.0 (compatible; Googlebot/2.1)', addr: '66.249.66.1' }),
    hit({ request: 'GET /letzte-zeile HTTP/1.1', status: 304 }),
  ].join(''));

  const asked = [];
  page.on('request', (rq) => {
    const u = new URL(rq.url());
    if (u.pathname.endsWith('/stats') || u.pathname.includes('/logs/')) asked.push(u.pathname + u.search);
  });
  await page.evaluate(() => localStorage.removeItem('domainstats-days'));
  await go(page, '#/domainstats/zahlen.example.org');
  await page.locator('[data-tiles]').waitFor();
  assert.equal(await page.locator('main h1').innerText(), 'Statistik');
  assert.equal(await page.locator('[data-dsel]').inputValue(), 'zahlen.example.org');
  assert.equal(await page.locator('[data-tool] .seg button.on').innerText(), '7 Tage');
  const usage = (await call(context, 'GET', '/api/domains/zahlen.example.org/stats?days=7')).usage;
  assert.deepEqual(await tiles(page), [
    ['Besucher', '2', '4 Seitenaufrufe'],
    ['Anfragen', '8', '7 von Menschen · 1 von Bots'],
    ['Traffic', await bytes(page, 8000), 'ausgelieferte Daten'],
    ['Serverfehler', '1', '1 Client-Fehler (4xx)'],
    ['Speicherplatz', await bytes(page, usage.total), `${usage.files} Dateien`],
  ]);
  assert.deepEqual(await lists(page), {
    'Beliebte Seiten': ['/shop 2', '/ 1', '/letzte-zeile 1'],
    'Verweise von anderen Websites': ['suche.example 1'],
    Browser: ['Firefox 1', 'Safari 1'],
    Geräte: ['Desktop 1', 'Smartphone 1'],
    Antworten: ['2xx – erfolgreich 5', '3xx – umgeleitet 1', '4xx – Client-Fehler 1', '5xx – Serverfehler 1'],
    'Nicht gefunden (404)': ['/fehlt 1'],
    'Serverfehler (5xx)': ['/kaputt 1'],
    'Bots und Crawler': ['Googlebot 1'],
  });
  assert.equal(await page.locator('[data-chart=days] svg rect.hit').count(), 7, 'one slot per day');
  assert.equal(await page.locator('[data-chart=hours] svg rect.hit').count(), 24);
  assert.match(await page.locator('[data-foot]').innerText(), /^1 Log-Datei gefunden · Daten ab \d\d\.\d\d\.\d{4} · berechnet /);
  await page.locator('[data-acc]', { hasText: 'GET /letzte-zeile' }).waitFor();
  assert.equal(await page.locator('[data-acc-file]').innerText(), path.join(dir, 'access.log'));
  assert.ok(asked.includes('/api/domains/zahlen.example.org/logs/access?lines=300'), asked.join(' '));
  assert.equal(await page.locator('main').getByText('noch nicht enthalten').count(), 0);
  await page.screenshot({ path: screenshotPath('domainstats.png'), fullPage: true });

  // Today only: the hours are the chart, and the choice outlives a reload.
  await page.click('[data-tool] .seg button[data-days="1"]');
  await page.locator('[data-tool] .seg button.on', { hasText: 'Heute' }).waitFor();
  // The button turns at the click; the charts follow with the new figures.
  await page.locator('[data-chart=days]').waitFor({ state: 'detached' });
  await page.locator('[data-chart=hours] svg').waitFor();
  assert.ok(asked.includes('/api/domains/zahlen.example.org/stats?days=1'), asked.join(' '));
  await page.reload();
  await page.locator('[data-tool] .seg button.on', { hasText: 'Heute' }).waitFor();

  // The disk is measured again on demand.
  fs.writeFileSync(path.join(dir, 'gross.bin'), Buffer.alloc(300000));
  await page.click('[data-remeasure]');
  await page.locator('[data-tiles] .stat .val', { hasText: await bytes(page, usage.total + 300000) }).waitFor();
  assert.ok(asked.includes('/api/domains/zahlen.example.org/stats?days=1&fresh=1'), asked.join(' '));
  problems.assertNone();
  await context.close();
});

test('a site without logs says so; the statistics list leads to a site', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'still.example.org', false);
  await go(page, '#/domainstats');
  const row = page.locator('[data-dlist] a.btn[href="#/domainstats/still.example.org"]');
  await row.waitFor();
  await row.click();
  await page.locator('[data-foot]').waitFor();
  assert.equal(await page.locator('[data-foot]').innerText(), 'Noch keine Zugriffs-Logs vorhanden – sie entstehen mit dem ersten Aufruf der Website.');
  assert.equal((await lists(page))['Beliebte Seiten'], 'Noch keine Seitenaufrufe');
  await page.locator('[data-acc]', { hasText: 'Die Datei existiert noch nicht.' }).waitFor();
  problems.assertNone();
  await context.close();
});

test('the statistics page lists every site with its figures of 30 days', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'tabelle-a.example.org', false);
  await createSite(context, panel, 'tabelle-b.example.org', false);
  fs.writeFileSync(path.join(logsDir('tabelle-b.example.org'), 'access.log'),
    hit() + hit({ request: 'GET /x HTTP/1.1' }) + hit({ status: 500, bytes: 24 }));
  await go(page, '#/stats');
  const table = page.locator('[data-product] table');
  await table.locator('tbody tr', { hasText: 'tabelle-b.example.org' }).waitFor();
  const rowOf = (name) => table.locator('tbody tr', { hasText: name }).locator('td').allInnerTexts();
  const heads = (await table.locator('thead th').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
  assert.deepEqual(heads, ['Website', 'Heute', 'Seitenaufrufe ↓', 'Besucher', 'Traffic', 'Anfragen', 'Serverfehler', 'Speicher'], 'busiest first');
  const b = await rowOf('tabelle-b.example.org');
  assert.deepEqual(b.slice(0, 7), ['tabelle-b.example.org', '2', '2', '1', await bytes(page, 2024), '3', '1']);
  const a = await rowOf('tabelle-a.example.org');
  assert.deepEqual(a.slice(1, 7), ['0', '0', '0', '0 B', '0', '0']);
  await table.locator('a[href="#/domainstats/tabelle-b.example.org"]').click();
  await page.waitForFunction(() => location.hash === '#/domainstats/tabelle-b.example.org');
  await page.locator('[data-tiles]').waitFor();
  problems.assertNone();
  await context.close();
});

test('the log viewer shows the three logs of a site by tab and line count, and no link', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'logs.example.org', false);
  const dir = logsDir('logs.example.org');
  fs.writeFileSync(path.join(dir, 'access.log'), hit({ request: 'GET /zugriff HTTP/1.1' }));
  fs.writeFileSync(path.join(dir, 'error.log'), Array.from({ length: 500 }, (_, i) => `fehler ${i + 1}`).join('\n') + '\n');
  await page.evaluate(() => localStorage.removeItem('logs-lines'));

  await go(page, '#/logs/logs.example.org');
  const pre = page.locator('[data-log-text]');
  await pre.filter({ hasText: 'GET /zugriff' }).waitFor();
  assert.equal(await page.locator('main h1').innerText(), 'Logs');
  assert.equal(await page.locator('[data-tool] .tabs .tab.on').innerText(), 'Zugriffe');
  assert.equal(await page.locator('[data-log-file]').innerText(), path.join(dir, 'access.log'));
  assert.match(await page.locator('[data-log-info]').innerText(), /^\d+ B · geändert \d\d\.\d\d\.\d{4}, \d\d:\d\d$/);

  await page.click('[data-tool] .tabs [data-log=error]');
  await pre.filter({ hasText: 'fehler 500' }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#/logs/logs.example.org/error');
  const shown = async () => (await pre.innerText()).split('\n').filter(Boolean);
  assert.equal((await shown()).length, 300, 'three hundred lines at first');
  await page.selectOption('[data-lines]', '100');
  await page.waitForFunction(() => document.querySelector('[data-log-text]').textContent.split('\n').length === 100);
  assert.deepEqual((await shown()).slice(0, 1), ['fehler 401']);
  await page.selectOption('[data-lines]', '1000');
  await page.waitForFunction(() => document.querySelector('[data-log-text]').textContent.split('\n').length === 500);

  await page.click('[data-tool] .tabs [data-log=php]');
  await pre.filter({ hasText: 'Die Datei existiert noch nicht' }).waitFor();
  assert.equal(await page.locator('[data-log-info]').innerText(), 'existiert noch nicht');

  // A link in place of a log is refused, the page says why.
  fs.symlinkSync('/etc/passwd', path.join(dir, 'php-error.log'));
  await page.click('[data-reload]');
  await pre.filter({ hasText: 'Keine reguläre Datei (z. B. Verknüpfung) – wird aus Sicherheitsgründen nicht angezeigt.' }).waitFor();

  // The tab is kept in the address: a reload opens it again.
  await go(page, '#/logs/logs.example.org/error');
  await page.reload();
  await page.locator('[data-tool] .tabs .tab.on', { hasText: 'Fehler' }).waitFor();
  await pre.filter({ hasText: 'fehler 500' }).waitFor();
  assert.equal(await page.locator('[data-lines]').inputValue(), '1000', 'the line count is remembered');
  await page.screenshot({ path: screenshotPath('logs.png'), fullPage: true });
  problems.assertNone();
  await context.close();
});

async function call(context, method, p) {
  const r = await context.request.fetch(panel.url + p, { method, headers: { 'X-Requested-With': 'panel' } });
  return r.json();
}
