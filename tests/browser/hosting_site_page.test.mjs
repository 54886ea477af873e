// The page of one site: head, tiles and sections kept in the address, the
// settings and redirect forms against the real routes, and the SFTP switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPanel, launchBrowser, openContext, login, screenshotPath } from './harness.mjs';
import { createSite, site, go, toastWith, served } from './hosting_helpers.mjs';

let panel;
let browser;

before(async () => {
  panel = await startPanel();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const TILES = ['Hosting & PHP', 'Dateimanager', 'FTP / SFTP', 'Datenbanken', 'E-Mail', 'Cronjobs', 'Backups', 'SSL/TLS',
  'Weiterleitungen', 'Statistik', 'Logs', 'nginx', 'DNS', 'Infos'];

function visibleSections(page) {
  return page.locator('[data-secs] > [data-sec]').evaluateAll((els) => els.filter((e) => !e.hidden).map((e) => e.dataset.sec));
}

function hash(page) {
  return page.evaluate(() => location.hash);
}

test('the site page shows head, overview and tiles; sections open from the tiles and from the address', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'seite.example.org', true);
  const det = await site(context, panel, 'seite.example.org');
  await go(page, '#/domain/seite.example.org/redir');
  await page.locator('main h1', { hasText: 'seite.example.org' }).waitFor();
  assert.equal(await page.locator('main > a.back').innerText(), '← Alle Domains');
  assert.equal((await page.locator('.head .sline').textContent()).replace(/\s+/g, ' ').trim(), `ohne SSL PHP 8.2 · ${det.domain.sys_user}`);
  assert.equal(await page.locator('.head a', { hasText: 'Website öffnen' }).getAttribute('href'), 'http://seite.example.org');
  assert.equal(await page.locator('.head button', { hasText: 'SSL aktivieren' }).count(), 1);
  assert.deepEqual(await page.locator('.ktile .kl').allInnerTexts(), TILES);
  assert.deepEqual(await visibleSections(page), ['redir'], 'the section named in the address is open');
  assert.equal(await page.locator('.ktile[data-key=redir]').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => localStorage.getItem('last-domain')), 'seite.example.org');

  // Without a certificate the SSL tile reads "aus" and, once the overview is in, carries a warning dot.
  const sslTile = page.locator('.ktile', { hasText: 'SSL/TLS' });
  await sslTile.locator('.dot.warn').waitFor();
  assert.equal(await sslTile.locator('.kvl').innerText(), 'aus · Zertifikat holen');
  assert.equal(await page.locator('.ktile', { hasText: 'Hosting & PHP' }).locator('.kvl').innerText(), 'PHP 8.2 · Version, php.ini');
  assert.equal(await page.locator('.ktile', { hasText: 'Dateimanager' }).getAttribute('href'), '#/files/seite.example.org/public');
  assert.equal(await page.locator('.ktile', { hasText: 'Datenbanken' }).getAttribute('href'), '#/databases/seite.example.org');
  assert.equal(await page.locator('.ktile', { hasText: 'FTP / SFTP' }).locator('.kvl').innerText(), 'aus · Zugang für FileZilla & Co.');

  await page.click('.ktile[data-key=redir]');
  assert.deepEqual(await visibleSections(page), [], 'pressing the open tile closes it');
  assert.equal(await hash(page), '#/domain/seite.example.org');

  await page.click('.ktile[data-key=nginx]');
  assert.deepEqual(await visibleSections(page), ['settings'], 'nginx opens the settings form');
  assert.equal(await hash(page), '#/domain/seite.example.org/nginx');
  await page.click('.ktile[data-key=info]');
  assert.deepEqual(await visibleSections(page), ['info']);
  const info = await page.locator('[data-sec=info] .kv').evaluateAll((kv) => kv.map((k) => [k.children[0].textContent, k.children[1].textContent]));
  assert.deepEqual(info.slice(0, 4), [
    ['Website-Dateien', det.paths.public],
    ['Logs', det.paths.logs],
    ['Systembenutzer', det.domain.sys_user],
    ['Datenbanken', '–'],
  ]);

  await page.reload();
  await page.locator('main h1', { hasText: 'seite.example.org' }).waitFor();
  assert.deepEqual(await visibleSections(page), ['info'], 'a reload reopens the section kept in the address');

  await page.click('.ktile[data-key=dns]');
  const dnsSec = page.locator('[data-sec=dns]');
  await dnsSec.locator('.dnsbox').waitFor();
  assert.equal(await dnsSec.locator('.dnsl').count(), 2, 'the site serves www, so both names are shown');

  await page.click('.ktile[data-key=dns]');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForTimeout(500);
  await page.screenshot({ path: screenshotPath('site.png'), fullPage: true });
  problems.assertNone();
  await context.close();
});

test('settings are saved through the form and stored', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'php.example.org', false);
  await go(page, '#/domain/php.example.org/php');
  const form = page.locator('[data-sec=settings]');
  await form.waitFor();
  const det = await site(context, panel, 'php.example.org');
  assert.deepEqual(await form.locator('[data-ini]').evaluateAll((els) => els.map((e) => e.dataset.ini)), det.php_fields.map((f) => f.key));
  const onoff = det.php_fields.find((f) => f.kind === 'onoff');
  assert.deepEqual(await form.locator(`select[data-ini="${onoff.key}"] option`).allInnerTexts(), [`Standard (${onoff.default})`, 'On', 'Off']);
  const sized = det.php_fields.find((f) => f.kind !== 'onoff');
  assert.equal(await form.locator(`input[data-ini="${sized.key}"]`).getAttribute('placeholder'), `Standard: ${sized.default}`);
  assert.deepEqual(await form.locator('[data-fn]').evaluateAll((els) => els.map((e) => [e.dataset.fn, e.checked])), det.exec_funcs.map((f) => [f.name, false]));

  if (!(await served(context, panel, 'POST', '/api/domains/probe.invalid/settings'))) {
    // Until the settings route is served, the page shows the server's refusal.
    problems.allow(405, /\/settings$/);
    await form.locator('button[type=submit]').click();
    await form.locator('[data-err]', { hasText: 'Fehler 405' }).waitFor();
    await toastWith(page, 'Nicht gespeichert – siehe Fehlermeldung').waitFor();
    problems.assertNone();
    await context.close();
    return;
  }
  const other = det.php_versions.find((v) => v !== '8.2');
  if (other) await form.locator('select[name=php]').selectOption(other);
  await form.locator(`input[data-ini="${sized.key}"]`).fill(' 512M ');
  await form.locator(`select[data-ini="${onoff.key}"]`).selectOption('On');
  await form.locator('input[name=docroot]').fill(' /public/ ');
  await form.locator('textarea[name=php_extra]').fill('max_file_uploads = 30');
  await form.locator('textarea[name=nginx_extra]').fill('client_max_body_size 64m;');
  for (const fn of ['exec', 'proc_open']) await form.locator(`[data-fn="${fn}"]`).check();
  await form.locator('button[type=submit]', { hasText: 'Speichern & anwenden' }).click();
  await toastWith(page, 'Gespeichert und angewendet').waitFor();

  const d = (await site(context, panel, 'php.example.org')).domain;
  assert.equal(d.php, other || '8.2');
  assert.deepEqual(d.php_settings, { [sized.key]: '512M', [onoff.key]: 'On' });
  assert.equal(d.docroot || '', '', 'public with slashes around it is the default');
  assert.equal(d.php_extra, 'max_file_uploads = 30');
  assert.equal(d.nginx_extra, 'client_max_body_size 64m;');
  assert.deepEqual(d.allow_funcs, ['exec', 'proc_open']);
  if (other) await page.locator('.head .sline', { hasText: `PHP ${other}` }).waitFor();
  await page.locator('.ktile', { hasText: 'nginx' }).locator('.kvl', { hasText: 'eigene Regeln · Direktiven' }).waitFor();

  // A refused save shows the server's text under the form. The toast sits
  // over the form's button at the bottom right, so it is closed first.
  await toastWith(page, 'Gespeichert und angewendet').locator('.tx').click();
  problems.allow(400, /\/settings$/);
  await form.locator('input[name=docroot]').fill('../oben');
  const answer = page.waitForResponse((r) => r.url().endsWith('/settings'));
  await form.locator('button[type=submit]').click();
  const refused = await (await answer).json();
  await toastWith(page, 'Nicht gespeichert – siehe Fehlermeldung').waitFor();
  assert.equal(await form.locator('[data-err]').innerText(), refused.error);
  assert.equal(await form.locator('button[type=submit]').isEnabled(), true);
  problems.assertNone();
  await context.close();
});

test('redirects are saved through the form; a forward without target sends nothing', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'umzug.example.org', true);
  await go(page, '#/domain/umzug.example.org/redir');
  const sec = page.locator('[data-sec=redir]');
  await sec.locator('h2', { hasText: 'Weiterleitungen' }).waitFor();
  assert.equal(await sec.locator('input[name=https]').isDisabled(), true, 'HTTPS needs a certificate');
  assert.equal(await sec.locator('input[name=hsts]').isDisabled(), true);
  await sec.locator('text=Erst verfügbar, wenn SSL aktiv ist.').waitFor();
  assert.deepEqual(await sec.locator('select[name=canonical] option').allInnerTexts(), [
    'Keine – umzug.example.org und www.umzug.example.org zeigen beide die Website',
    'umzug.example.org → www.umzug.example.org',
    'www.umzug.example.org → umzug.example.org',
  ]);
  await sec.locator('[data-rnone]', { hasText: 'Keine Seiten-Weiterleitungen.' }).waitFor();

  if (!(await served(context, panel, 'POST', '/api/domains/probe.invalid/redirects'))) {
    problems.allow(405, /\/redirects$/);
    await sec.locator('button[type=submit]').click();
    await sec.locator('[data-err]', { hasText: 'Fehler 405' }).waitFor();
    problems.assertNone();
    await context.close();
    return;
  }
  await sec.locator('select[name=canonical]').selectOption('nonwww');
  await sec.locator('button', { hasText: '+ Weiterleitung' }).click();
  assert.equal(await page.evaluate(() => document.activeElement.hasAttribute('data-from')), true, 'the new row has the focus');
  const rows = sec.locator('[data-rrow]');
  await rows.nth(0).locator('[data-from]').fill(' /alt ');
  await rows.nth(0).locator('[data-to]').fill('/neu');
  await rows.nth(0).locator('[data-code]').selectOption('302');
  await rows.nth(0).locator('[data-subp]').check();
  await sec.locator('button', { hasText: '+ Weiterleitung' }).click();
  await sec.locator('button', { hasText: '+ Weiterleitung' }).click();
  await rows.nth(2).locator('[data-rdel]').click();
  assert.equal(await rows.count(), 2);
  await sec.locator('button[type=submit]', { hasText: 'Weiterleitungen speichern' }).click();
  await toastWith(page, 'Gespeichert und angewendet').waitFor();
  let d = (await site(context, panel, 'umzug.example.org')).domain;
  assert.equal(d.canonical, 'nonwww');
  assert.deepEqual(d.redirects, [{ from: '/alt', to: '/neu', code: 302, sub: true }], 'the empty row is dropped');
  await page.waitForFunction(() => document.querySelectorAll('[data-sec=redir] [data-rrow]').length === 1);

  let posts = 0;
  page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/redirects') && posts++);
  await sec.locator('input[name=fwd]').check();
  assert.equal(await sec.locator('[data-pages]').isVisible(), false, 'a forward hides the page list');
  assert.equal(await sec.locator('input[name=fkeep]').isChecked(), true);
  await sec.locator('button[type=submit]').click();
  await sec.locator('[data-err]', { hasText: 'Bitte ein Ziel für die Weiterleitung angeben.' }).waitFor();
  assert.equal(posts, 0);
  await sec.locator('input[name=furl]').fill(' https://neu.example.net ');
  await sec.locator('button[type=submit]').click();
  await toastWith(page, 'Gespeichert und angewendet').last().waitFor();
  d = (await site(context, panel, 'umzug.example.org')).domain;
  assert.deepEqual(d.forward, { url: 'https://neu.example.net', code: 301, keep_path: true });
  problems.assertNone();
  await context.close();
});

test('switching SFTP on shows the one-time password, or the refusal of the agent', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'sftp.example.org', false);
  problems.allow(400, /\/sftp$/);
  await go(page, '#/domain/sftp.example.org/sftp');
  const sec = page.locator('[data-sec=sftp]');
  await sec.locator('#sfst .b', { hasText: 'aus' }).waitFor();
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/domains/sftp.example.org/sftp'));
  await sec.locator('button', { hasText: 'SFTP aktivieren' }).click();
  const res = await answer;
  const body = await res.json();
  const d = (await site(context, panel, 'sftp.example.org')).domain;
  if (res.status() === 200) {
    const dlg = page.locator('dialog#modal[open]');
    await dlg.locator('h2', { hasText: 'SFTP-Zugang' }).waitFor();
    const pw = await dlg.locator('[data-pw]').innerText();
    assert.equal(pw, body.password);
    assert.equal(pw.length, 20, 'a generated password');
    assert.equal(d.sftp, true);
    await sec.locator('#sfst .b', { hasText: 'aktiv' }).waitFor();
  } else {
    // The agent side of SFTP may not be there: the page shows its text and stores nothing.
    await toastWith(page, body.error).waitFor();
    assert.ok(body.error, 'the refusal carries a text');
    assert.equal(!!d.sftp, false);
    await sec.locator('#sfst .b', { hasText: 'aus' }).waitFor();
    assert.equal(await sec.locator('button', { hasText: 'SFTP aktivieren' }).isEnabled(), true);
  }
  problems.assertNone();
  await context.close();
});
