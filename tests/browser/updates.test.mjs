// The updates page against a stand-in of the vendor's update feed: the
// online state before and after a search, the two-step installation's
// waiting dialog, the manual upload and the installer's log.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, eventually } from './harness.mjs';
import { startFakeVendor } from './fake_vendor.mjs';

const vendor = await startFakeVendor();
after(() => vendor.close());

let panel;
let browser;

usePanel(
  (p, b) => {
    panel = p;
    browser = b;
  },
  { PANEL_VENDOR_URL: vendor.url },
);

function step(level, notes) {
  return { type: 'update', version: `0.${level - 10}.0`, level, requires: level - 1, notes, url: `/dl/update-${level}.zip`, file: `update-${level}.zip`, sha256: 'ab'.repeat(32), size: 1000 };
}

async function openUpdates(page) {
  await page.evaluate(() => (location.hash = '#/updates'));
  await page.locator('[data-panel-card]').waitFor();
}

const card = (page) => page.locator('[data-panel-card]');

test('never searched, then a failed search, then two steps on offer', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  // The panel searches by itself 15 s after its start, so the state of a
  // panel that never searched is drawn from its own reply with the search
  // taken out.
  await page.route('**/api/updates', async (r) => {
    const d = await (await r.fetch()).json();
    d.online = { latest: {}, steps: [], checked: '0001-01-01T00:00:00Z' };
    await r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(d) });
  });
  await openUpdates(page);
  assert.equal(await page.locator('main h1').innerText(), 'Updates');
  assert.equal(await page.locator('main .hs').innerText(), 'Panel-Updates online oder als Datei, Systempakete aktualisieren');
  assert.match(await card(page).locator('.ch').innerText(), /Version \S+ · Stand \d+/);
  assert.equal(await card(page).locator('.ch .b').innerText(), 'nicht geprüft');
  assert.equal(await card(page).locator('[data-searched]').innerText(), 'noch nicht gesucht');
  assert.equal(await card(page).locator('[data-online-note]').innerText(), 'Das Panel sucht alle 6 Stunden selbst nach neuen Versionen.');
  await page.unroute('**/api/updates');

  vendor.answer('/api/v1/updates', { status: 500, body: 'kaputt' });
  await card(page).locator('[data-search]', { hasText: 'Jetzt suchen' }).click();
  await page.locator('.toast.bad', { hasText: 'Suche fehlgeschlagen: Update-Server antwortet mit Status 500' }).waitFor();
  assert.equal(await page.locator('.toast', { hasText: 'Nach Updates gesucht' }).count(), 0, 'a failed search is no success');
  await card(page).locator('[data-online-note]', { hasText: 'Update-Server antwortet mit Status 500' }).waitFor();
  assert.equal(await card(page).locator('.ch .b').innerText(), 'Update-Server nicht erreichbar');
  assert.match(await card(page).locator('[data-searched]').innerText(), /^zuletzt gesucht /);

  vendor.answer('/api/v1/updates', { status: 200, body: { latest: step(34, ''), steps: [step(33, '- erstes'), step(34, '- zweites')] } });
  await card(page).locator('[data-search]').click();
  await card(page).locator('.ch .b', { hasText: 'Update verfügbar' }).waitFor();
  assert.equal(await card(page).locator('[data-online-note]').innerText(), 'Version 0.24.0 (Stand 34) ist verfügbar – wird in 2 Schritten installiert');
  const folds = card(page).locator('[data-online] details.fold');
  assert.deepEqual(await folds.locator('summary').allInnerTexts(), ['Update 0.23.0 · Stand 33', 'Update 0.24.0 · Stand 34']);
  assert.deepEqual(await folds.evaluateAll((els) => els.map((e) => e.open)), [false, false], 'closed with more than one step');
  assert.deepEqual(await card(page).locator('[data-online] .actions button').allInnerTexts(), ['Jetzt aktualisieren', 'Erneut suchen']);
  const asked = vendor.requests.filter((r) => r.path === '/api/v1/updates');
  assert.ok(asked.length >= 2);
  assert.match(asked.at(-1).query, /^\?level=\d+&product=kovra&version=/);
  problems.assertNone();
  await context.close();
});

test('a two-step installation waits for the last level, not the first', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await page.clock.install();
  await login(page, panel);
  vendor.answer('/api/v1/updates', { status: 200, body: { latest: step(34, ''), steps: [step(33, '- erstes'), step(34, '- zweites')] } });
  await openUpdates(page);
  if (!(await card(page).locator('[data-install-online]').count())) {
    await card(page).locator('[data-search]').click();
    await card(page).locator('[data-install-online]').waitFor();
  }
  // The installation itself is the installer's: the page only has to read
  // its answer and the health route.
  let installs = 0;
  await page.route('**/api/updates/online-install', (r) => {
    installs++;
    r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ started: true, more: true }) });
  });
  const levels = ['33', '33', '34'];
  let polls = 0;
  await page.route('**/api/health', (r) => {
    const level = levels[Math.min(polls++, levels.length - 1)];
    r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ status: 'ok', level }) });
  });
  await card(page).locator('[data-install-online]').click();
  const modal = page.locator('#modal');
  await modal.locator('h2', { hasText: 'Panel aktualisieren' }).waitFor();
  assert.match(await modal.locator('.mb').innerText(), /Version 0\.24\.0 \(Stand 34\) aktualisiert – in 2 Schritten nacheinander automatisch\.[\s\S]*Sicherung[\s\S]*zurückgerollt[\s\S]*kurz nicht erreichbar/);
  await page.evaluate(() => (window.beforeReload = true));
  await modal.locator('[data-ok]').click();
  await modal.locator('h2', { hasText: 'Update läuft …' }).waitFor();
  assert.equal(await modal.locator('[data-wait-text]').innerText(),
    'Schritt 1 von 2 läuft. Die weiteren Schritte folgen automatisch – diese Seite lädt neu, wenn alles fertig ist.');
  // The page asks the health route every 3 s: its clock is moved on to
  // each question (an answer drawn late makes the next one come in real
  // time, no sooner).
  await page.clock.runFor(3000);
  await modal.locator('[data-wait-level]', { hasText: 'Aktuell: Stand 33' }).waitFor();
  assert.equal(await page.evaluate(() => window.beforeReload), true, 'no reload at the first step');
  await page.clock.runFor(3000);
  await eventually(() => polls >= 2);
  await page.clock.runFor(3000);
  await page.waitForFunction(() => window.beforeReload === undefined, null, { timeout: 15000 });
  assert.equal(installs, 1);
  assert.ok(polls >= 3, `asked the health route ${polls} times`);
  problems.assertNone();
  await context.close();
});

test('a file that is no update package is refused in a note, and the log says none was installed', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/updates\/upload$/);
  await login(page, panel);
  await openUpdates(page);
  const manual = card(page).locator('[data-manual]');
  await manual.locator('summary').click();
  assert.match(await manual.innerText(), /update-\d+\.zip[\s\S]*Signatur und Prüfsummen/);
  assert.equal(await manual.locator('[data-upload]').isDisabled(), true);
  await manual.locator('[data-file]').setInputFiles({ name: 'kaputt.zip', mimeType: 'application/zip', buffer: Buffer.from('kein zip!') });
  assert.equal(await manual.locator('[data-file-info]').innerText(), 'kaputt.zip · 9 B');
  await manual.locator('[data-upload]').click();
  const note = manual.locator('[data-upload-result] .note.bad');
  await note.waitFor();
  assert.notEqual((await note.innerText()).trim(), '');
  assert.equal(await manual.locator('[data-install-file]').count(), 0);

  const log = card(page).locator('[data-log-section]');
  await log.locator('summary').click();
  await log.locator('[data-update-log]', { hasText: 'Noch keine Panel-Updates eingespielt.' }).waitFor();
  problems.assertNone();
  await context.close();
});
