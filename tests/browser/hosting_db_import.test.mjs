// The import dialog of a database: an upload whose chunk breaks off is
// continued where the server stands and imported by the job, one the
// server keeps refusing stops after a bounded number of attempts, an import
// from a site's file asks before it drops the tables, and a running import
// is cancelled after a confirmation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePanel, openContext, login } from './harness.mjs';
import { call, createSite, go } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const dialog = (page) => page.locator('dialog#modal[open]');

async function openImport(context, page, name, domain = '') {
  const made = await call(context, panel, 'POST', '/api/databases', { name, domain });
  assert.equal(made.status, 201, made.text);
  await go(page, '#/');
  await go(page, '#/databases');
  await page.locator(`[data-dbrow="${name}"] button[data-dbact="import"]`).click();
  const d = dialog(page);
  await d.locator('h2', { hasText: 'SQL-Import: ' + name }).waitFor();
  return d;
}

async function activity(context) {
  const r = await call(context, panel, 'GET', '/api/activity');
  return r.json.map((a) => a.text);
}

test('an upload broken off mid-way goes on where the server stands and is imported', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const d = await openImport(context, page, 'upload_db');
  problems.allow(409, /\/chunk$/);
  assert.equal(await d.locator('input[name=clean]').isChecked(), true);
  assert.equal(await d.locator('input[name=drop]').isChecked(), false);

  const dump = 'CREATE DATABASE x;\nUSE x;\nCREATE TABLE t (i INT);\n';
  const chunks = [];
  let broken = false;
  await page.route('**/import/*/chunk?offset=*', async (route) => {
    const req = route.request();
    chunks.push(new URL(req.url()).searchParams.get('offset') + ':' + (req.postDataBuffer() || Buffer.alloc(0)).length);
    if (!broken) {
      broken = true;
      return route.abort('aborted');
    }
    return route.continue();
  });
  await d.locator('input[name=dump]').setInputFiles({ name: 'Dump.SQL', mimeType: 'application/sql', buffer: Buffer.from(dump) });
  await d.locator('button[data-go]').click();
  await d.locator('[data-retry]', { hasText: 'Verbindung unterbrochen – neuer Versuch 1/8 …' }).waitFor();
  await d.locator('[data-ok]', { hasText: 'Import abgeschlossen' }).waitFor({ timeout: 20000 });
  assert.deepEqual(chunks, ['0:' + dump.length, '-1:0', '0:' + dump.length]);
  assert.equal(await d.locator('[data-detail]').innerText(), '0 KB importiert');
  assert.equal(await d.locator('.bar').getAttribute('aria-valuenow'), '100');
  assert.equal(await d.locator('[data-err]').innerText(), '');
  await d.locator('button[data-cancel]', { hasText: 'Schließen' }).click();
  const texts = await activity(context);
  assert.ok(texts.includes('SQL-Import in upload_db gestartet (Dump.SQL)'), texts.join('\n'));
  problems.assertNone();
  await context.close();
});

// A chunk the server refuses again and again, on a fake clock that lets the
// waits between the attempts (up to 30 s each) pass at once.
async function refusedUpload(db, status, error) {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const d = await openImport(context, page, db);
  problems.allow(409, /\/chunk$/);
  problems.allow(status, /\/chunk$/);
  const asked = [];
  await page.route('**/import/*/chunk?offset=*', async (route) => {
    const offset = new URL(route.request().url()).searchParams.get('offset');
    asked.push(offset);
    const reply = offset === '-1' ? { status: 409, error: 'Position stimmt nicht' } : { status, error };
    return route.fulfill({ status: reply.status, contentType: 'application/json', body: JSON.stringify({ error: reply.error, received: 0 }) });
  });
  await page.clock.install();
  await d.locator('input[name=dump]').setInputFiles({ name: 'dump.sql', mimeType: 'application/sql', buffer: Buffer.from('SELECT 1;\n') });
  await d.locator('button[data-go]').click();
  await d.locator('[data-retry]', { hasText: error + ' – neuer Versuch 1/8 …' }).waitFor();
  const err = d.locator('[data-err]');
  for (let i = 0; i < 12 && !(await err.innerText()); i++) {
    await page.clock.fastForward(31000);
    await page.waitForTimeout(50);
  }
  assert.equal(await err.innerText(), error + ' – Upload nach 8 Versuchen gestoppt');
  assert.equal(asked.filter((o) => o === '0').length, 9, asked.join(','));
  assert.equal(asked.filter((o) => o === '-1').length, 8, asked.join(','));
  problems.assertNone();
  await context.close();
}

test('an upload the server has no space for stops after eight attempts and says why', async () => {
  await refusedUpload('full_db', 507, 'kein Platz mehr auf dem Datenträger des Panels');
});

test('a chunk interrupted again and again at the same place stops after eight attempts', async () => {
  await refusedUpload('stuck_db', 409, 'Übertragung unterbrochen');
});

test('a site file is imported after the drop is confirmed, and a running import can be cancelled', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'dump.example.org');
  const root = path.join(panel.dir, 'www', 'dump.example.org');
  fs.mkdirSync(path.join(root, 'backup'), { recursive: true });
  fs.writeFileSync(path.join(root, 'backup', 'dump.sql'), 'SELECT 1;\n');
  const d = await openImport(context, page, 'site_db', 'dump.example.org');
  await d.locator('input[name=source][value=file]').check();
  assert.equal(await d.locator('[data-src=upload]').isHidden(), true);
  assert.equal(await d.locator('select[name=domain]').inputValue(), 'dump.example.org');
  await d.locator('input[name=path]').fill('  backup/dump.sql ');
  await d.locator('input[name=drop]').check();
  await d.locator('button[data-go]').click();
  await d.locator('[data-dropwarn]').waitFor();
  assert.equal(await d.locator('button[data-go]').innerText(), 'Tabellen löschen und importieren');
  let sent = null;
  page.on('request', (req) => {
    if (req.url().endsWith('/import/file')) sent = JSON.parse(req.postData());
  });
  await d.locator('button[data-go]').click();
  await d.locator('[data-ok]', { hasText: 'Import abgeschlossen' }).waitFor({ timeout: 20000 });
  assert.deepEqual(sent, { domain: 'dump.example.org', path: 'backup/dump.sql', drop: true, clean: true });
  await d.locator('button[data-cancel]').click();

  // Test mode reads 64 KiB per 20 ms: 8 MiB keep the job running a while.
  fs.writeFileSync(path.join(root, 'backup', 'big.sql'), '-'.repeat(8 << 20) + '\n');
  const again = await openImport(context, page, 'slow_db', 'dump.example.org');
  await again.locator('input[name=source][value=file]').check();
  await again.locator('input[name=path]').fill('backup/big.sql');
  await again.locator('button[data-go]').click();
  await again.locator('button[data-cancel]', { hasText: 'Import abbrechen' }).waitFor();
  await again.locator('[data-detail]', { hasText: ' von 8,0 MB' }).waitFor({ timeout: 10000 });
  await again.locator('button[data-cancel]').click();
  await again.locator('[data-stopwarn]').waitFor();
  await again.locator('button[data-stopyes]').click();
  await again.locator('[data-err]', { hasText: 'Import abgebrochen' }).waitFor({ timeout: 10000 });
  assert.equal(await again.locator('button[data-cancel]').innerText(), 'Schließen');
  problems.assertNone();
  await context.close();
});
