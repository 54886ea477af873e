// The backup pages against the real routes in test mode: the overview with
// its settings dialog and the run over all sites, and one site's archives
// with a backup now, downloads, restore and deletion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePanel, openContext, login, screenshotPath, eventually, tickUntil } from './harness.mjs';
import { call, createSite, go, actionToast, jobDialogEnd } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

// Test mode lays out the site folder; this page stands in the archives.
function siteFolder(name) {
  const pub = path.join(panel.dir, 'www', name, 'public');
  fs.mkdirSync(pub, { recursive: true });
  fs.writeFileSync(path.join(pub, 'index.html'), '<h1>' + name + '</h1>\n');
}

test('the overview saves the settings, refuses bad ones with the server\'s reason and runs all sites', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/backups\/(config|test)$/);
  await page.clock.install();
  await login(page, panel);
  await createSite(context, panel, 'sicher.example.org', false);
  await createSite(context, panel, 'leer.example.org', false);
  siteFolder('sicher.example.org');
  // A link at the site's top level, which no archive holds.
  fs.symlinkSync('public', path.join(panel.dir, 'www', 'sicher.example.org', 'alt'));
  fs.rmSync(path.join(panel.dir, 'www', 'leer.example.org', 'public'), { recursive: true, force: true });

  await go(page, '#/backups');
  const main = page.locator('main');
  await main.locator('[data-bklast]', { hasText: 'Noch keine Sicherung' }).waitFor();
  assert.equal(await page.locator('main h1').innerText(), 'Backups');
  assert.equal(await main.getByText('noch nicht enthalten').count(), 0);
  const names = await main.locator('[data-bklist] tbody tr td:first-child').allInnerTexts();
  assert.deepEqual(names.sort(), ['leer.example.org', 'sicher.example.org']);

  // The dialog shows the effective defaults and the fields of each schedule.
  await main.locator('[data-bkcfg]').click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'Backup-Einstellungen' }).waitFor();
  assert.equal(await dlg.locator('[name=schedule]').inputValue(), 'off');
  assert.equal(await dlg.locator('[name=time]').inputValue(), '03:30');
  assert.equal(await dlg.locator('[name=keep]').inputValue(), '7');
  assert.equal(await dlg.locator('[name=every]').isVisible(), false);
  await dlg.locator('[name=schedule]').selectOption('hourly');
  assert.equal(await dlg.locator('[name=every]').isVisible(), true);
  assert.equal(await dlg.locator('[data-timelbl]').innerText(), 'Ab Uhrzeit');
  await dlg.locator('[name=schedule]').selectOption('weekly');
  assert.equal(await dlg.locator('[name=weekday]').isVisible(), true);

  // Neither files nor databases: the server's reason, the dialog stays.
  await dlg.locator('[name=files]').uncheck();
  await dlg.locator('[name=dbs]').uncheck();
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('[data-err]', { hasText: 'bitte Dateien und/oder Datenbanken auswählen' }).waitFor();
  await dlg.locator('[name=files]').check();
  await dlg.locator('[name=dbs]').check();

  // The SFTP box shows the key and tests the connection.
  await dlg.locator('[name=sftp]').check();
  await eventually(async () => (await dlg.locator('[data-key]').inputValue()).startsWith('ssh-ed25519 '));
  await dlg.locator('[name=host]').fill('box.example');
  await dlg.locator('[name=user]').fill('u1');
  await dlg.locator('[name=path]').fill('../weg');
  await dlg.locator('[data-test]').click();
  await dlg.locator('[data-testres].bad', { hasText: 'SFTP-Ziel unvollständig oder ungültig' }).waitFor();
  await dlg.locator('[name=path]').fill('/sicherungen');
  await dlg.locator('[data-test]').click();
  await dlg.locator('[data-testres].ok', { hasText: 'Verbindung erfolgreich.' }).waitFor();
  await dlg.locator('[name=weekday]').selectOption('1');
  await dlg.locator('[name=time]').fill('02:15');
  await dlg.locator('[name=days]').fill('7');
  await page.screenshot({ path: screenshotPath('backup-settings.png') });
  await actionToast(page, 'Backup-Einstellungen gespeichert', () => dlg.locator('button[type=submit]').click());
  const stored = (await call(context, panel, 'GET', '/api/backups')).json.config;
  assert.deepEqual(stored, {
    schedule: 'weekly', every: 0, time: '02:15', weekday: 1, keep: 7, days: 7, weeks: 0, months: 0, logs: false, no_files: false, no_dbs: false,
    target: { type: 'sftp', host: 'box.example', port: 22, user: 'u1', path: '/sicherungen', keep: 0 },
  });
  await main.locator('.stat', { hasText: 'montags um 02:15' }).waitFor();
  await main.locator('.stat', { hasText: 'SFTP u1@box.example' }).waitFor();

  // One site out of the automatic backup; the run over all sites includes it
  // anyway, and the site without its folder fails. The other one is backed
  // up without its link, and the page says so.
  await main.locator('[data-auto="leer.example.org"]').uncheck();
  await eventually(async () => (await call(context, panel, 'GET', '/api/backups')).json.domains.find((d) => d.name === 'leer.example.org').auto === false);
  await actionToast(page, 'Sicherung aller Domains gestartet', () => main.locator('[data-bkrun]').click());
  // The page looks again 0.8 s after the start and every 4 s while the run
  // goes on (a failure counts already then); its clock is moved on while
  // the run works in real time, until the run has ended.
  await tickUntil(page, main.locator('[data-bklast]', { hasText: '1 erfolgreich, davon 1 mit Hinweisen, 1 fehlgeschlagen' }), 4000, 30000);
  assert.equal(await main.locator('[data-bkfailed] li').innerText(), 'leer.example.org: Ordner von leer.example.org nicht gefunden');
  assert.equal(await main.locator('[data-bkleftout] li').innerText(), 'sicher.example.org: 1 Eintrag nicht gesichert: alt');
  const row = main.locator('[data-bklist] tbody tr', { hasText: 'sicher.example.org' });
  assert.equal(await row.locator('td').nth(2).innerText(), '1');
  await row.locator('.b.ok', { hasText: 'Ziel ✓' }).waitFor();
  await row.locator('.b.warn', { hasText: 'unvollständig: 1 Eintrag fehlt' }).waitFor();
  await page.screenshot({ path: screenshotPath('backups.png'), fullPage: true });
  // The site's page names what its archive lacks.
  await row.locator('a', { hasText: 'Öffnen' }).click();
  const archive = main.locator('[data-bkarch] tbody tr');
  await archive.locator('.b.warn', { hasText: 'unvollständig: 1 Eintrag fehlt' }).waitFor();
  assert.equal(await archive.locator('[data-leftout] li').innerText(), 'alt – Verknüpfung auf oberster Ebene');
  problems.assertNone();
  await context.close();
});

test('a site\'s page backs up, offers each part for download, restores and deletes', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'laden.example.org', false);
  siteFolder('laden.example.org');
  // A database of the site, as the database page would have stored it.
  const db = await call(context, panel, 'POST', '/api/databases', { name: 'laden_db', domain: 'laden.example.org' });
  assert.equal(db.status, 201, db.text);

  await go(page, '#/backups/laden.example.org');
  const main = page.locator('main');
  await main.locator('[data-bkarch] .empty', { hasText: 'Noch keine Sicherung dieser Website.' }).waitFor();
  assert.equal(await main.locator('[data-siteauto]').isChecked(), true);
  // The switch's label says what it does; the plan stands apart from it.
  assert.equal(await main.locator('[data-siteauto] + span').innerText(), 'Automatisch sichern');

  await main.locator('[data-bknow]').click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'laden.example.org jetzt sichern' }).waitFor();
  assert.equal(await dlg.locator('[name=dbs]').isDisabled(), false);
  assert.equal(await dlg.locator('[name=dbs] + span').innerText(), 'Datenbanken: laden_db');
  await dlg.locator('button[type=submit]').click();
  assert.equal(await jobDialogEnd(page, 'Sicherung von laden.example.org'), 'erfolgreich');
  assert.match(await dlg.locator('pre.log').innerText(), /Archiv laden\.example\.org-\d{8}-\d{6}\.tar\.gz \(\d+ Einträge\) erstellt\./);
  await dlg.locator('.mf [data-close]').click();
  const rowLoc = main.locator('[data-bkarch] tbody tr');
  await rowLoc.first().waitFor();
  assert.equal(await rowLoc.count(), 1);
  const file = (await rowLoc.locator('.mono').innerText()).trim();
  const hrefs = await rowLoc.locator('a[download]').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  const base = '/api/domains/laden.example.org/backups/' + file + '/download';
  assert.deepEqual(hrefs, [base, base + '?part=files', base + '?part=db%3Aladen_db']);
  assert.deepEqual(await rowLoc.locator('a[download]').allInnerTexts(), ['↓ Ganzes Archiv', '↓ Nur Dateien', '↓ Datenbank laden_db']);
  const [download] = await Promise.all([page.waitForEvent('download'), rowLoc.locator('a[download]', { hasText: 'Dateien' }).click()]);
  assert.equal(download.suggestedFilename(), 'laden.example.org-dateien-' + file.slice('laden.example.org-'.length));
  await page.screenshot({ path: screenshotPath('backup-site.png'), fullPage: true });

  // Restore: the archive's own parts are offered.
  fs.rmSync(path.join(panel.dir, 'www', 'laden.example.org', 'public', 'index.html'));
  await rowLoc.locator('[data-restore]').click();
  await dlg.locator('h2', { hasText: 'Wiederherstellen' }).waitFor();
  assert.equal(await dlg.locator('[name=files]').isChecked(), true);
  assert.equal(await dlg.locator('[name=dbs]').isChecked(), true);
  await dlg.locator('button[type=submit]').click();
  assert.equal(await jobDialogEnd(page, 'Wiederherstellung laden.example.org'), 'erfolgreich');
  assert.equal(fs.readFileSync(path.join(panel.dir, 'www', 'laden.example.org', 'public', 'index.html'), 'utf8'), '<h1>laden.example.org</h1>\n');
  await dlg.locator('.mf [data-close]').click();

  await rowLoc.locator('[data-del]').click();
  await dlg.locator('h2', { hasText: 'Sicherung löschen?' }).waitFor();
  await actionToast(page, 'Sicherung gelöscht', () => dlg.locator('button[data-ok]').click());
  await main.locator('[data-bkarch] .empty', { hasText: 'Noch keine Sicherung dieser Website.' }).waitFor();
  problems.assertNone();
  await context.close();
});
