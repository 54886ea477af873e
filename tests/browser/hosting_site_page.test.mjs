// The page of one site: head, tiles and sections kept in the address, the
// settings and redirect forms against the real routes, and the SFTP switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, screenshotPath, eventually, SERVER_IP, motionless } from './harness.mjs';
import { call, createSite, site, go, toastWith, clearToasts, actionToast, served, jobDialogEnd, issueCert } from './hosting_helpers.mjs';

let panel;
let browser;

// seite.example.org and its www name point here.
usePanel((p, b) => {
  panel = p;
  browser = b;
}, {}, [`seite.example.org,${SERVER_IP}`, `www.seite.example.org,${SERVER_IP}`]);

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

  // Without a certificate the SSL tile reads "aus" and, once an overview is in, carries a warning dot.
  const sslTile = page.locator('.ktile', { hasText: 'SSL/TLS' });
  await page.locator('.ktile', { hasText: 'Datenbanken' }).locator('.kvl', { hasText: /^[^…]*$/ }).waitFor();
  const withOverview = await served(context, panel, 'GET', '/api/domains/probe.invalid/overview');
  assert.equal(await sslTile.locator('.dot.warn').count(), withOverview ? 1 : 0);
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
  assert.deepEqual(await dnsSec.locator('.dnsl').allInnerTexts().then((l) => l.map((t) => t.replace(/\s+/g, ' ').replace(/^(.) /, '$1'))),
    ['✓seite.example.org zeigt auf diesen Server', '✓www.seite.example.org zeigt auf diesen Server'],
    'the site serves www, so both names are shown');
  assert.equal(await dnsSec.locator('.dnsn').count(), 0, 'no hint when both names point here');

  await page.click('.ktile[data-key=dns]');
  await page.evaluate(() => window.scrollTo(0, 0));
  await motionless(page);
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
  await actionToast(page, 'Gespeichert und angewendet', () => form.locator('button[type=submit]', { hasText: 'Speichern & anwenden' }).click());

  const d = (await site(context, panel, 'php.example.org')).domain;
  assert.equal(d.php, other || '8.2');
  assert.deepEqual(d.php_settings, { [sized.key]: '512M', [onoff.key]: 'On' });
  assert.equal(d.docroot || '', '', 'public with slashes around it is the default');
  assert.equal(d.php_extra, 'max_file_uploads = 30');
  assert.equal(d.nginx_extra, 'client_max_body_size 64m;');
  assert.deepEqual(d.allow_funcs, ['exec', 'proc_open']);
  if (other) await page.locator('.head .sline', { hasText: `PHP ${other}` }).waitFor();
  await page.locator('.ktile', { hasText: 'nginx' }).locator('.kvl', { hasText: 'eigene Regeln · Direktiven' }).waitFor();

  // A refused save shows the server's text under the form and under its
  // field; a refused input is no failed operation and toasts nothing.
  await clearToasts(page);
  problems.allow(400, /\/settings$/);
  await form.locator('input[name=docroot]').fill('../oben');
  const answer = page.waitForResponse((r) => r.url().endsWith('/settings'));
  await form.locator('button[type=submit]').click();
  const refused = await (await answer).json();
  await form.locator('.ferr', { hasText: refused.error }).waitFor();
  assert.equal(await form.locator('[data-err]').innerText(), refused.error);
  assert.equal(await page.locator('#toasts .toast').count(), 0, 'no toast for a refused input');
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
  await actionToast(page, 'Gespeichert und angewendet', () => sec.locator('button[type=submit]', { hasText: 'Weiterleitungen speichern' }).click());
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
  await actionToast(page, 'Gespeichert und angewendet', () => sec.locator('button[type=submit]').click());
  d = (await site(context, panel, 'umzug.example.org')).domain;
  assert.deepEqual(d.forward, { url: 'https://neu.example.net', code: 301, keep_path: true });
  problems.assertNone();
  await context.close();
});

test('a refused save marks the field its text names, in the settings and in the redirect rows', async (t) => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'markiert.example.org', false);
  if (!(await served(context, panel, 'POST', '/api/domains/probe.invalid/redirects'))) {
    await context.close();
    t.skip('the redirects route is not served');
    return;
  }
  problems.allow(400, /\/(settings|redirects)$/);
  const marked = (form) => form.locator('[aria-invalid=true]').evaluateAll((els) => els.map((e) => e.name || e.dataset.ini || (e.closest('[data-rrow]') ? [...e.closest('tbody').children].indexOf(e.closest('[data-rrow]')) + ':' + (e.hasAttribute('data-from') ? 'von' : 'nach') : '?')));
  const refused = async (form, what) => {
    const answer = page.waitForResponse((r) => r.url().endsWith(what));
    await form.locator('button[type=submit]').click();
    const { error } = await (await answer).json();
    await form.locator('[data-err]', { hasText: error }).waitFor();
    return error;
  };

  await go(page, '#/domain/markiert.example.org/php');
  const settings = page.locator('[data-sec=settings]');
  await settings.locator('button[type=submit]').waitFor();
  // [field, bad value, the mark]
  for (const [field, value, mark] of [
    ['textarea[name=php_extra]', 'kaputt', 'php_extra'],
    ['textarea[name=nginx_extra]', 'location / {', 'nginx_extra'],
    ['input[data-ini="max_input_vars"]', 'viele', 'max_input_vars'],
  ]) {
    await settings.locator(field).fill(value);
    const error = await refused(settings, '/settings');
    assert.deepEqual(await marked(settings), [mark], error);
    await settings.locator(field).fill('');
  }

  await go(page, '#/domain/markiert.example.org/redir');
  const redir = page.locator('[data-sec=redir]');
  await redir.locator('button', { hasText: '+ Weiterleitung' }).waitFor();
  for (let i = 0; i < 3; i++) await redir.locator('button', { hasText: '+ Weiterleitung' }).click();
  const rows = redir.locator('[data-rrow]');
  const fillRows = async (list) => {
    for (let i = 0; i < list.length; i++) {
      await rows.nth(i).locator('[data-from]').fill(list[i][0]);
      await rows.nth(i).locator('[data-to]').fill(list[i][1]);
    }
  };
  // [rows, the mark]
  for (const [list, mark] of [
    [[['/a', '/b'], ['ohne-schraegstrich', '/c'], ['/d', '/e']], '1:von'],
    [[['/a', '/b'], ['/c', 'kein ziel'], ['/d', '/e']], '1:nach'],
    [[['/a', '/b'], ['/c', '/d'], ['/a', '/e']], '2:von'],
  ]) {
    await fillRows(list);
    const error = await refused(redir, '/redirects');
    assert.deepEqual(await marked(redir), [mark], error);
  }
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

function tileLines(page) {
  return page.locator('.ktile').evaluateAll((ts) => ts.map((t) => [t.querySelector('.kl').textContent, t.querySelector('.kvl').textContent, !!t.querySelector('.dot')]));
}

test('an overview answer without its members invents no figures and says the overview is not there', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'leer.example.org', false);
  // A server without the route answers its GET with the front end's own
  // page; that answer is given here so the handling of a reply without its
  // members stays covered.
  const indexPage = (await call(context, panel, 'GET', '/')).text;
  for (const [probe, glob] of [['/api/domains/probe.invalid/overview', '**/api/domains/*/overview']]) {
    if (await served(context, panel, 'GET', probe)) {
      await page.route(glob, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: indexPage }));
    }
  }
  await go(page, '#/domain/leer.example.org/cron');
  const shot = page.locator('[data-shot]');
  await shot.locator('.shotph .note.bad', { hasText: 'Übersicht nicht verfügbar' }).waitFor();
  assert.equal(await shot.locator('button').count(), 0, 'no offer to set up a preview');
  assert.deepEqual(await page.locator('[data-fig]').allInnerTexts(), ['–', '–', '–', '–']);
  assert.deepEqual(await tileLines(page), [
    ['Hosting & PHP', 'PHP 8.2 · Version, php.ini', false],
    ['Dateimanager', '– · – Dateien', false],
    ['FTP / SFTP', 'aus · Zugang für FileZilla & Co.', false],
    ['Datenbanken', '– · MariaDB', false],
    ['E-Mail', '– · Postfächer', false],
    ['Cronjobs', '– · aktive Aufgaben', false],
    ['Backups', '– · – vorhanden', false],
    ['SSL/TLS', 'aus · Zertifikat holen', false],
    ['Weiterleitungen', 'keine · HTTPS, www, Seiten', false],
    ['Statistik', '– Besucher · heute', false],
    ['Logs', 'ansehen · Zugriffe, Fehler', false],
    ['nginx', 'Standard · Direktiven', false],
    ['DNS', 'prüfen · zeigt hierher?', false],
    ['Infos', 'Details · Pfade, Benutzer', false],
  ]);

  const cron = page.locator('[data-sec=cron]');
  await cron.locator('#clist .empty', { hasText: 'Noch keine Cronjobs.' }).waitFor();
  assert.equal(await cron.locator('#cadd').isDisabled(), false);
  assert.equal(await page.locator('.ktile[data-key=cron]').getAttribute('aria-pressed'), 'true', 'the rest of the page works as before');
  await page.click('.ktile[data-key=info]');
  assert.deepEqual(await visibleSections(page), ['info']);
  problems.assertNone();
  await context.close();
});

test('saving www for a site with its own certificate runs the extension job and draws the page again at its end', async (t) => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'breit.example.org', false);
  const why = await issueCert(context, panel, 'breit.example.org');
  if (why) {
    await context.close();
    t.skip(why);
    return;
  }
  await go(page, '#/domain/breit.example.org/php');
  const form = page.locator('[data-sec=settings]');
  await form.locator('.hint', { hasText: 'Das SSL-Zertifikat wird beim Speichern automatisch um www erweitert.' }).waitFor();
  await form.locator('input[name=www]').check();
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/domains/breit.example.org/settings'));
  const redrawn = page.waitForRequest((r) => r.method() === 'GET' && new URL(r.url()).pathname === '/api/domains/breit.example.org');
  await actionToast(page, 'Gespeichert – Zertifikat wird um www erweitert', () => form.locator('button[type=submit]', { hasText: 'Speichern & anwenden' }).click());
  const body = await (await answer).json();
  assert.equal(typeof body.ssl_job, 'string', `a widening job was started: ${JSON.stringify(body)}`);
  assert.equal(body.domain.www, false, 'www waits for the widened certificate');
  assert.equal(await toastWith(page, 'Gespeichert und angewendet').count(), 0);
  assert.equal(await jobDialogEnd(page, 'SSL-Zertifikat erweitern'), 'erfolgreich');
  // Saving drew nothing; the one load of the site is the redraw at the job's end.
  await redrawn;
  // The server records www when its own watch of the job sees the end.
  const www = await eventually(async () => (await site(context, panel, 'breit.example.org')).domain.www);
  assert.equal(www, true, 'www goes live with the widened certificate');
  problems.assertNone();
  await context.close();
});

test('a new picture changes the image address through its time', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await page.clock.install();
  await login(page, panel);
  await createSite(context, panel, 'bild.example.org', true);
  const jpeg = await page.screenshot({ type: 'jpeg', clip: { x: 0, y: 0, width: 16, height: 10 } });
  const now = await page.evaluate(() => Date.now());
  const first = new Date(now - 2 * 3600 * 1000).toISOString();
  const second = new Date(now + 13 * 1000).toISOString();
  // The overview's documented answer; the real one needs the agent's
  // renderer and statistics. Answers: a picture, the same one being
  // renewed, then the new one.
  const base = {
    name: 'bild.example.org',
    stats: { days: [{ date: '2025-01-01', visitors: 1234, pageviews: 56789, bytes: 3 * 1024 * 1024, s5: 2 }] },
    usage: { total: 5 * 1024 * 1024, files: 12345 },
    databases: 2,
    crons: 3,
    mail: { on: true, boxes: 1 },
    backups: { count: 4, auto: true, last: first },
    wildcard: false,
    cert_name: '',
  };
  const answers = [
    { ...base, shot: { available: true, at: first, busy: false } },
    { ...base, shot: { available: true, at: first, busy: true } },
    { ...base, shot: { available: true, at: second, busy: false } },
  ];
  let loads = 0;
  await page.route('**/api/domains/bild.example.org/overview', (route) => route.fulfill({ json: answers[Math.min(loads++, answers.length - 1)] }));
  const shots = [];
  await page.route('**/api/domains/bild.example.org/shot.jpg*', (route) => {
    shots.push(new URL(route.request().url()).searchParams.get('t'));
    return route.fulfill({ status: 200, contentType: 'image/jpeg', body: jpeg });
  });
  let taken = 0;
  await page.route('**/api/domains/bild.example.org/shot', (route) => {
    taken++;
    return route.fulfill({ status: 202, json: { ok: true } });
  });

  await go(page, '#/domain/bild.example.org');
  const card = page.locator('[data-shot]');
  const img = card.locator('.shotimg img');
  await img.waitFor();
  const link = card.locator('a.shotimg');
  assert.deepEqual([await link.getAttribute('href'), await link.getAttribute('target')], ['http://bild.example.org', '_blank']);
  assert.deepEqual([await img.getAttribute('width'), await img.getAttribute('height'), await img.getAttribute('alt')],
    ['640', '400', 'Vorschau der Startseite von bild.example.org']);
  const src = new URL(await img.getAttribute('src'), panel.url);
  assert.equal(src.pathname, '/api/domains/bild.example.org/shot.jpg');
  assert.equal(src.searchParams.get('t'), first);
  assert.equal(await card.locator('.shotbar span').first().innerText(), 'Aufgenommen vor 2 Std.');
  assert.deepEqual(await page.locator('[data-fig]').allInnerTexts(), ['1.234', '56.789', '3 MB', '2']);
  assert.deepEqual((await tileLines(page)).filter(([l]) => ['Dateimanager', 'Datenbanken', 'E-Mail', 'Cronjobs', 'Backups', 'Statistik'].includes(l)), [
    ['Dateimanager', '5 MB · 12.345 Dateien', false],
    ['Datenbanken', '2 · MariaDB', false],
    ['E-Mail', '1 Postfach · Postfächer', false],
    ['Cronjobs', '3 · aktive Aufgaben', false],
    ['Backups', 'Vor 2 Std. · 4 vorhanden', true],
    ['Statistik', '1.234 Besucher · heute', false],
  ]);
  const sslTile = page.locator('.ktile', { hasText: 'SSL/TLS' });
  assert.equal(await sslTile.locator('.kvl').innerText(), 'aus · Zertifikat holen');
  assert.equal(await sslTile.locator('.dot.warn').count(), 1, 'no certificate: a warning once the overview is in');

  const again = card.locator('button.linkbtn', { hasText: 'Neu aufnehmen' });
  const posted = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/domains/bild.example.org/shot'));
  await again.click();
  await card.locator('button', { hasText: 'wird aktualisiert …' }).waitFor();
  await posted;
  assert.equal(taken, 1);
  // The page sets its timers once the answers are in; the clock is moved on
  // in steps so that a timer set a moment later still comes due.
  const advance = async (done) => {
    for (let i = 0; i < 60 && !(await done()); i++) {
      await page.clock.runFor(500);
      await page.waitForTimeout(20);
    }
  };
  await advance(() => loads >= 2);
  await card.locator('.shotbar span.muted', { hasText: 'wird aktualisiert …' }).waitFor();
  assert.equal(loads, 2, 'the overview is asked again after the picture was ordered');
  // While the picture is being taken the overview is asked again.
  const fresh = () => page.evaluate((t) => {
    const i = document.querySelector('[data-shot] .shotimg img');
    return !!i && new URL(i.src).searchParams.get('t') === t && i.complete && i.naturalWidth > 0;
  }, second);
  await advance(fresh);
  assert.equal(await fresh(), true, 'the new picture is shown');
  assert.deepEqual([...new Set(shots)], [first, second], 'the browser fetched the new picture instead of keeping the old one');
  assert.equal(await card.locator('.shotbar span').first().innerText(), 'Aufgenommen gerade eben');
  problems.assertNone();
  await context.close();
});

test('the real overview takes the missing picture and the page shows it with the figures', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'echt.example.org', false);
  await go(page, '#/domain/echt.example.org');
  const card = page.locator('[data-shot]');
  // The first answer starts the picture; the page asks again while it is taken.
  await card.locator('.shotph', { hasText: 'Vorschau wird erstellt …' }).waitFor();
  const img = card.locator('.shotimg img');
  await img.waitFor({ timeout: 20000 });
  await page.waitForFunction(() => {
    const i = document.querySelector('[data-shot] .shotimg img');
    return i && i.complete && i.naturalWidth === 640 && i.naturalHeight === 400;
  }, null, { timeout: 10000 });
  const src = new URL(await img.getAttribute('src'), panel.url);
  assert.equal(src.pathname, '/api/domains/echt.example.org/shot.jpg');
  assert.match(src.searchParams.get('t'), /^\d{4}-\d\d-\d\dT/);
  assert.equal(await card.locator('.shotbar span').first().innerText(), 'Aufgenommen gerade eben');
  assert.equal(await card.locator('button.linkbtn', { hasText: 'Neu aufnehmen' }).count(), 1);
  assert.deepEqual(await page.locator('[data-fig]').allInnerTexts(), ['0', '0', '0 B', '0']);
  const lines = Object.fromEntries((await tileLines(page)).map(([l, v, dot]) => [l, [v, dot]]));
  assert.deepEqual(lines['Datenbanken'], ['0 · MariaDB', false]);
  assert.deepEqual(lines['Cronjobs'], ['0 · aktive Aufgaben', false]);
  assert.deepEqual(lines['E-Mail'], ['aus · Postfächer', false]);
  assert.deepEqual(lines['Backups'], ['keine · 0 vorhanden', true]);
  assert.deepEqual(lines['Statistik'], ['0 Besucher · heute', false]);
  problems.assertNone();
  await context.close();
});
