// Pages on a phone (390 × 844) where cards one per line did not serve:
// the dashboard's site shortcuts stay inside their card, firewall rules
// keep every label in one font, the log pane wraps and takes the
// keyboard, and the long lists (processes, a site's tiles, files) keep to
// compact rows; the file manager's icon buttons show their word. Each page
// is photographed to build/screenshots/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePanel, openContext, login, screenshotPath, motionless } from './harness.mjs';
import { call, createSite, go } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel(
  (p, b) => {
    panel = p;
    browser = b;
  },
  { PANEL_TEST_STATS: '1' },
);

const PHONE = { width: 390, height: 844 };
const SITE = 'handy.example.org';
const LONG_FILE = 'sicherung-2026-12-01_vollstaendig.tar.gz';
const LONG_LINE = '2026/12/01 10:00:00 [error] 1234#1234: *5 FastCGI sent in stderr: "PHP message: PHP Warning: Undefined array key' +
  ' /var/www/handy.example.org/public/wp-content/plugins/ein-sehr-langes-plugin/includes/class-ein-sehr-langer-name.php:123"';

let made = null;
function fill(context) {
  made ||= (async () => {
    await createSite(context, panel, SITE, true);
    await createSite(context, panel, 'zweite.example.org', false);
    const r = await call(context, panel, 'POST', '/api/firewall/rules', { action: 'allow', port: '8080', proto: 'tcp', from: '', comment: 'Node-App' });
    assert.equal(r.status, 200, r.text);
    fs.writeFileSync(path.join(panel.dir, 'www', SITE, 'logs', 'error.log'), LONG_LINE + '\n');
    fs.writeFileSync(path.join(panel.dir, 'www', SITE, 'public', 'paket.zip'), 'x');
    fs.writeFileSync(path.join(panel.dir, 'www', SITE, 'public', LONG_FILE), 'x');
  })();
  return made;
}

async function phone() {
  const opened = await openContext(browser, panel, { viewport: PHONE });
  await login(opened.page, panel);
  await fill(opened.context);
  return opened;
}

async function photo(page, name) {
  await motionless(page);
  await page.screenshot({ path: screenshotPath(`phone-${name}.png`), fullPage: true });
}

// The heights of the rows of a table body, in pixels.
function rowHeights(page, rows) {
  return page.locator(rows).evaluateAll((trs) => trs.map((tr) => Math.round(tr.getBoundingClientRect().height)));
}

test('the dashboard keeps every site\'s six shortcuts inside its card', async () => {
  const { context, page, problems } = await phone();
  await go(page, '#/domains');
  await go(page, '#/dashboard');
  await page.locator('table.sites tbody tr', { hasText: SITE }).waitFor();
  const out = await page.locator('table.sites').evaluate((t) => {
    const card = t.closest('.card').getBoundingClientRect();
    return [...t.querySelectorAll('tbody tr')].map((tr) => {
      const links = [...tr.querySelectorAll('.qa')];
      return [links.length, links.filter((a) => {
        const r = a.getBoundingClientRect();
        return r.left < card.left || r.right > card.right;
      }).map((a) => a.getAttribute('aria-label'))];
    });
  });
  assert.deepEqual(out, [[6, []], [6, []]]);
  await photo(page, 'dashboard');
  problems.assertNone();
  await context.close();
});

test('firewall rules as cards label every cell, the badge included, in one font, under no empty head', async () => {
  const { context, page, problems } = await phone();
  await go(page, '#/tools/firewall');
  const rule = page.locator('[data-fw-rules] tbody tr', { hasText: 'Node-App' });
  await rule.waitFor();
  const look = await rule.evaluate((tr) => ({
    labels: [...tr.cells].map((td) => (getComputedStyle(td, '::before').content === 'none' ? '' : td.dataset.label)),
    fonts: [...new Set([...tr.cells].filter((td) => td.dataset.label).map((td) => getComputedStyle(td, '::before').fontFamily))].length,
    head: tr.closest('table').tHead.getClientRects().length,
  }));
  assert.deepEqual(look, { labels: ['Nr.', 'Port', 'Aktion', 'Von', 'Bemerkung', ''], fonts: 1, head: 0 });
  // The needs are three short columns, which a phone shows as they are.
  const needs = await page.locator('[data-fw-needs] .tw').evaluate((tw) => ({
    columns: getComputedStyle(tw.querySelector('tbody tr')).display,
    over: tw.scrollWidth - tw.clientWidth,
  }));
  assert.deepEqual(needs, { columns: 'table-row', over: 0 });
  await photo(page, 'firewall');
  problems.assertNone();
  await context.close();
});

test('the log pane wraps long lines inside itself and is reached with the keyboard', async () => {
  const { context, page, problems } = await phone();
  await go(page, `#/logs/${SITE}/error`);
  const pane = page.locator('[data-log-text]');
  await pane.filter({ hasText: 'FastCGI' }).waitFor();
  const fit = await pane.evaluate((el) => ({ over: el.scrollWidth - el.clientWidth, name: el.getAttribute('aria-label') }));
  assert.deepEqual(fit, { over: 0, name: 'Log: Fehler' });
  await page.locator('[data-reload]').focus();
  await page.keyboard.press('Tab');
  assert.equal(await pane.evaluate((el) => document.activeElement === el), true, 'the pane follows the reload button');
  await photo(page, 'logs');
  problems.assertNone();
  await context.close();
});

test('long lists keep to compact rows: processes, the statistics\' processes, a site\'s tiles', async () => {
  const { context, page, problems } = await phone();
  await go(page, '#/tasks');
  await page.locator('[data-procs] [data-count]').waitFor({ timeout: 15000 });
  const tasks = await rowHeights(page, '[data-procs] tbody tr');
  assert.ok(tasks.length > 3 && Math.max(...tasks) <= 110, `task rows ${tasks.join(', ')} px`);
  // The sort buttons stay in the head above the rows.
  assert.deepEqual(await page.locator('[data-procs] thead .sorter').allInnerTexts(), ['Prozess', 'PID', 'CPU', 'RAM']);
  await page.evaluate(() => window.scrollTo(0, 0));
  await motionless(page);
  await page.screenshot({ path: screenshotPath('phone-tasks.png') });

  await go(page, '#/stats');
  await page.locator('[data-procs] tbody tr').first().waitFor({ timeout: 15000 });
  const top = await rowHeights(page, '[data-procs] tbody tr');
  assert.ok(top.length > 3 && Math.max(...top) <= 100, `process rows ${top.join(', ')} px`);
  await photo(page, 'stats');

  await go(page, `#/domain/${SITE}/php`);
  await page.locator('[data-sec=settings] button[type=submit]').waitFor();
  const tiles = await page.locator('[data-tiles]').evaluate((t) => ({
    count: t.querySelectorAll('.ktile').length,
    perRow: new Set([...t.querySelectorAll('.ktile')].map((k) => Math.round(k.getBoundingClientRect().left))).size,
    height: Math.round(t.getBoundingClientRect().height),
  }));
  assert.equal(tiles.count, 14);
  assert.equal(tiles.perRow, 2, 'two tiles a row');
  assert.ok(tiles.height <= 7 * 70, `the tiles take ${tiles.height} px`);
  await photo(page, 'site-php');
  problems.assertNone();
  await context.close();
});

test('a file takes a few lines, and its icon buttons show their word on hover and on keyboard focus', async () => {
  const { context, page, problems } = await phone();
  await go(page, `#/files/${SITE}/public`);
  const zip = page.locator('[data-flist] tbody tr[data-name="paket.zip"]');
  await zip.waitFor();
  const heights = await rowHeights(page, '[data-flist] tbody tr[data-row]');
  assert.ok(Math.max(...heights) <= 140, `file rows ${heights.join(', ')} px`);
  const names = await zip.locator('td.fmacts > *').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  assert.deepEqual(names, ['Entpacken', 'Bearbeiten', 'Herunterladen', 'Umbenennen', 'Kopieren', 'Rechte', 'Löschen'].map((w) => w + ': paket.zip'));
  const tip = (loc) => loc.evaluate((b) => getComputedStyle(b, '::after').content);
  const rename = zip.getByRole('button', { name: 'Umbenennen: paket.zip' });
  assert.equal(await tip(rename), 'none', 'no tooltip at rest');
  await rename.hover();
  assert.equal(await tip(rename), '"Umbenennen"');
  await zip.getByRole('button', { name: 'Kopieren: paket.zip' }).focus();
  await page.keyboard.press('Shift+Tab');
  assert.equal(await tip(rename), '"Umbenennen"', 'on keyboard focus');
  await page.mouse.move(0, 0);
  await photo(page, 'files');
  problems.assertNone();
  await context.close();
});

test('in a wide window a long file name stays on one line beside the row\'s buttons', async () => {
  const { context, page, problems } = await openContext(browser, panel, { viewport: { width: 1400, height: 900 } });
  await login(page, panel);
  await fill(context);
  await go(page, `#/files/${SITE}/public`);
  const row = page.locator(`[data-flist] tbody tr[data-name="${LONG_FILE}"]`);
  await row.waitFor();
  const look = await row.evaluate((tr) => {
    const name = tr.querySelector('.fmname .name');
    return { lines: Math.round(name.getBoundingClientRect().height / parseFloat(getComputedStyle(name).lineHeight)), buttons: tr.querySelectorAll('td.fmacts > *').length };
  });
  assert.deepEqual(look, { lines: 1, buttons: 7 });
  problems.assertNone();
  await context.close();
});
