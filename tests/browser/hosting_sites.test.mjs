// The hosting edition's site list: the creation dialog with its DNS check
// and subdomain note, the list's columns and order, and deleting a site.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, screenshotPath, eventually, SERVER_IP, motionless } from './harness.mjs';
import { call, createSite, go, toastWith, actionToast } from './hosting_helpers.mjs';

let panel;
let browser;

// beispiel.de points here, its www name to another server.
const ELSEWHERE = '198.51.100.20';
usePanel((p, b) => {
  panel = p;
  browser = b;
}, {}, [`beispiel.de,${SERVER_IP}`, `www.beispiel.de,${ELSEWHERE}`]);

test('a site is created from the dialog, with the DNS check while typing, and appears in the list', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const dnsRequests = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/dns/check') dnsRequests.push(u.searchParams.get('domain'));
  });
  await go(page, '#/domains');
  await page.locator('main h1', { hasText: 'Websites & Domains' }).waitFor();
  await page.locator('[data-sites] .empty', { hasText: 'Noch keine Domains. Lege oben deine erste Website an.' }).waitFor();

  const versions = (await call(context, panel, 'GET', '/api/php')).json;
  await page.click('button:has-text("+ Domain hinzufügen")');
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'Domain hinzufügen' }).waitFor();
  assert.deepEqual(await dlg.locator('select[name=php] option').evaluateAll((os) => os.map((o) => o.value)), versions);
  assert.equal(await dlg.locator('select[name=php]').inputValue(), versions[versions.length - 1], 'the newest version is preselected');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'domain', 'the name field has the focus');

  const input = dlg.locator('input[name=domain]');
  const www = dlg.locator('input[name=www]');
  await input.pressSequentially('shop.beispiel.de', { delay: 15 });
  assert.equal(await www.isChecked(), false, 'three parts clear the www box');
  assert.equal(await dlg.locator('[data-wwwl]').innerText(), 'auch www.shop.beispiel.de bedienen');
  assert.equal(await dlg.locator('[data-sub]').isVisible(), false, 'no stored site is a parent yet');
  await input.fill('');
  // Only the full name below fits the host-name pattern, however slowly the keys arrive.
  dnsRequests.length = 0;
  await input.pressSequentially(' Beispiel.DE', { delay: 15 });
  assert.equal(await www.isChecked(), true, 'two parts set it again');

  // The answers of the panel's zone; the machine's own interface addresses
  // join the server's, but in scripts/test's namespace there are none.
  const check = (await call(context, panel, 'GET', '/api/dns/check?domain=beispiel.de')).json;
  assert.deepEqual([check.ok, check.domain, check.www], [true, { name: 'beispiel.de', ips: [SERVER_IP], ok: true },
    { name: 'www.beispiel.de', ips: [ELSEWHERE], ok: false, error: 'zeigt auf einen anderen Server' }]);
  assert.ok(check.server_ips.includes(SERVER_IP), check.server_ips.join(', '));
  const box = dlg.locator('[data-dns] .dnsbox');
  // A slow machine may have shown the box of the first name already; the www line is this name's.
  await box.locator('.dnsl', { hasText: 'www.beispiel.de' }).waitFor();
  assert.deepEqual(await box.locator('.dnsl').allInnerTexts().then((l) => l.map((t) => t.replace(/\s+/g, ' ').replace(/^(.) /, '$1'))),
    ['✓beispiel.de zeigt auf diesen Server', `!www.beispiel.de: zeigt auf einen anderen Server (${ELSEWHERE})`]);
  assert.equal(await box.locator('.dnsn').innerText(),
    `Dieser Server: ${check.server_ips.join(', ')} – A/AAAA-Eintrag beim Domain-Anbieter auf diese Adresse setzen.`);
  await dlg.locator('text=Anlegen ist trotzdem möglich – SSL klappt erst, wenn die Domain auf diesen Server zeigt.').waitFor();
  assert.deepEqual(dnsRequests, ['beispiel.de'], 'one check, 600 ms after the last keystroke, only for a plain host name');

  await actionToast(page, 'Domain angelegt', () => dlg.locator('button[type=submit]', { hasText: 'Anlegen' }).click());
  await page.locator('dialog#modal[open]').waitFor({ state: 'detached' }).catch(() => {});
  assert.equal(await page.locator('dialog#modal').evaluate((d) => d.open), false);
  const row = page.locator('[data-sites] tbody tr', { hasText: 'beispiel.de' });
  await row.waitFor();
  const stored = (await call(context, panel, 'GET', '/api/domains')).json.domains;
  assert.deepEqual(stored.map((d) => [d.name, d.php, d.www]), [['beispiel.de', versions[versions.length - 1], true]], 'name trimmed and lower-cased');
  assert.equal(await row.locator('td').nth(0).innerText(), 'beispiel.de\n+ www.beispiel.de');
  assert.equal(await row.locator('td').nth(4).innerText(), stored[0].sys_user);
  assert.equal(await row.locator('a', { hasText: 'Verwalten' }).getAttribute('href'), '#/domain/beispiel.de');
  const open = row.locator('a', { hasText: 'Öffnen ↗' });
  assert.deepEqual([await open.getAttribute('href'), await open.getAttribute('target')], ['http://beispiel.de', '_blank']);
  const badge = row.locator('[data-dns]');
  await page.waitForFunction((el) => el.textContent !== 'prüfe …', await badge.elementHandle());
  assert.equal(await badge.innerText(), 'www fehlt');
  assert.equal(await badge.getAttribute('title'), `beispiel.de: ${SERVER_IP}\nwww.beispiel.de: zeigt auf einen anderen Server`);

  // A subdomain of a stored site gets the note and sorts right after its parent.
  await page.click('button:has-text("+ Domain hinzufügen")');
  await dlg.locator('input[name=domain]').pressSequentially('shop.beispiel.de', { delay: 10 });
  const note = dlg.locator('[data-sub]');
  await note.waitFor();
  assert.match(await note.innerText(), /^Subdomain von beispiel\.de\n.*\/var\/www\/shop\.beispiel\.de.*A-Eintrag/s);
  assert.equal(await www.isChecked(), false);
  await actionToast(page, 'Domain angelegt', () => dlg.locator('button[type=submit]').click());
  await createSite(context, panel, 'bz.de');
  await go(page, '#/dashboard');
  await page.locator('main h1', { hasText: 'Dashboard' }).waitFor();
  await go(page, '#/domains');
  await page.locator('[data-sites] tbody tr').nth(2).waitFor();
  const names = await page.locator('[data-sites] tbody tr td:first-child a').allInnerTexts();
  assert.deepEqual(names, ['beispiel.de', 'shop.beispiel.de', 'bz.de'], 'subdomains right after their parent');
  // A name the zone does not know: its answer, not a failed lookup.
  const unknown = page.locator('[data-sites] [data-dns="bz.de"]');
  await unknown.filter({ hasText: 'zeigt nicht hierher' }).waitFor();
  assert.equal(await unknown.getAttribute('title'), 'bz.de: kein DNS-Eintrag vorhanden\nwww.bz.de: kein DNS-Eintrag vorhanden');
  const tag = page.locator('[data-sites] tbody tr', { hasText: 'shop.beispiel.de' }).locator('.tag', { hasText: 'Subdomain' });
  assert.equal(await tag.getAttribute('title'), 'Subdomain von beispiel.de');

  // A refused creation keeps the dialog open with the server's text.
  problems.allow(400, /^\/api\/domains$/);
  await page.click('button:has-text("+ Domain hinzufügen")');
  await dlg.locator('input[name=domain]').fill('beispiel.de');
  // The DNS box is drawn 600 ms after the typing and moves the buttons down:
  // clicked before it stands, a click could land beside its button.
  await dlg.locator('[data-dns] .dnsl', { hasText: 'www.beispiel.de' }).waitFor();
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('[data-err]', { hasText: 'Domain ist bereits angelegt' }).waitFor();
  assert.equal(await dlg.locator('button[type=submit]').isEnabled(), true, 'the button is enabled again');
  await dlg.locator('button', { hasText: 'Abbrechen' }).click();

  await page.locator('dialog#modal').waitFor({ state: 'hidden' });
  await motionless(page);
  await page.screenshot({ path: screenshotPath('sites.png') });
  problems.assertNone();
  await context.close();
});

test('deleting a site asks first and removes it from the list', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'weg.example.org');
  await go(page, '#/domains');
  const row = page.locator('[data-sites] tbody tr', { hasText: 'weg.example.org' });
  await row.waitFor();

  await row.locator('button', { hasText: 'Löschen' }).click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'Domain löschen' }).waitFor();
  assert.match(await dlg.locator('.mb').innerText(), /weg\.example\.org wird aus nginx und PHP entfernt\. .*\/var\/www\/\.deleted\//);
  await dlg.locator('button', { hasText: 'Abbrechen' }).click();
  await page.waitForTimeout(300);
  assert.ok((await call(context, panel, 'GET', '/api/domains')).json.domains.some((d) => d.name === 'weg.example.org'), 'cancel keeps the site');

  // The dialog starts on "Abbrechen": Enter does not delete.
  let deletes = 0;
  page.on('request', (r) => r.method() === 'DELETE' && deletes++);
  await row.locator('button', { hasText: 'Löschen' }).click();
  await dlg.locator('h2', { hasText: 'Domain löschen' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Abbrechen');
  await page.keyboard.press('Enter');
  await page.locator('dialog#modal').waitFor({ state: 'hidden' });
  await page.waitForTimeout(300);
  assert.equal(deletes, 0, 'Enter sends no deletion');
  assert.ok((await call(context, panel, 'GET', '/api/domains')).json.domains.some((d) => d.name === 'weg.example.org'), 'Enter keeps the site');

  await row.locator('button', { hasText: 'Löschen' }).click();
  await actionToast(page, 'weg.example.org entfernt', () => dlg.locator('button.danger', { hasText: 'Endgültig entfernen' }).click());
  await row.waitFor({ state: 'detached' });
  assert.ok(!(await call(context, panel, 'GET', '/api/domains')).json.domains.some((d) => d.name === 'weg.example.org'));
  problems.assertNone();
  await context.close();
});

test('the DNS badges are checked one after another, each name once, also when the list is drawn again meanwhile', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const mine = ['dns-a.example.net', 'dns-b.example.net', 'dns-c.example.net'];
  for (const n of mine) await createSite(context, panel, n, false);
  const others = (await call(context, panel, 'GET', '/api/domains')).json.domains.map((d) => d.name).filter((n) => !mine.includes(n));
  // Each check waits until the test lets it through, so that redraws happen
  // while checks are under way.
  const asked = [];
  const waiting = [];
  let open = 0;
  let most = 0;
  await page.route((u) => u.pathname === '/api/dns/check', async (route) => {
    const name = new URL(route.request().url()).searchParams.get('domain');
    asked.push(name);
    open++;
    most = Math.max(most, open);
    await new Promise((res) => waiting.push(res));
    open--;
    return route.fulfill({ json: { domain: { name, ok: true, ips: ['203.0.113.9'] }, www: null, server_ips: ['203.0.113.9'] } });
  });
  const letOne = async () => {
    await eventually(() => waiting.length > 0);
    assert.ok(waiting.length, `a check is waiting (asked so far: ${asked.join(', ')})`);
    waiting.shift()();
  };
  const badge = (n) => page.locator(`[data-sites] [data-dns="${n}"]`);

  await go(page, '#/domains');
  await badge('dns-c.example.net').waitFor();
  await eventually(() => {
    if (asked.includes(mine[0])) return true;
    if (waiting.length) waiting.shift()();
    return false;
  });
  // dns-a is being checked: searching draws the table twice more.
  await page.fill('[data-sites] .dt-q', 'dns-');
  await page.fill('[data-sites] .dt-q', '');
  // Deleting dns-c reloads the list into a new table while dns-a is still open.
  const row = page.locator('[data-sites] tbody tr', { hasText: 'dns-c.example.net' });
  await row.locator('button', { hasText: 'Löschen' }).click();
  await actionToast(page, 'dns-c.example.net entfernt', () => page.locator('dialog#modal[open] button.danger', { hasText: 'Endgültig entfernen' }).click());
  await row.waitFor({ state: 'detached' });
  await letOne();
  await badge('dns-a.example.net').filter({ hasText: 'ok' }).waitFor();
  await letOne();
  await badge('dns-b.example.net').filter({ hasText: 'ok' }).waitFor();
  assert.equal(await badge('dns-b.example.net').getAttribute('title'), 'dns-b.example.net: 203.0.113.9');
  assert.equal(waiting.length, 0, 'nothing else asks');
  await page.waitForTimeout(300);
  assert.equal(most, 1, 'never two checks at once');
  assert.deepEqual(asked.filter((n) => mine.includes(n)), ['dns-a.example.net', 'dns-b.example.net'], 'each shown name once, the deleted one not at all');
  assert.equal(asked.length, others.length + 2);
  problems.assertNone();
  await context.close();
});

test('a name typed as "WWW.…" offers no www of its own, and a corrected name replaces the old messages', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await go(page, '#/domains');
  await page.locator('main h1', { hasText: 'Websites & Domains' }).waitFor();
  await page.locator('[data-sites] tbody tr, [data-sites] .empty:not(:has-text("Lade"))').first().waitFor();
  await page.click('button:has-text("+ Domain hinzufügen")');
  const dlg = page.locator('dialog#modal[open]');
  const input = dlg.locator('input[name=domain]');
  const wwwBox = dlg.locator('input[name=www]');
  for (const [typed, offered] of [['WWW.Gross.Example.DE', false], ['www.klein.example.de', false], ['Gross.Example.DE', true], ['wwwx.example.de', true]]) {
    await input.fill(typed);
    assert.equal(await wwwBox.isVisible(), offered, `${typed}: the www box ${offered ? 'is' : 'is not'} offered`);
  }
  await input.fill('WWW.Gross.Example.DE');
  await dlg.locator('[data-dns] .dnsbox').waitFor();
  assert.equal(await dlg.locator('[data-dns] .dnsl').count(), 1, 'the DNS check asks for the name only');
  await actionToast(page, 'Domain angelegt', () => dlg.locator('button[type=submit]').click());
  const made = (await call(context, panel, 'GET', '/api/domains')).json.domains.find((d) => d.name === 'www.gross.example.de');
  assert.ok(made, 'created under the lower-cased name');
  assert.equal(made.www, false, 'without a www.www. address');

  // A refusal names the input; typing again takes back the refusal and the
  // DNS answer about the old name.
  problems.allow(400, /^\/api\/domains$/);
  await page.click('button:has-text("+ Domain hinzufügen")');
  await input.fill('www.gross.example.de');
  await dlg.locator('[data-dns] .dnsbox').waitFor();
  await dlg.locator('button[type=submit]').click();
  const err = dlg.locator('[data-err]');
  await err.filter({ hasText: 'Domain ist bereits angelegt' }).waitFor();
  assert.equal(await input.getAttribute('aria-invalid'), 'true');
  await input.press('End');
  await input.pressSequentially('x');
  assert.equal(await err.textContent(), '', 'the refusal is gone');
  assert.equal(await err.isVisible(), false);
  assert.equal(await input.getAttribute('aria-invalid'), null);
  assert.equal(await dlg.locator('[data-dns] .dnsbox').count(), 0, 'no DNS answer about the old name');
  await dlg.locator('[data-dns] .dnsl', { hasText: 'www.gross.example.dex' }).waitFor();
  await dlg.locator('button', { hasText: 'Abbrechen' }).click();
  problems.assertNone();
  await context.close();
});
