// The hosting's dashboard cards with and without sites, the certificate and
// backup card rules, and the settings tiles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login } from './harness.mjs';
import { call, createSite, go, issueCert } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

function statCards(page) {
  return page.locator('[data-dash] .over > a.stat').evaluateAll((as) =>
    as.map((a) => [a.querySelector('.lbl').textContent, a.querySelector('.val').textContent, a.querySelector('.sub').textContent, a.getAttribute('href')]));
}

function kpi(page, title) {
  return page.locator('[data-dash] .kpis > a.kpi', { has: page.locator('.lbl', { hasText: title }) });
}

test('the dashboard without sites, then with two sites and one certificate', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await page.locator('[data-dash] .kpis').waitFor();
  assert.deepEqual(await statCards(page), [
    ['Websites', '0', '0 mit SSL', '#/domains'],
    ['Datenbanken', '0', 'MariaDB', '#/databases'],
    ['Cronjobs', '0', 'aktiv, auf allen Domains', '#/domains'],
    ['Statistik', '→', 'Besucher, Traffic, Auslastung', '#/stats'],
  ]);
  const ssl = kpi(page, 'SSL-Zertifikate');
  assert.deepEqual([await ssl.locator('.val').innerText(), await ssl.locator('.sub').innerText(), await ssl.getAttribute('href')],
    ['Keine', 'SSL lässt sich pro Domain per Klick aktivieren', '#/ssl']);
  assert.match(await ssl.getAttribute('class'), /\bok\b/);
  const titles = await page.locator('[data-dash] .kpis > a.kpi .lbl').allInnerTexts();
  assert.deepEqual(titles.slice(-2), ['SSL-Zertifikate', 'Backups'], 'the backup card right after the certificate card');
  const main = page.locator('[data-dash] > .card', { has: page.locator('h2', { hasText: 'Websites' }) });
  assert.equal(await main.locator('.ch a').getAttribute('href'), '#/domains');
  assert.equal(await main.locator('.empty').innerText(), 'Noch keine Websites. Erste Domain anlegen →');
  assert.equal(await page.locator('[data-dash] h2', { hasText: 'Dienste' }).count(), 0, 'the services card is replaced');

  await createSite(context, panel, 'alpha.example.org', true);
  await createSite(context, panel, 'beta.example.org', false);
  const noCert = await issueCert(context, panel, 'alpha.example.org');
  await go(page, '#/account');
  await page.locator('main h1', { hasText: 'Konto' }).waitFor();
  await go(page, '#/dashboard');
  await page.locator('[data-dash] .over').waitFor();
  const d = (await call(context, panel, 'GET', '/api/dashboard')).json;
  // Without the certificate routes of the server the site simply stays without one.
  assert.deepEqual((await statCards(page)).slice(0, 1), [['Websites', '2', noCert ? '0 mit SSL' : '1 mit SSL', '#/domains']]);
  if (!noCert) {
    const cert = d.certs[0];
    assert.equal(await ssl.locator('.val').innerText(), cert.days <= 13 ? '1 läuft bald ab' : 'Alle 1 gültig');
    assert.equal(await ssl.locator('.sub').innerText(), `Nächstes: alpha.example.org in ${cert.days} Tag${cert.days === 1 ? '' : 'en'} · Verlängerung automatisch`);
  }

  const rows = main.locator('tbody tr');
  assert.equal(await rows.count(), 2);
  assert.deepEqual((await rows.locator('td:first-child').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ')), ['alpha.example.org PHP 8.2', 'beta.example.org PHP 8.2']);
  assert.deepEqual(await rows.locator('td:nth-child(2)').allInnerTexts(), [noCert ? 'ohne SSL' : 'SSL', 'ohne SSL']);
  const links = await rows.nth(1).locator('a.qa').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.getAttribute('title')]));
  assert.deepEqual(links, [
    ['#/files/beta.example.org/public', 'Dateimanager – beta.example.org'],
    ['#/databases/beta.example.org', 'Datenbanken – beta.example.org'],
    ['#/sftp', 'FTP / SFTP – beta.example.org'],
    ['#/cron/beta.example.org', 'Cronjobs – beta.example.org'],
    ['#/domainstats/beta.example.org', 'Statistik – beta.example.org'],
    ['#/domain/beta.example.org', 'Einstellungen – beta.example.org'],
  ]);
  problems.assertNone();
  await context.close();
});

test('certificate card rules', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const out = await page.evaluate(() => {
    const card = (certs) => {
      const box = document.createElement('div');
      box.innerHTML = sslStatusCard({ certs });
      const c = box.firstElementChild;
      return [['ok', 'warn', 'bad'].find((l) => c.classList.contains(l)), c.querySelector('.val').textContent, c.querySelector('.sub').textContent];
    };
    return {
      soon: card([{ domain: 'a.de', days: 13 }, { domain: 'b.de', days: 40 }]),
      oneDay: card([{ domain: 'a.de', days: 1 }]),
      fine: card([{ domain: 'a.de', days: 50 }, { domain: 'b.de', days: 14 }]),
      faulty: card([{ domain: 'a.de', days: 0, error: 'Zertifikat nicht lesbar' }, { domain: 'b.de', days: -3 }, { domain: 'c.de', days: 3 }]),
    };
  });
  assert.deepEqual(out.soon, ['warn', '1 läuft bald ab', 'Nächstes: a.de in 13 Tagen · Verlängerung automatisch']);
  assert.deepEqual(out.oneDay, ['warn', '1 läuft bald ab', 'Nächstes: a.de in 1 Tag · Verlängerung automatisch']);
  assert.deepEqual(out.fine, ['ok', 'Alle 2 gültig', 'Nächstes: b.de in 14 Tagen · Verlängerung automatisch']);
  assert.deepEqual(out.faulty, ['bad', '2 fehlerhaft', 'a.de, b.de']);
  problems.assertNone();
  await context.close();
});

test('backup card and settings tiles', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const out = await page.evaluate(() => {
    const card = (backup) => {
      const box = document.createElement('div');
      box.innerHTML = backupStatusCard({ backup });
      const c = box.firstElementChild;
      return [['ok', 'warn', 'bad'].find((l) => c.classList.contains(l)), c.querySelector('.val').textContent, c.querySelector('.sub').textContent];
    };
    const now = new Date().toISOString();
    const daily = { schedule: 'daily', time: '03:30' };
    const tile = (href, ic, label, text, soon) => JSON.stringify([href, ic, label, text, !!soon]) + '\n';
    return {
      none: card({ last: null, config: null }),
      neverRun: card({ last: { started: '0001-01-01T00:00:00Z' }, config: daily }),
      running: card({ last: { started: now, running: true, failed: [] }, config: daily }),
      failed: card({ last: { started: now, finished: now, failed: ['a.de: voll'] }, config: daily }),
      leftOut: card({ last: { started: now, finished: now, failed: [], left_out: ['a.de: 1 Eintrag nicht gesichert: alt'] }, config: daily }),
      done: card({ last: { started: now, finished: now, failed: [] }, config: { schedule: 'weekly', weekday: 1, time: '02:00' } }),
      manual: card({ last: { started: now, finished: now, failed: [] }, config: { schedule: 'off', time: '03:30' } }),
      tiles: Panel.toolTiles(tile).trim().split('\n').map((l) => JSON.parse(l)),
      info: Panel.toolTilesInfo(tile).trim().split('\n').map((l) => JSON.parse(l)),
    };
  });
  assert.deepEqual(out.none, ['warn', 'Noch keine Sicherung aller Websites', 'Automatik aus']);
  assert.deepEqual(out.neverRun, ['warn', 'Noch keine Sicherung aller Websites', 'Automatisch täglich um 03:30']);
  assert.deepEqual(out.running, ['ok', 'Läuft gerade', 'gestartet gerade eben']);
  assert.deepEqual(out.failed, ['bad', '1 fehlgeschlagen', 'a.de: voll']);
  assert.deepEqual(out.leftOut, ['warn', 'Gesichert, 1 Domain unvollständig', 'a.de: 1 Eintrag nicht gesichert: alt']);
  assert.deepEqual(out.done, ['ok', 'Alle gesichert gerade eben', 'Automatisch montags um 02:00']);
  assert.deepEqual(out.manual, ['warn', 'Alle gesichert gerade eben', 'Automatik aus']);
  assert.deepEqual(out.tiles.map((t) => [t[0], t[2], t[3], t[4]]), [
    ['#/php', 'PHP', 'Versionen, php.ini', false],
    ['#/dbserver', 'Datenbankserver', 'MariaDB', false],
    ['#/mail', 'E-Mail', 'Postfächer, Webmail, Spam', false],
    ['#/ssl', 'SSL/TLS', 'Alle Zertifikate', false],
    ['#/redirects', 'Weiterleitungen', 'HTTPS, www, Seiten', false],
    ['#/backups', 'Backups', 'Sichern, wiederherstellen', false],
    ['#/sftpsessions', 'FTP-Sitzungen', 'Wer ist verbunden', false],
    ['', 'Fail2ban & 2FA', 'Angriffe sperren', true],
  ]);
  assert.deepEqual(out.info.map((t) => [t[0], t[2], t[3]]), [['#/logs', 'Logs', 'Zugriffe und Fehler']]);
  problems.assertNone();
  await context.close();
});
