// The FTP / SFTP page of a site against the real routes in test mode: the
// FTPS server's setup, the site user's FTPS switch, the extra accounts with
// their one-time passwords, and who is connected.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login } from './harness.mjs';
import { call, createSite, site, go, actionToast, jobDialogEnd } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const dialog = (page) => page.locator('dialog#modal[open]');

function accountRows(page) {
  return page.locator('[data-aclist] tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].slice(0, 3).map((td) => td.textContent.trim())));
}

test('the FTPS server is set up and the site user switched to FTPS, put back when refused', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /\/ftp$/);
  await login(page, panel);
  await createSite(context, panel, 'ftps.example.org', false);
  await go(page, '#/sftp/ftps.example.org');
  const server = page.locator('[data-ftpsrv]');
  await server.locator('.b', { hasText: 'nicht eingerichtet' }).waitFor();
  assert.equal(await page.locator('[data-ftpon]').count(), 0, 'no FTPS switch while SFTP is off');

  await page.locator('#sfbody button', { hasText: 'SFTP aktivieren' }).click();
  await dialog(page).locator('h2', { hasText: 'SFTP-Zugang' }).waitFor();
  await dialog(page).locator('button', { hasText: 'Fertig' }).click();
  const ftpOn = page.locator('[data-ftpon]');
  await ftpOn.waitFor();
  assert.equal(await ftpOn.isDisabled(), true, 'FTPS waits for the server');

  await server.locator('button', { hasText: 'FTP-Server einrichten' }).click();
  const confirm = dialog(page);
  await confirm.locator('h2', { hasText: 'FTP-Server einrichten?' }).waitFor();
  assert.match(await confirm.locator('.mb').innerText(), /Port 21 und die Ports 40000–40100/);
  await confirm.locator('button', { hasText: 'Einrichten' }).click();
  assert.equal(await jobDialogEnd(page, 'FTP-Server (FTPS) einrichten'), 'erfolgreich');
  await dialog(page).locator('button', { hasText: 'Schließen' }).click();
  await server.locator('.b', { hasText: 'läuft' }).waitFor();
  assert.match(await server.innerText(), /40000–40100/);

  await page.waitForFunction(() => !document.querySelector('[data-ftpon]').disabled);
  await actionToast(page, 'FTPS eingeschaltet', () => ftpOn.check());
  assert.equal((await site(context, panel, 'ftps.example.org')).domain.ftp, true);
  assert.equal(await page.locator('#sfbody').innerText().then((t) => /FTPS\s*an/.test(t)), true);

  // A refusal puts the switch back.
  await page.route('**/api/domains/ftps.example.org/ftp', (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'vsftpd antwortet nicht' }) }));
  await actionToast(page, 'vsftpd antwortet nicht', () => ftpOn.uncheck());
  await page.waitForFunction(() => document.querySelector('[data-ftpon]').checked && !document.querySelector('[data-ftpon]').disabled);
  await page.unroute('**/api/domains/ftps.example.org/ftp');
  await context.close();
});

test('extra accounts are created with a one-time password, refused with the server\'s reason, changed and deleted', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /\/accounts$/);
  await login(page, panel);
  await createSite(context, panel, 'konten.example.org', false);
  await go(page, '#/sftp/konten.example.org');
  const list = page.locator('[data-aclist]');
  await list.locator('.empty', { hasText: 'Noch keine weiteren Zugänge.' }).waitFor();

  await page.locator('[data-acadd]').click();
  const dlg = dialog(page);
  await dlg.locator('h2', { hasText: 'Zugang anlegen' }).waitFor();
  assert.equal(await dlg.locator('[name=folder]').inputValue(), '/var/www/konten.example.org/');
  // 24 letters fit the field, not the server's name rule.
  await dlg.locator('[name=name]').fill('a'.repeat(24));
  await dlg.locator('[name=folder]').fill('/var/www/konten.example.org/public/bilder/');
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('[data-err]', { hasText: 'ungültiger Name – Kleinbuchstaben, Ziffern und _ (mind. 3 Zeichen)' }).waitFor();
  assert.equal((await site(context, panel, 'konten.example.org')).domain.ftp_accounts, undefined);

  await dlg.locator('[name=name]').fill('agentur');
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('h2', { hasText: 'Zugangsdaten' }).waitFor();
  assert.equal(await dlg.locator('.kv', { hasText: 'Login' }).locator('.mono').innerText(), 'f_agentur');
  assert.match(await dlg.locator('[data-pw]').innerText(), /^[a-km-zA-HJ-NP-Z2-9]{20}$/);
  await dlg.locator('button', { hasText: 'Fertig' }).click();
  assert.deepEqual(await accountRows(page), [['f_agentur', '/public/bilder', 'SFTP']]);
  const stored = (await site(context, panel, 'konten.example.org')).domain.ftp_accounts;
  assert.deepEqual(stored.map((a) => [a.name, a.folder, a.sftp, !!a.ftp]), [['f_agentur', 'public/bilder', true, false]]);

  // A change keeps the password: the dialog closes with a notice.
  await list.locator('button', { hasText: 'Bearbeiten' }).click();
  await dlg.locator('h2', { hasText: 'Zugang f_agentur' }).waitFor();
  assert.equal(await dlg.locator('[name=folder]').inputValue(), '/var/www/konten.example.org/public/bilder');
  await dlg.locator('[name=folder]').fill('/var/www/konten.example.org');
  await actionToast(page, 'Zugang gespeichert', () => dlg.locator('button[type=submit]').click());
  assert.deepEqual(await accountRows(page), [['f_agentur', '/', 'SFTP']]);

  await list.locator('button', { hasText: 'Neues Passwort' }).click();
  await dlg.locator('button', { hasText: 'Neues Passwort' }).click();
  await dlg.locator('h2', { hasText: 'Zugangsdaten' }).waitFor();
  await dlg.locator('button', { hasText: 'Fertig' }).click();

  await list.locator('button', { hasText: 'Löschen' }).click();
  await dlg.locator('h2', { hasText: 'Zugang löschen?' }).waitFor();
  await actionToast(page, 'Zugang gelöscht', () => dlg.locator('button', { hasText: 'Löschen' }).click());
  await list.locator('.empty').waitFor();
  assert.equal((await site(context, panel, 'konten.example.org')).domain.ftp_accounts, undefined);
  await context.close();
});

test('the page lists the site\'s live session and ends it', async () => {
  const { context, page } = await openContext(browser, panel);
  await login(page, panel);
  // The test-mode agent reports one sample session, of the first login in
  // byte order: this site's user sorts before those of the other tests' sites.
  await createSite(context, panel, 'aktiv.example.org', false);
  const sessions = await call(context, panel, 'GET', '/api/sftp/sessions');
  assert.equal(sessions.status, 200, sessions.text);
  assert.deepEqual(sessions.json.sessions.map((s) => s.domain), ['aktiv.example.org']);
  await go(page, '#/sftp/ftps.example.org');
  const box = page.locator('[data-sess]');
  await box.locator('.empty', { hasText: 'Gerade ist mit diesem Zugang niemand per SFTP verbunden.' }).waitFor();
  await go(page, '#/sftp/aktiv.example.org');
  await box.locator('tbody tr').first().waitFor();
  assert.match(await box.locator('tbody tr').first().innerText(), /w_aktiv_example_org\s+SFTP\s+203\.0\.113\.24\s+12 Min\./);
  await box.locator('button', { hasText: 'Trennen' }).click();
  await dialog(page).locator('h2', { hasText: 'Sitzung trennen?' }).waitFor();
  await actionToast(page, 'Sitzung getrennt', () => dialog(page).locator('button', { hasText: 'Trennen' }).click());
  await context.close();
});
