// The changelog page: the built-in release notes, newest first, the
// running level marked, and the planned features.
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

test('the release notes list every level, newest first, with the installed one marked', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await page.evaluate(() => (location.hash = '#/changelog'));
  await page.locator('[data-entries] .cl-entry').first().waitFor();
  assert.equal(await page.locator('main h1').innerText(), 'Änderungen');
  assert.equal(await page.locator('main .hs').innerText(), 'Was neu ist – und was als Nächstes kommt');
  assert.equal(await page.locator('main .ha a', { hasText: 'Nach Updates suchen' }).getAttribute('href'), '#/updates');

  const levels = await page.locator('[data-entries] .cl-entry').evaluateAll((els) => els.map((e) => Number(e.dataset.level)));
  assert.equal(levels.length, Number(info.level) + 1);
  assert.deepEqual(levels, [...levels].sort((a, b) => b - a));
  assert.equal(levels.at(-1), 0);

  const current = page.locator('[data-entries] .cl-entry.cur');
  assert.equal(await current.count(), 1);
  assert.equal(await current.getAttribute('data-level'), String(info.level));
  assert.equal(await current.locator('.b').innerText(), 'installiert');
  assert.match(await current.locator('h2').innerText(), new RegExp(`\\(Stand ${info.level}\\)$`));
  assert.match(await current.locator('pre.notes').innerText(), /^(- |\S.*:\n- )/);
  const older = page.locator('[data-entries] .cl-entry[data-level="0"]');
  assert.equal(await older.locator('.b').innerText(), 'Stand 0');

  const planned = page.locator('[data-planned]');
  assert.equal(await planned.locator('h2').innerText(), 'Geplant');
  const items = await planned.locator('li').allInnerTexts();
  assert.ok(items.length > 0);
  for (const i of items) assert.notEqual(i.trim(), '');
  assert.match(await planned.locator('.muted').innerText(), /Reihenfolge kann sich ändern\. Neue Versionen erscheinen automatisch unter „Updates“\./);
  problems.assertNone();
  await context.close();
});
