// The vendor's news: the pop-up of the important unread items after login,
// the unread counter in the navigation and the news page with its read
// marks; and the login page's background picture. News and picture are in
// the data folder before the web server starts, as a refresh leaves them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePanel, openContext, loginByForm, screenshotPath, seedNews, ROOT } from './harness.mjs';

const NEWS = [
  {
    id: 'n1', created: '2026-12-01T09:00:00Z', updated: '2026-12-10T09:00:00Z', product: 'hosting', kind: 'news', prio: 'high',
    title: 'Version 0.23 ist da', text: 'Mit neuen Statistiken.\nUnd mehr.',
  },
  {
    id: 'p1', created: '2026-12-02T09:00:00Z', updated: '2026-12-11T09:00:00Z', product: 'hosting', kind: 'problem', prio: 'high',
    title: 'Zertifikate <img src=x onerror="window.hacked=1">', text: 'Wir arbeiten daran.',
  },
  {
    id: 'p2', created: '2026-11-02T09:00:00Z', updated: '2026-11-05T09:00:00Z', product: 'hosting', kind: 'problem', prio: 'low',
    title: 'Mailversand verzögert', text: 'Behoben.', resolved: true, resolved_at: '2026-11-06T12:00:00Z',
  },
  {
    id: 'i1', created: '2026-11-01T09:00:00Z', updated: '2026-11-01T09:00:00Z', product: 'hosting', kind: 'image', prio: 'low',
    title: 'Neues Image', text: 'Debian 12', image_id: 'deb12',
  },
];

const BG = '0123456789abcdef';

let panel;
let browser;

usePanel(
  (p, b) => {
    panel = p;
    browser = b;
  },
  {},
  [],
  (data) => seedNews(data, NEWS, BG),
);

const navCount = (page) => page.locator('nav.side a[data-view=news] [data-news-count]');

test('after login the important unread items open one after the other, and reading them counts down', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  // The counter and the pop-up share one request for the news, after a
  // login as at the start of the page. Its reply reaches this process
  // before the pop-up drawn from it can be seen.
  let asked = 0;
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/news') asked++;
  });
  await loginByForm(page, panel);
  const modal = page.locator('#modal');
  await modal.locator('[data-read]').waitFor();
  assert.equal(asked, 1, 'news asked for once after the login');
  asked = 0;
  await page.reload();
  await modal.locator('[data-read]').waitFor();
  assert.equal(asked, 1, 'news asked for once at the start');
  assert.equal(await navCount(page).innerText(), '4');
  assert.equal(await modal.locator('h2').innerText(), 'Version 0.23 ist da');
  assert.equal(await modal.locator('.mh .b').innerText(), 'wichtig');
  assert.match(await modal.locator('.news-pop .muted').innerText(), / · noch 1 weitere Meldung$/);
  assert.equal(await modal.locator('.news-pop .txt').innerText(), 'Mit neuen Statistiken.\nUnd mehr.');
  assert.equal(await modal.locator('a[href="#/news"]').innerText(), 'Alle Neuigkeiten');
  await page.screenshot({ path: screenshotPath('news-popup.png') });

  await modal.locator('[data-read]').click();
  await modal.locator('h2', { hasText: 'Zertifikate <img' }).waitFor();
  assert.equal(await page.evaluate(() => window.hacked), undefined, 'a title is text, not markup');
  assert.equal(await modal.locator('.mh .b').innerText(), 'bekanntes Problem');
  assert.doesNotMatch(await modal.locator('.news-pop .muted').innerText(), /weitere/);
  assert.equal(await navCount(page).innerText(), '3');
  await modal.locator('[data-read]').click();
  await page.waitForFunction(() => !document.querySelector('#modal').open);
  assert.equal(await navCount(page).innerText(), '2');

  // Read is read: the next start shows no pop-up. The pop-up's turn comes
  // in the same task that draws the dashboard's cards.
  asked = 0;
  await page.reload();
  await page.locator('[data-dash] .kpis').waitFor();
  assert.equal(asked, 1);
  assert.equal(await page.evaluate(() => document.querySelector('#modal').open), false);
  assert.equal(await navCount(page).innerText(), '2');
  problems.assertNone();
  await context.close();
});

test('the news page splits news from problems, marks read and drops the counter with the last one', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  // The login's dashboard is held back until everything has been read
  // here: the login's page, and the pop-up after it, end only then, and
  // must not bring back the counter they started with.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/dashboard', async (route) => {
    await held;
    await route.continue();
  });
  await loginByForm(page, panel);
  await page.evaluate(() => (location.hash = '#/news'));
  await page.locator('[data-news-list] .news-item').first().waitFor();
  assert.equal(await page.locator('main h1').innerText(), 'Neuigkeiten');
  assert.match(await page.locator('main .hs').innerText(), /neue Versionen und bekannte Probleme/);
  const news = page.locator('[data-news-list] .news-item');
  const probs = page.locator('[data-problem-list] .news-item');
  assert.deepEqual(await news.locator('b').allInnerTexts(), ['Version 0.23 ist da', 'Neues Image']);
  assert.equal(await probs.count(), 2);
  assert.deepEqual(await probs.locator('.nh .b').allInnerTexts(), ['bekanntes Problem', 'behoben']);
  assert.match(await probs.nth(1).locator('.muted.small').innerText(), / · behoben \d/);
  const status = page.locator('[data-problem-list] a', { hasText: 'Systemstatus ↗' });
  assert.equal(await status.getAttribute('href'), 'https://127.0.0.1:9/status');
  assert.equal(await status.getAttribute('target'), '_blank');
  const image = news.nth(1).locator('a', { hasText: 'Image ansehen ↗' });
  assert.equal(await image.getAttribute('href'), 'https://127.0.0.1:9/images#i-deb12');
  assert.equal(await news.nth(1).locator('.nh .b').innerText(), 'neues Image');

  // What the first test read is read here too; the rest is highlighted.
  const unread = await page.locator('.news-item.unread').evaluateAll((els) => els.map((e) => e.dataset.newsId));
  const counted = Number(await navCount(page).innerText());
  assert.equal(unread.length, counted);
  const one = page.locator(`.news-item[data-news-id="${unread[0]}"]`);
  await one.locator('[data-read-one]').click();
  await one.locator('.muted', { hasText: 'gelesen' }).waitFor();
  assert.equal(await page.locator(`.news-item[data-news-id="${unread[0]}"].unread`).count(), 0);
  assert.equal(await navCount(page).innerText(), String(counted - 1));

  await page.click('[data-read-all]');
  await page.waitForFunction(() => !document.querySelector('.news-item.unread'));
  assert.equal(await navCount(page).count(), 0, 'no counter at 0');
  assert.equal(await page.locator('[data-read-one]').count(), 0);
  const late = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/dashboard');
  release();
  await late;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await navCount(page).count(), 0, 'still no counter once the login\'s page has ended');
  problems.assertNone();
  await context.close();
});

test('the login page shows a stored background picture, served without a session', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  const served = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/branding/login-bg');
  await page.goto(panel.url + '/');
  const reply = await served;
  assert.equal(reply.status(), 200);
  assert.equal(reply.headers()['content-type'], 'image/jpeg');
  assert.equal(reply.headers()['cache-control'], 'no-cache');
  assert.deepEqual(await reply.body(), fs.readFileSync(path.join(ROOT, 'tests/web/vendor/fixtures/bg.jpg')));
  await page.waitForFunction(() => document.querySelector('.has-bg'));
  assert.match(await page.evaluate(() => getComputedStyle(document.querySelector('.has-bg')).getPropertyValue('--login-bg')), /\/api\/branding\/login-bg/);
  problems.assertNone();
  await context.close();
});
