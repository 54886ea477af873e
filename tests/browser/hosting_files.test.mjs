// The file manager page against the real routes in test mode (the helper
// runs as the agent's user on the suite's own site folder).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePanel, openContext, login } from './harness.mjs';
import { call, createSite, go, actionToast } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

// Asserts until the page has caught up, at most ms; the last failure stands.
async function settled(check, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > until) throw e;
      await new Promise((res) => setTimeout(res, 50));
    }
  }
}

const names = (page) => page.locator('[data-flist] tbody tr[data-row] td:nth-child(2)').allInnerTexts();
const row = (page, name) => page.locator(`[data-flist] tbody tr[data-name="${name}"]`);

async function dialogSubmit(page, title, fields) {
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: title }).waitFor();
  for (const [name, value] of Object.entries(fields)) await dlg.locator(`[name=${name}]`).fill(value);
  await dlg.locator('button[type=submit]').click();
  return dlg;
}

test('a site\'s files are browsed, created, edited, uploaded, renamed, copied, packed, unpacked, searched and deleted', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /\/files\/op$/);
  await login(page, panel);
  await createSite(context, panel, 'datei.example.org', false);
  const root = path.join(panel.dir, 'www', 'datei.example.org');
  await go(page, '#/files/datei.example.org/public');
  await page.locator('[data-flist] tbody tr[data-row]').first().waitFor();
  assert.deepEqual(await names(page), ['index.html']);
  assert.equal((await page.locator('[data-crumbs]').innerText()).replace(/\s+/g, ''), 'datei.example.org/public');

  // A folder and a file of one's own.
  await actionToast(page, 'Ordner angelegt', async () => {
    await page.locator('[data-fnew=mkdir]').click();
    await dialogSubmit(page, 'Neuer Ordner', { name: 'css' });
  });
  await actionToast(page, 'Datei angelegt', async () => {
    await page.locator('[data-fnew=touch]').click();
    await dialogSubmit(page, 'Neue Datei', { name: 'notes.txt' });
  });
  await settled(async () => assert.deepEqual(await names(page), ['css', 'index.html', 'notes.txt']));

  // The editor loads and saves.
  await row(page, 'notes.txt').locator('.fmname').click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('textarea').waitFor();
  assert.equal(await dlg.locator('textarea').inputValue(), '');
  await dlg.locator('textarea').fill('Hallo Welt\n');
  await actionToast(page, 'Gespeichert', () => dlg.locator('button[type=submit]').click());
  assert.equal(fs.readFileSync(path.join(root, 'public/notes.txt'), 'utf8'), 'Hallo Welt\n');
  await dlg.locator('button', { hasText: 'Schließen' }).click();

  // Server refusals stay in the dialog.
  await row(page, 'notes.txt').locator('[data-fa=chmod]').click();
  const chmod = await dialogSubmit(page, 'Rechte von notes.txt', { mode: '1777' });
  await chmod.locator('[data-err]', { hasText: 'ungültige Rechte (z. B. 644 oder 755)' }).waitFor();
  await actionToast(page, 'Rechte geändert', () => dialogSubmit(page, 'Rechte von notes.txt', { mode: '600' }));
  assert.equal(fs.statSync(path.join(root, 'public/notes.txt')).mode & 0o777, 0o600);
  await settled(async () => assert.equal(await row(page, 'notes.txt').locator('td:nth-child(4)').innerText(), '600'));

  // Uploads land in the folder shown. While they run the page shows their
  // bytes and percentage, and only the server's answer is toasted.
  await page.evaluate(() => {
    window.seen = [];
    new MutationObserver(() => {
      const p = document.querySelector('[data-fprog]');
      if (p && !p.hidden) window.seen.push('Fortschritt: ' + p.textContent);
      document.querySelectorAll('#toasts .toast .tmsg').forEach((t) => window.seen.push('Toast: ' + t.textContent));
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await actionToast(page, '2 Dateien hochgeladen', () =>
    page.locator('[data-fupload]').setInputFiles([
      { name: 'a.css', mimeType: 'text/css', buffer: Buffer.from('body{}') },
      { name: 'b.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(3 * 1024 * 1024, 7) },
    ]));
  assert.equal(fs.readFileSync(path.join(root, 'public/a.css'), 'utf8'), 'body{}');
  assert.equal(fs.statSync(path.join(root, 'public/b.bin')).size, 3 * 1024 * 1024);
  const seen = [...new Set(await page.evaluate(() => window.seen))];
  assert.match(seen[0], /^Fortschritt: Lade 2 Dateien hoch: 0 B von 3 MB \(0 %\)$/, seen.join('\n'));
  assert.deepEqual(seen.filter((s) => s.startsWith('Toast')), ['Toast: 2 Dateien hochgeladen'], 'no toast before the answer');
  await settled(async () => assert.deepEqual(await names(page), ['css', 'a.css', 'b.bin', 'index.html', 'notes.txt']));
  assert.equal(await row(page, 'b.bin').locator('[data-fa=edit]').count(), 0, 'too large for the editor');

  // Moved into the folder by a name relative to the current folder, copied with " Kopie".
  await row(page, 'a.css').locator('[data-fa=rename]').click();
  await actionToast(page, 'Umbenannt', () => dialogSubmit(page, 'Umbenennen / verschieben', { to: 'css/site.css' }));
  assert.ok(fs.existsSync(path.join(root, 'public/css/site.css')));
  await row(page, 'notes.txt').locator('[data-fa=copy]').click();
  const copyDlg = page.locator('dialog#modal[open]');
  assert.equal(await copyDlg.locator('[name=to]').inputValue(), 'notes Kopie.txt');
  await actionToast(page, 'Kopiert', () => copyDlg.locator('button[type=submit]').click());
  assert.equal(fs.readFileSync(path.join(root, 'public/notes Kopie.txt'), 'utf8'), 'Hallo Welt\n');

  // Packed from a selection, unpacked somewhere else.
  await settled(async () => assert.ok((await names(page)).includes('notes Kopie.txt')));
  await row(page, 'css').locator('[data-fsel]').check();
  await row(page, 'notes.txt').locator('[data-fsel]').check();
  await page.locator('[data-fzip]').click();
  await actionToast(page, 'Archiv angelegt', () => dialogSubmit(page, 'Auswahl packen', { to: 'paket.zip' }));
  await settled(async () => assert.ok((await names(page)).includes('paket.zip')));
  await row(page, 'paket.zip').locator('[data-fa=rename]').click();
  await actionToast(page, 'Umbenannt', () => dialogSubmit(page, 'Umbenennen / verschieben', { to: '/tmp/paket.zip' }));
  await go(page, '#/files/datei.example.org/tmp');
  await row(page, 'paket.zip').waitFor();
  await actionToast(page, 'Entpackt', () => row(page, 'paket.zip').locator('[data-fa=extract]').click());
  assert.equal(fs.readFileSync(path.join(root, 'tmp/css/site.css'), 'utf8'), 'body{}');
  assert.equal(fs.readFileSync(path.join(root, 'tmp/notes.txt'), 'utf8'), 'Hallo Welt\n');

  // Search from the site's folder leads to the hit's folder.
  await go(page, '#/files/datei.example.org');
  await row(page, 'public').waitFor();
  await page.locator('[data-fsearch] input').fill('SITE.C');
  await page.locator('[data-fsearch] button').click();
  await page.locator('.fmhits', { hasText: '2 Treffer für „SITE.C“' }).waitFor();
  const hits = await page.locator('[data-flist] tbody a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
  assert.deepEqual(hits, [
    ['public/css/site.css', '#/files/datei.example.org/public/css'],
    ['tmp/css/site.css', '#/files/datei.example.org/tmp/css'],
  ]);
  await page.locator('[data-fback]').click();
  await row(page, 'public').waitFor();
  assert.equal(await row(page, 'public').locator('[data-fsel]').count(), 1);

  // Downloads are links the browser follows.
  await go(page, '#/files/datei.example.org/public');
  await row(page, 'notes.txt').waitFor();
  const href = await row(page, 'notes.txt').getByRole('link', { name: 'Herunterladen: notes.txt' }).getAttribute('href');
  const got = await context.request.get(panel.url + href);
  assert.equal(got.status(), 200);
  assert.equal(await got.text(), 'Hallo Welt\n');
  assert.equal(got.headers()['content-disposition'], 'attachment; filename="notes.txt"');
  assert.match(await row(page, 'css').getByRole('link', { name: 'Herunterladen: css' }).getAttribute('href'), /path=public%2Fcss&dir=1$/);

  // Deleting asks first; the panel's own folders refuse.
  await row(page, 'notes Kopie.txt').locator('[data-fa=delete]').click();
  await page.locator('dialog#modal[open] h2', { hasText: 'Datei löschen?' }).waitFor();
  await actionToast(page, 'Gelöscht', () => page.locator('dialog#modal[open] [data-ok]').click());
  assert.ok(!fs.existsSync(path.join(root, 'public/notes Kopie.txt')));
  await go(page, '#/files/datei.example.org');
  await row(page, 'public').waitFor();
  await row(page, 'public').locator('[data-fa=delete]').click();
  await actionToast(page, 'dieser Ordner kann nicht gelöscht werden', () => page.locator('dialog#modal[open] [data-ok]').click());
  assert.ok(fs.existsSync(path.join(root, 'public')));
  const logged = await call(context, panel, 'GET', '/api/activity');
  assert.ok(JSON.stringify(logged.json).includes('Dateimanager datei.example.org: public/notes Kopie.txt gelöscht'), logged.text);
  problems.assertNone();
  await context.close();
});

test('the picker leads to a site\'s folder, one uploaded file is counted in the singular and a missing folder says so', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /\/files$/);
  await login(page, panel);
  await createSite(context, panel, 'wahl.example.org', false);
  await go(page, '#/files');
  await page.locator('[data-dlist] a[href="#/files/wahl.example.org"]').first().click();
  await row(page, 'public').waitFor();
  assert.equal(await page.locator('.fmhead a[download]').getAttribute('href'), '/api/domains/wahl.example.org/files/download?path=&dir=1');
  // One file is counted in the singular.
  await actionToast(page, '1 Datei hochgeladen', () =>
    page.locator('[data-fupload]').setInputFiles([{ name: 'eins.txt', mimeType: 'text/plain', buffer: Buffer.from('1') }]));
  await row(page, 'eins.txt').waitFor();
  await go(page, '#/files/wahl.example.org/gibtsnicht');
  await page.locator('[data-flist]', { hasText: 'nicht gefunden' }).waitFor();
  assert.equal(await page.locator('main', { hasText: 'noch nicht enthalten' }).count(), 0);
  problems.assertNone();
  await context.close();
});
