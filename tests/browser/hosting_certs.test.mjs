// Certificates: the request dialog with its job, the certificate page with
// its columns and buttons, the renewal, and the DNS-provider card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, screenshotPath, eventually, SERVER_IP, motionless } from './harness.mjs';
import { call, createSite, site, go, actionToast, jobDialogEnd, issueCert } from './hosting_helpers.mjs';

let panel;
let browser;

// zert.example.org points here, its www name has no record.
usePanel((p, b) => {
  panel = p;
  browser = b;
}, {}, [`zert.example.org,${SERVER_IP}`]);

function rowOf(page, name) {
  return page.locator('[data-certs] tbody tr', { has: page.locator(`td:first-child a[href="#/domain/${name}"]`) });
}

test('a certificate is requested from the site list and its job dialog runs to the end', async (t) => {
  const { context, page, problems } = await openContext(browser, panel);
  await page.clock.install();
  await login(page, panel);
  await createSite(context, panel, 'zert.example.org', true);
  await go(page, '#/domains');
  const row = page.locator('[data-sites] tbody tr', { hasText: 'zert.example.org' });
  await row.locator('button', { hasText: 'SSL aktivieren' }).click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'SSL für zert.example.org' }).waitFor();
  await dlg.locator('[data-dns] .dnsbox').waitFor();
  assert.deepEqual(await dlg.locator('[data-dns] .dnsl').allInnerTexts().then((l) => l.map((t) => t.replace(/\s+/g, ' ').replace(/^(.) /, '$1'))),
    ['✓zert.example.org zeigt auf diesen Server', '!www.zert.example.org: kein DNS-Eintrag vorhanden'],
    'the site serves www, so www is checked too');
  assert.equal(await dlg.locator('[data-force]').isVisible(), true, '"Trotzdem versuchen", since www is not right');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'email');

  await dlg.locator('input[name=email]').fill('admin@example.org');
  problems.allow(405, /\/ssl$/);
  problems.allow(400, /\/ssl$/);
  const answer = page.waitForResponse((res) => res.url().endsWith('/api/domains/zert.example.org/ssl'));
  await dlg.locator('button[type=submit]', { hasText: 'Zertifikat anfordern' }).click();
  const res = await answer;
  if (res.status() !== 202) {
    // Route or agent action not there yet: the dialog keeps the refusal.
    const why = (await res.text()) || String(res.status());
    await dlg.locator('[data-err]').filter({ hasText: /\S/ }).waitFor();
    assert.equal(await dlg.locator('button[type=submit]').isEnabled(), true);
    problems.assertNone();
    await context.close();
    t.skip(`no certificate job: ${why}`);
    return;
  }
  assert.equal(await jobDialogEnd(page, 'SSL für zert.example.org'), 'erfolgreich');
  await page.locator('dialog#modal [data-close]', { hasText: 'Schließen' }).click();
  // The list is drawn again 3.5 s after the job's end, by when the panel's
  // own watch of the job has recorded the certificate: once it has, the
  // page's clock is moved on to the redraw.
  assert.ok(await eventually(async () => (await site(context, panel, 'zert.example.org')).domain.ssl, 10000), 'the certificate is recorded');
  await page.clock.runFor(3500);
  await row.locator('.b.ok', { hasText: 'aktiv' }).waitFor();
  const d = (await site(context, panel, 'zert.example.org')).domain;
  assert.equal(d.ssl, true);
  problems.assertNone();
  await context.close();
});

test('the certificate page lists every site with its state and the buttons it allows', async (t) => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'haupt.example.org', true);
  await createSite(context, panel, 'shop.haupt.example.org', false);
  await createSite(context, panel, 'andere.example.net', false);
  const why = await issueCert(context, panel, 'haupt.example.org');
  if (why) {
    await context.close();
    t.skip(why);
    return;
  }

  await go(page, '#/ssl');
  await page.locator('main h1', { hasText: 'SSL/TLS-Zertifikate' }).waitFor();
  assert.equal(await page.locator('main .head .hs').innerText(), "Kostenlose Zertifikate von Let's Encrypt – werden automatisch verlängert");
  assert.equal(await page.locator('nav.side a.on').getAttribute('data-view'), 'tools', 'a settings page');
  await rowOf(page, 'haupt.example.org').waitFor();
  const list = (await call(context, panel, 'GET', '/api/ssl')).json.domains;
  const main = list.find((d) => d.name === 'haupt.example.org');
  const mine = ['andere.example.net', 'haupt.example.org', 'shop.haupt.example.org'];
  const shown = await page.locator('[data-certs] tbody td:first-child a').allInnerTexts();
  assert.deepEqual(shown.filter((n) => mine.includes(n)), mine);

  const cells = async (name) => (await rowOf(page, name).locator('td').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
  const haupt = await cells('haupt.example.org');
  const verdict = main.error ? main.error : main.days < 0 ? 'abgelaufen' : main.days < 14 ? 'läuft bald ab' : 'gültig';
  assert.equal(haupt[1], `${verdict} Let's Encrypt`);
  assert.match(haupt[2], new RegExp(`^\\d\\d\\.\\d\\d\\.\\d{4} noch ${main.days} Tage$`));
  assert.equal(haupt[3], `${main.https_redirect ? 'an' : 'aus'}${main.hsts ? ' HSTS' : ''}`);
  assert.equal(haupt[4], 'Jetzt erneuern Wildcard');
  const shop = await cells('shop.haupt.example.org');
  assert.deepEqual(shop.slice(1), ['kein Zertifikat', '–', '–', 'SSL aktivieren'], 'a subdomain offers no wildcard of its own');
  assert.equal(await rowOf(page, 'shop.haupt.example.org').locator('.tag', { hasText: 'Subdomain' }).count(), 1);
  assert.equal((await cells('andere.example.net'))[4], 'SSL aktivieren Wildcard');

  await motionless(page);
  await page.screenshot({ path: screenshotPath('certs.png'), fullPage: true });

  // Renewal: confirmation, then the job dialog.
  await rowOf(page, 'haupt.example.org').locator('button', { hasText: 'Jetzt erneuern' }).click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'Zertifikat jetzt erneuern?' }).waitFor();
  assert.match(await dlg.locator('.mb').innerText(), /30 Tage vor Ablauf[\s\S]*höchstens 5 neue Zertifikate/);
  // A renewal replaces the certificate and counts against the weekly limit:
  // Enter on the opened dialog does not renew.
  let renewals = 0;
  page.on('request', (r) => r.url().endsWith('/ssl/renew') && renewals++);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Abbrechen');
  await page.keyboard.press('Enter');
  await page.locator('dialog#modal').waitFor({ state: 'hidden' });
  assert.equal(renewals, 0);
  await rowOf(page, 'haupt.example.org').locator('button', { hasText: 'Jetzt erneuern' }).click();
  await dlg.locator('h2', { hasText: 'Zertifikat jetzt erneuern?' }).waitFor();
  await dlg.locator('button', { hasText: 'Jetzt erneuern' }).click();
  assert.equal(await jobDialogEnd(page, 'SSL-Zertifikat erneuern: haupt.example.org'), 'erfolgreich');
  problems.assertNone();
  await context.close();
});

test('wildcard buttons follow the parent rule', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const out = await page.evaluate(() => {
    const items = [
      { name: 'example.org', ssl: true, wildcard: true },
      { name: 'eigen.example.org', ssl: true },
      { name: 'nutzt.example.org', ssl: true, cert_name: 'example.org' },
      { name: 'neu.example.org', ssl: false },
      { name: 'a.b.example.org', ssl: false },
      { name: 'ohne.example.net', ssl: true, wildcard: false },
      { name: 'x.ohne.example.net', ssl: false },
    ];
    const byName = {};
    items.forEach((d) => (byName[d.name] = d));
    const names = items.map((d) => d.name);
    const box = document.createElement('div');
    const res = {};
    for (const d of items) {
      box.innerHTML = certButtons(d, byName, names);
      res[d.name] = [...box.querySelectorAll('button')].map((b) => b.textContent);
    }
    return res;
  });
  assert.deepEqual(out, {
    'example.org': ['Jetzt erneuern'],
    'eigen.example.org': ['Jetzt erneuern', 'Wildcard nutzen'],
    'nutzt.example.org': [],
    'neu.example.org': ['Wildcard von example.org nutzen'],
    'a.b.example.org': ['SSL aktivieren'],
    'ohne.example.net': ['Jetzt erneuern', 'Wildcard'],
    'x.ohne.example.net': ['SSL aktivieren'],
  });
  problems.assertNone();
  await context.close();
});

test('the DNS-provider card sets up and removes keys through /api/dnsapi', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  // The provider routes are stood in for here, so that the card's handling
  // of their answers (zones found, a removal) is seen apart from the agent.
  const sent = [];
  let set = { ionos: 'abcd…wxyz' };
  await page.route('**/api/dnsapi', async (route) => {
    const req = route.request();
    if (req.method() === 'POST') {
      const body = req.postDataJSON();
      sent.push(body);
      if (body.key) set = { ...set, [body.provider]: body.key.slice(0, 4) + '…' + body.key.slice(-4) };
      else delete set[body.provider];
      return route.fulfill({ json: { ok: true, zones: body.key ? ['example.org', 'example.net'] : null } });
    }
    return route.fulfill({ json: { names: { ionos: 'IONOS', cloudflare: 'Cloudflare' }, set, domains: {} } });
  });
  await go(page, '#/ssl');
  const card = page.locator('[data-prov] .card');
  await card.locator('h2', { hasText: 'DNS-Anbieter für Wildcard-Zertifikate' }).waitFor();
  const rows = async () => (await card.locator('.prow').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
  assert.deepEqual(await rows(), ['IONOS eingerichtet abcd…wxyz Schlüssel ändern Entfernen', 'Cloudflare nicht eingerichtet Einrichten']);

  await card.locator('.prow', { hasText: 'Cloudflare' }).locator('button', { hasText: 'Einrichten' }).click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'Cloudflare einrichten' }).waitFor();
  await dlg.locator('input[name=key]').fill('  cf-0123456789abcdef  ');
  await actionToast(page, 'Cloudflare eingerichtet – 2 Zone(n) gefunden', () => dlg.locator('button[type=submit]').click());
  assert.deepEqual(sent, [{ provider: 'cloudflare', key: 'cf-0123456789abcdef' }]);
  await card.locator('.prow', { hasText: 'Cloudflare' }).locator('text=cf-0…cdef').waitFor();

  await card.locator('.prow', { hasText: 'IONOS' }).locator('button.danger', { hasText: 'Entfernen' }).click();
  await dlg.locator('h2', { hasText: 'API-Schlüssel entfernen?' }).waitFor();
  assert.equal(await dlg.locator('.mb').innerText(), 'Wildcard-Zertifikate über diesen Anbieter können dann nicht mehr verlängert werden.');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Abbrechen', 'removing starts on "Abbrechen"');
  await actionToast(page, 'Entfernt', () => dlg.locator('button.danger', { hasText: 'Entfernen' }).click());
  assert.deepEqual(sent[1], { provider: 'ionos', key: '' });
  await card.locator('.prow', { hasText: 'IONOS' }).locator('text=nicht eingerichtet').waitFor();
  problems.assertNone();
  await context.close();
});
