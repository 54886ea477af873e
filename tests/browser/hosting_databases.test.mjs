// The databases page: the server's state, databases grouped by site,
// creating one with its access data shown once, a new password, deleting
// with the safety dump's path, the setup job, and one site's databases in
// the frame of the domain picker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, eventually } from './harness.mjs';
import { call, createSite, go, actionToast, jobDialogEnd } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const dialog = (page) => page.locator('dialog#modal[open]');

async function createDB(context, name, domain = '') {
  const r = await call(context, panel, 'POST', '/api/databases', { name, domain });
  assert.equal(r.status, 201, r.text);
  return r.json;
}

async function dropAll(context) {
  const r = await call(context, panel, 'GET', '/api/databases');
  for (const db of r.json.databases) {
    const gone = await call(context, panel, 'DELETE', '/api/databases/' + encodeURIComponent(db.name));
    assert.equal(gone.status, 200, gone.text);
  }
}

// Card titles and the database names in each, in page order.
async function groups(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('[data-dbarea] .card, [data-tool] .card')]
      .filter((c) => c.querySelector('table'))
      .map((c) => [(c.querySelector('h2') || { textContent: '' }).textContent, [...c.querySelectorAll('tbody tr td:first-child')].map((td) => td.textContent)]),
  );
}

test('an empty server shows its state, and a database made in the dialog shows its access data once', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await dropAll(context);
  await createSite(context, panel, 'laden.example.org');
  await go(page, '#/databases');
  await page.locator('main h1', { hasText: 'Datenbanken' }).waitFor();
  assert.equal(await page.locator('nav.side a.on').getAttribute('data-view'), 'databases');
  const card = page.locator('[data-dbarea] .scard');
  await card.locator('.val', { hasText: 'MariaDB 10.11.11-MariaDB' }).waitFor();
  assert.equal(await card.locator('.sub').innerText(), 'phpMyAdmin ist nicht installiert');
  assert.equal(await card.locator('button[data-dbsetup]').innerText(), 'phpMyAdmin einrichten');
  await page.locator('[data-dbarea] .empty', { hasText: 'Noch keine Datenbanken. Lege oben die erste an.' }).waitFor();
  assert.equal(await page.locator('[data-dbarea] a', { hasText: 'phpMyAdmin öffnen' }).count(), 0);

  await page.click('button[data-dbnew]');
  const form = dialog(page);
  await form.locator('h2', { hasText: 'Datenbank anlegen' }).waitFor();
  problems.allow(400, /^\/api\/databases$/);
  assert.deepEqual(await form.locator('select[name=domain] option').allInnerTexts(), ['Ohne Domain', 'laden.example.org']);
  await form.locator('input[name=name]').fill('1falsch');
  await form.locator('button[type=submit]').click();
  await form.locator('[data-err]', { hasText: 'Datenbankname: 2–48 Zeichen' }).waitFor();
  await form.locator('input[name=name]').fill(' Shop_DB ');
  await form.locator('select[name=domain]').selectOption('laden.example.org');
  await form.locator('button[type=submit]').click();

  const access = dialog(page);
  await access.locator('h2', { hasText: 'Datenbank angelegt' }).waitFor();
  const rows = await access.locator('.kv').evaluateAll((kv) => kv.map((r) => [r.children[0].textContent, r.children[1].textContent]));
  assert.deepEqual(rows.slice(0, 3), [['Host', 'localhost'], ['Datenbank', 'shop_db'], ['Benutzer', 'shop_db']]);
  assert.equal(rows[3][0], 'Passwort');
  assert.match(rows[3][1], /^[a-km-zA-HJ-NP-Z2-9]{20}$/);
  await access.locator('button', { hasText: 'Fertig' }).click();
  await page.locator('dialog#modal[open]').waitFor({ state: 'detached' }).catch(() => {});
  await page.locator('[data-dbrow="shop_db"]').waitFor();
  assert.deepEqual(await groups(page), [['laden.example.org', ['shop_db']]]);
  // The password went once to the page and nowhere else.
  const list = await call(context, panel, 'GET', '/api/databases');
  assert.ok(!list.text.includes(rows[3][1]));
  problems.assertNone();
  await context.close();
});

test('databases are grouped by site; one whose site is gone counts as without a site', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await dropAll(context);
  await createSite(context, panel, 'alpha.example.org');
  await createSite(context, panel, 'beta.example.org');
  await createDB(context, 'beta_db', 'beta.example.org');
  await createDB(context, 'alpha_two', 'alpha.example.org');
  await createDB(context, 'alpha_one', 'alpha.example.org');
  await createDB(context, 'lose_db');
  await createSite(context, panel, 'weg.example.org');
  await createDB(context, 'orphan_db', 'weg.example.org');
  const del = await call(context, panel, 'DELETE', '/api/domains/weg.example.org');
  assert.equal(del.status, 200, del.text);

  await go(page, '#/databases');
  await page.locator('[data-dbrow="orphan_db"]').waitFor();
  assert.deepEqual(await groups(page), [
    ['alpha.example.org', ['alpha_one', 'alpha_two']],
    ['beta.example.org', ['beta_db']],
    ['Ohne Domain', ['lose_db', 'orphan_db']],
  ]);
  assert.equal(await page.locator('[data-dbarea] h2 a', { hasText: 'beta.example.org' }).getAttribute('href'), '#/domain/beta.example.org');

  // One site in the picker's frame: only its databases, and the creation
  // dialog starts with that site.
  await go(page, '#/databases/alpha.example.org');
  await page.locator('[data-tool] [data-dbrow="alpha_one"]').waitFor();
  assert.equal(await page.locator('main > a.back').getAttribute('href'), '#/databases');
  assert.equal(await page.locator('[data-dsel]').inputValue(), 'alpha.example.org');
  assert.deepEqual(await groups(page), [['', ['alpha_one', 'alpha_two']]]);
  await page.click('[data-tool] button[data-dbnew]');
  assert.equal(await dialog(page).locator('select[name=domain]').inputValue(), 'alpha.example.org');
  await dialog(page).locator('button', { hasText: 'Abbrechen' }).click();
  await page.locator('[data-dsel]').selectOption('beta.example.org');
  await page.waitForFunction(() => location.hash === '#/databases/beta.example.org');
  await page.locator('[data-tool] [data-dbrow="beta_db"]').waitFor();
  await go(page, '#/databases/gibts.example.org');
  await page.locator('[data-tool]', { hasText: 'Domain gibts.example.org nicht gefunden.' }).waitFor();

  problems.assertNone();
  await context.close();
});

test('a new password is shown once, and deleting names the safety dump', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await dropAll(context);
  await createDB(context, 'pw_db');
  await go(page, '#/databases');
  await page.locator('[data-dbrow="pw_db"] button', { hasText: 'Passwort ändern' }).click();
  const form = dialog(page);
  await form.locator('h2', { hasText: 'Passwort ändern: pw_db' }).waitFor();
  await form.locator('input[name=password]').fill('kurz');
  problems.allow(400, /^\/api\/databases\/pw_db\/password$/);
  await form.locator('button[type=submit]').click();
  await form.locator('[data-err]', { hasText: 'Passwort muss 10–128 Zeichen haben' }).waitFor();
  await form.locator('input[name=password]').fill('');
  await form.locator('button[type=submit]').click();
  await dialog(page).locator('h2', { hasText: 'Passwort geändert' }).waitFor();
  assert.match(await dialog(page).locator('[data-pw]').innerText(), /^[a-km-zA-HJ-NP-Z2-9]{20}$/);
  await dialog(page).locator('button', { hasText: 'Fertig' }).click();

  await page.locator('[data-dbrow="pw_db"] button', { hasText: 'Löschen' }).click();
  const confirm = dialog(page);
  await confirm.locator('h2', { hasText: 'Datenbank löschen' }).waitFor();
  assert.match(await confirm.locator('.mb').innerText(), /pw_db.*werden gelöscht/s);
  await actionToast(page, 'pw_db gelöscht – Sicherung: ', () => confirm.locator('button', { hasText: 'Endgültig löschen' }).click());
  const shown = await page.locator('#toasts .toast', { hasText: 'pw_db gelöscht' }).innerText();
  assert.match(shown, new RegExp('Sicherung: ' + panel.dir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '/data/db-archive/pw_db-\\d{8}-\\d{6}\\.sql\\.gz'));
  await page.locator('[data-dbarea] .empty', { hasText: 'Noch keine Datenbanken.' }).waitFor();
  problems.assertNone();
  await context.close();
});

test('the setup button runs the setup job and draws the page again', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await dropAll(context);
  await go(page, '#/databases');
  let loads = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/databases') && r.method() === 'GET') loads++;
  });
  await page.locator('button[data-dbsetup]').click();
  assert.equal(await jobDialogEnd(page, 'MariaDB und phpMyAdmin einrichten'), 'erfolgreich');
  assert.match(await dialog(page).locator('[data-log]').innerText(), /phpMyAdmin 5\.2\.2 ist erreichbar unter https:\/\/<server>:8444/);
  assert.ok(await eventually(() => loads >= 1, 5000), 'the page was loaded again after the job');
  problems.assertNone();
  await context.close();
});

// States that test mode's agent does not reach, in the shape the route answers.
test('the server card follows the state: not set up, stopped, phpMyAdmin with an update, agent down', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await dropAll(context);
  const base = { installed: true, running: true, version: '10.11.6-MariaDB', pma: false, pma_version: '', port: 8444 };
  const cases = [
    { status: { ...base, installed: false, running: false, version: '' }, val: 'Nicht eingerichtet', button: 'MariaDB & phpMyAdmin einrichten', list: false },
    { status: { ...base, running: false, version: '' }, val: 'MariaDB läuft nicht', button: 'Erneut einrichten', list: false, rows: ['kept_db'] },
    { status: { ...base, pma: true, pma_version: '5.2.1', pma_latest: '5.2.3' }, val: 'MariaDB 10.11.6-MariaDB', button: 'phpMyAdmin auf 5.2.3 aktualisieren', list: true, pma: true },
    { status: { ...base, pma: true, pma_version: '5.2.3' }, val: 'MariaDB 10.11.6-MariaDB', button: '', list: true, pma: true },
  ];
  for (const c of cases) {
    await page.route('**/api/databases', (route) =>
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ status: c.status, databases: (c.rows || []).map((name) => ({ name, user: name, created: '2025-01-02T10:00:00Z', size: 0 })), domains: [] }),
      }));
    await go(page, '#/dashboard');
    await page.locator('main h1', { hasText: 'Dashboard' }).waitFor();
    await go(page, '#/databases');
    const card = page.locator('[data-dbarea] .scard');
    await card.locator('.val', { hasText: c.val }).waitFor();
    assert.equal(await card.locator('button[data-dbsetup]').count(), c.button ? 1 : 0, c.val);
    if (c.button) assert.equal(await card.locator('button[data-dbsetup]').innerText(), c.button);
    assert.equal(await page.locator('button[data-dbnew]').count(), c.list ? 1 : 0, c.val);
    // Records stay visible while the server is down.
    assert.deepEqual(await page.locator('[data-dbrow]').evaluateAll((rows) => rows.map((r) => r.dataset.dbrow)), c.rows || [], c.val);
    if (c.pma) {
      const link = page.locator('[data-dbarea] a', { hasText: 'phpMyAdmin öffnen ↗' });
      assert.equal(await link.getAttribute('href'), 'https://127.0.0.1:8444/');
      assert.equal(await link.getAttribute('target'), '_blank');
    }
    await page.unroute('**/api/databases');
  }
  problems.allow(502, /^\/api\/databases$/);
  await page.route('**/api/databases', (route) =>
    route.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: 'Agent nicht erreichbar – läuft der Dienst kovra-agent?' }) }));
  await go(page, '#/dashboard');
  await page.locator('main h1', { hasText: 'Dashboard' }).waitFor();
  await go(page, '#/databases');
  await page.locator('[data-dbarea] .note.bad', { hasText: 'Agent nicht erreichbar – läuft der Dienst kovra-agent?' }).waitFor();
  problems.assertNone();
  await context.close();
});
