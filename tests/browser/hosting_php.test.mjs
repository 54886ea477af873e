// The PHP-versions page, the PHP settings of a version and the database
// server page, against the real routes in test mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, eventually, startPanel, screenshotPath } from './harness.mjs';
import { createSite, go, actionToast, jobDialogEnd, clearToasts } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

// Counts the requests of one method and path and keeps their bodies.
function watchRequests(page, method, path) {
  const seen = [];
  page.on('request', (req) => {
    if (req.method() === method && new URL(req.url()).pathname === path) seen.push(req.postData() ? JSON.parse(req.postData()) : null);
  });
  return seen;
}

async function closeDialog(page) {
  await page.locator('dialog#modal[open] [data-close]').last().click();
  await page.locator('dialog#modal[open]').waitFor({ state: 'detached' });
}

function cellTexts(rows) {
  return rows.evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.replace(/\s+/g, ' ').trim())));
}

test('the versions page lists installed versions with their sites and follows the archive job', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'alt.example.org', false);
  await go(page, '#/php');
  await page.locator('main h1', { hasText: 'PHP-Versionen' }).waitFor();
  assert.equal(await page.locator('nav.side a.on').getAttribute('data-view'), 'tools');
  const rows = page.locator('[data-php] tr[data-version]');
  await rows.nth(1).waitFor();
  assert.deepEqual(await cellTexts(rows), [
    ['PHP 8.2', 'läuft', 'alt.example.org', 'Einstellungen'],
    ['PHP 8.3', 'läuft', 'keine', 'Einstellungen Entfernen'],
  ]);
  assert.equal(await rows.first().locator('a', { hasText: 'alt.example.org' }).getAttribute('href'), '#/domain/alt.example.org');
  assert.equal(await rows.nth(1).locator('a.btn').getAttribute('href'), '#/php/8.3');
  await page.locator('[data-php] .empty', { hasText: 'Alle angebotenen Versionen sind installiert.' }).waitFor();
  assert.match(await page.locator('[data-php] .note.info').innerText(), /^Weitere PHP-Versionen für .+ gibt es aus dem PHP-Repository von Kopa\.$/);

  const lists = watchRequests(page, 'GET', '/api/php/versions');
  const repo = watchRequests(page, 'POST', '/api/php/repo');
  await page.locator('[data-repo]').click();
  assert.equal(await jobDialogEnd(page, 'PHP-Repository einrichten'), 'erfolgreich');
  assert.deepEqual(repo, [{}]);
  assert.equal(lists.length, 0);
  await closeDialog(page);
  assert.ok(await eventually(() => lists.length === 1, 5000), 'the list is drawn again after the dialog closed');
  problems.assertNone();
  await context.close();
});

test('with the archive more versions are offered; installing and removing run as jobs', async () => {
  const withArchive = await startPanel({ PANEL_TEST_REPO: '1' });
  try {
    const { context, page, problems } = await openContext(browser, withArchive);
    await login(page, withArchive);
    await go(page, '#/php');
    const offers = page.locator('[data-php] tr[data-offer]');
    await offers.first().waitFor();
    assert.deepEqual(await offers.evaluateAll((trs) => trs.map((tr) => tr.dataset.offer)), ['7.4', '8.0', '8.1', '8.4', '8.5']);
    assert.equal(await page.locator('[data-php] .note.ok').innerText(), 'Das PHP-Repository von Kopa ist eingerichtet – seine Versionen stehen oben zur Auswahl.');

    const installs = watchRequests(page, 'POST', '/api/php/install');
    await page.locator('[data-install="8.4"]').click();
    assert.equal(await jobDialogEnd(page, 'PHP 8.4 installieren'), 'erfolgreich');
    assert.deepEqual(installs, [{ version: '8.4' }]);
    await closeDialog(page);

    // Removing asks first; "Abbrechen" sends nothing.
    const removes = watchRequests(page, 'POST', '/api/php/remove');
    await page.locator('[data-remove="8.3"]').click();
    const dlg = page.locator('dialog#modal[open]');
    await dlg.locator('h2', { hasText: 'PHP 8.3 entfernen?' }).waitFor();
    await dlg.locator('[data-cancel]').click();
    await dlg.waitFor({ state: 'detached' });
    assert.equal(removes.length, 0);
    await page.locator('[data-remove="8.3"]').click();
    await dlg.locator('button.danger', { hasText: 'Entfernen' }).click();
    assert.equal(await jobDialogEnd(page, 'PHP 8.3 entfernen'), 'erfolgreich');
    assert.deepEqual(removes, [{ version: '8.3' }]);
    await closeDialog(page);
    problems.assertNone();
    await context.close();
  } finally {
    await withArchive.stop();
  }
});

test('a version\'s settings are saved, refused with the field marked, and its extensions changed after asking', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/php\/[^/]+\/(settings|ext)$/);
  await login(page, panel);
  await go(page, '#/php/8.3');
  await page.locator('main h1', { hasText: 'PHP 8.3 – Einstellungen' }).waitFor();
  assert.equal(await page.locator('main > a.back').getAttribute('href'), '#/php');
  const form = page.locator('[data-form]');
  await form.locator('[data-set]').first().waitFor();
  assert.equal(await form.locator('[data-set]').count(), 14);
  assert.equal(await form.locator('[data-set="memory_limit"]').getAttribute('placeholder'), 'Standard: 128M');
  assert.deepEqual(await form.locator('select[data-set="display_errors"] option').allInnerTexts(), ['Standard (Off)', 'On', 'Off']);
  assert.match(await form.locator('.field', { has: page.locator('[data-set="max_input_time"]') }).innerText(), /Sekunden · -1 bis 86400/);
  assert.equal(await page.locator('.mods .tag').count(), 12);
  assert.deepEqual(await page.locator('[data-ext]:checked').evaluateAll((cs) => cs.map((c) => c.dataset.ext)), ['redis']);

  const saves = watchRequests(page, 'POST', '/api/php/8.3/settings');
  await form.locator('[data-set="memory_limit"]').fill(' 256M ');
  await form.locator('[data-set="date.timezone"]').fill('Europe/Berlin');
  await form.locator('[name=cli]').check();
  await actionToast(page, 'PHP 8.3: gespeichert und neu geladen', () => form.locator('button[type=submit]').click());
  assert.deepEqual(saves, [{ values: { memory_limit: '256M', 'date.timezone': 'Europe/Berlin' }, extra: '', cli: true }]);

  // Refusals name their field.
  for (const [fill, field] of [
    [() => form.locator('[data-set="memory_limit"]').fill('viel'), '[data-set="memory_limit"]'],
    [() => form.locator('[name=extra]').fill('extension = x.so'), '[name=extra]'],
  ]) {
    await form.locator('[data-set="memory_limit"]').fill('');
    await form.locator('[name=extra]').fill('');
    await fill();
    await clearToasts(page);
    await form.locator('button[type=submit]').click();
    await form.locator(`${field}[aria-invalid="true"]`).waitFor();
  }
  assert.equal(await form.locator('[data-err]').innerText(), 'extension ist aus Sicherheitsgründen nicht erlaubt');

  // Installing asks; the job is followed and the page drawn again after the dialog.
  const exts = watchRequests(page, 'POST', '/api/php/8.3/ext');
  const loads = watchRequests(page, 'GET', '/api/php/8.3/settings');
  await page.locator('[data-ext="imagick"]').check();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'php8.3-imagick installieren?' }).waitFor();
  await dlg.locator('[data-cancel]').click();
  await dlg.waitFor({ state: 'detached' });
  // The dialog's close event, which answers the question, comes a task after
  // the dialog has shut.
  assert.ok(await eventually(async () => !(await page.locator('[data-ext="imagick"]').isChecked()), 5000), 'set back after Abbrechen');
  await page.locator('[data-ext="redis"]').uncheck();
  await dlg.locator('h2', { hasText: 'php8.3-redis entfernen?' }).waitFor();
  await dlg.locator('button.danger', { hasText: 'Entfernen' }).click();
  assert.equal(await jobDialogEnd(page, 'php8.3-redis entfernen'), 'erfolgreich');
  assert.deepEqual(exts, [{ name: 'redis', install: false }]);
  const drawn = await page.locator('[data-exts]').elementHandle();
  await closeDialog(page);
  assert.ok(await eventually(() => loads.length === 1, 5000));
  // A box ticked before the answer is drawn would be replaced under the click.
  await page.waitForFunction((el) => !el.isConnected, drawn);
  await drawn.dispose();

  // A refused change puts the box back.
  await page.route('**/api/php/8.3/ext', (route) => route.fulfill({ status: 400, json: { error: 'ungültige Erweiterung oder Version' } }));
  await page.locator('[data-ext="gmp"]').check();
  await dlg.locator('button.pri', { hasText: 'Installieren' }).click();
  await page.locator('#toasts .toast.bad', { hasText: 'ungültige Erweiterung oder Version' }).waitFor();
  assert.equal(await page.locator('[data-ext="gmp"]').isChecked(), false);
  problems.assertNone();
  await context.close();
});

test('text values are shown without their quotes; an unknown version says so', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/php\/7\.4\/settings$/);
  await login(page, panel);
  await page.route('**/api/php/8.2/settings', async (route) => {
    const real = await route.fetch();
    const body = await real.json();
    body.values = { 'date.timezone': '"Europe/Berlin"', display_errors: 'on' };
    await route.fulfill({ json: body });
  });
  await go(page, '#/php/8.2');
  const tz = page.locator('[data-set="date.timezone"]');
  await tz.waitFor();
  assert.equal(await tz.inputValue(), 'Europe/Berlin');
  assert.equal(await page.locator('[data-set="display_errors"]').inputValue(), 'On', 'On and on are one choice');
  await go(page, '#/php/7.4');
  await page.locator('[data-phpset] .note.bad', { hasText: 'PHP-Version ist nicht installiert' }).waitFor();
  problems.assertNone();
  await context.close();
});

test('the database server page shows the live figures, asks before opening to the network and follows the restart', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/dbserver$/);
  await login(page, panel);
  await go(page, '#/dbserver');
  await page.locator('main h1', { hasText: 'Datenbankserver' }).waitFor();
  const cards = page.locator('[data-live]');
  await cards.first().waitFor();
  assert.deepEqual(await cards.evaluateAll((cs) => cs.map((c) => [...c.children].map((x) => x.textContent))), [
    ['Version', '11.4.5', 'MariaDB'],
    ['Laufzeit', '1 Tag', 'seit dem letzten Start'],
    ['Verbindungen', '4', 'höchstens 17 von 151 genutzt'],
    ['Abfragen', '1.834.221', '3 langsame'],
    ['InnoDB Buffer Pool', '128 MB', 'Arbeitsspeicher für Tabellen und Indizes'],
  ]);
  const form = page.locator('[data-form]');
  assert.equal(await form.locator('[data-set]').count(), 11);
  assert.match(await form.locator('.field', { has: page.locator('[data-set="max_connections"]') }).innerText(), /Max\. Verbindungen max_connections/);
  assert.deepEqual(await form.locator('select[data-set="bind-address"] option').allInnerTexts(), ['Standard (127.0.0.1)', '127.0.0.1', '0.0.0.0']);
  assert.deepEqual(await form.locator('select[data-set="slow_query_log"] option').allInnerTexts(), ['Standard (OFF)', 'ON', 'OFF']);

  const sets = watchRequests(page, 'POST', '/api/dbserver');
  await form.locator('[data-set="max_connections"]').fill('5001');
  await form.locator('button[type=submit]').click();
  await form.locator('[data-set="max_connections"][aria-invalid="true"]').waitFor();
  assert.equal(await form.locator('[data-err]').innerText(), 'Max. Verbindungen: Zahl zwischen 10 und 5000');

  await form.locator('[data-set="max_connections"]').fill('300');
  await form.locator('[data-set="bind-address"]').selectOption('0.0.0.0');
  await form.locator('button[type=submit]').click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'MariaDB von außen erreichbar machen?' }).waitFor();
  await dlg.locator('[data-cancel]').click();
  await dlg.waitFor({ state: 'detached' });
  assert.equal(sets.length, 1, 'nothing sent without the confirmation');

  await form.locator('[data-set="bind-address"]').selectOption('');
  await form.locator('[name=extra]').fill('innodb_flush_log_at_trx_commit = 2');
  const loads = watchRequests(page, 'GET', '/api/dbserver');
  await form.locator('button[type=submit]').click();
  assert.equal(await jobDialogEnd(page, 'Datenbankserver-Einstellungen'), 'erfolgreich');
  assert.deepEqual(sets[1], { values: { max_connections: '300' }, extra: 'innodb_flush_log_at_trx_commit = 2' });
  await closeDialog(page);
  assert.ok(await eventually(() => loads.length === 1, 5000), 'drawn again after the dialog closed');

  await page.route('**/api/dbserver', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const body = await (await route.fetch()).json();
    body.live = {};
    await route.fulfill({ json: body });
  });
  await go(page, '#/dashboard');
  await go(page, '#/dbserver');
  await page.locator('[data-db] .note', { hasText: 'MariaDB antwortet gerade nicht' }).waitFor();
  problems.assertNone();
  await context.close();
});

test('the pages fit a narrow window', async () => {
  const { context, page, problems } = await openContext(browser, panel, { viewport: { width: 390, height: 844 } });
  await login(page, panel);
  for (const [hash, ready, shot] of [
    ['#/php', '[data-php] tr[data-version]', 'php-versions-390.png'],
    ['#/php/8.2', '[data-exts]', 'php-settings-390.png'],
    ['#/dbserver', '[data-form]', 'dbserver-390.png'],
  ]) {
    await go(page, hash);
    await page.locator(ready).first().waitFor();
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(wide <= 0, `${hash} is ${wide}px too wide`);
    await page.screenshot({ path: screenshotPath(shot), fullPage: true });
  }
  problems.assertNone();
  await context.close();
});
