// The tool pages of the settings hub against the test-mode agent (system
// time, DNS resolvers, extra IP addresses, restart and power-off) and the
// system package card of the updates page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, screenshotPath, eventually } from './harness.mjs';
import { go, actionToast, toastWith, jobDialogEnd } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const figures = (page) => page.locator('.fig').evaluateAll((fs) => fs.map((f) => [...f.children].map((c) => c.textContent)));

async function open(page, address, ready) {
  await go(page, '#/dashboard');
  await page.locator('[data-dash]').waitFor();
  await go(page, address);
  await page.locator(ready).first().waitFor({ timeout: 15000 });
}

// The bodies the page posts to path, in order.
function posted(page, path) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === path) bodies.push(r.postDataJSON());
  });
  return bodies;
}

// Serves the real system information with some members replaced.
async function infoWith(context, page, panelUrl, members) {
  const real = await (await context.request.get(panelUrl + '/api/system/info')).json();
  const d = { ...real, ...members };
  await page.route('**/api/system/info', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(d) }));
  return d;
}

test('the time page shows the server\'s clock and saves zone and NTP', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/system\/time$/);
  await login(page, panel);
  await open(page, '#/tools/time', '[data-time-form]');
  assert.equal(await page.locator('main > a.back').getAttribute('href'), '#/tools');
  assert.equal(await page.locator('main .head .hs').innerText(), 'Zeitzone und automatischer Zeitabgleich (NTP)');
  // The stand-in of timedatectl answers UTC with NTP on and synchronised.
  const figs = await figures(page);
  assert.match(figs[0][1], /^\d\d:\d\d$/);
  assert.deepEqual(figs.slice(1), [['Zeitzone', 'Etc/UTC', 'gilt für Logs, Cronjobs und Backups'], ['Zeitabgleich', 'synchron', 'automatisch über NTP']]);
  const zone = page.locator('[data-time-form] select[name=timezone]');
  assert.equal(await zone.inputValue(), 'Etc/UTC');
  assert.ok((await zone.locator('option').count()) > 100, 'every zone of the server is offered');
  assert.equal(await page.locator('[data-time-form] input[name=ntp]').isChecked(), true);
  assert.equal(await page.locator('[data-time-form] label.check').innerText(), 'Uhrzeit automatisch über das Internet abgleichen (NTP)');

  const bodies = posted(page, '/api/system/time');
  let infos = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/system/info') infos++;
  });
  await zone.selectOption('Europe/Berlin');
  await page.locator('[data-time-form] label.check').click();
  await actionToast(page, 'Systemzeit gespeichert', () => page.click('[data-time-form] button[type=submit]'));
  assert.deepEqual(bodies, [{ timezone: 'Europe/Berlin', ntp: false }]);
  assert.ok(await eventually(() => infos === 1, 5000), 'the page is drawn again');
  await page.locator('[data-time-form]').waitFor();

  // A zone the agent refuses comes back as an error toast.
  await zone.evaluate((s) => s.add(new Option('Mars Olympus', 'Mars Olympus')));
  await zone.selectOption('Mars Olympus');
  await actionToast(page, 'ungültige Zeitzone', () => page.click('[data-time-form] button[type=submit]'));
  assert.equal(await page.locator('[data-time-form] button[type=submit]').isDisabled(), false);

  // The server's wall clock, whatever zone the browser is in; a failed zone
  // list still offers the current zone.
  await infoWith(context, page, panel.url, { time: { now: '2026-03-01T23:45:10+01:00', timezone: 'Europe/Berlin', ntp: true, synced: false } });
  await page.route('**/api/system/timezones', (r) => r.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"kaputt"}' }));
  problems.allow(502, /^\/api\/system\/timezones$/);
  await open(page, '#/tools/time', '[data-time-form]');
  assert.deepEqual(await figures(page), [
    ['Serverzeit', '23:45', 'Sonntag, 1. März 2026'],
    ['Zeitzone', 'Europe/Berlin', 'gilt für Logs, Cronjobs und Backups'],
    ['Zeitabgleich', 'läuft', 'automatisch über NTP'],
  ]);
  assert.deepEqual(await zone.locator('option').allInnerTexts(), ['Europe/Berlin']);
  await infoWith(context, page, panel.url, { time: { now: '2026-03-01T23:45:10+01:00', timezone: 'UTC', ntp: false, synced: false } });
  await open(page, '#/tools/time', '[data-time-form]');
  assert.deepEqual((await figures(page))[2], ['Zeitabgleich', 'aus', 'Uhr kann abweichen']);
  assert.equal(await page.locator('[data-time-form] input[name=ntp]').isChecked(), false);
  problems.assertNone();
  await context.close();
});

test('the DNS page fills three fields and sends the filled ones in order', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/system\/dns$/);
  await login(page, panel);
  await infoWith(context, page, panel.url, { dns: ['192.0.2.53', '2001:db8::53', '198.51.100.1', '198.51.100.2'], dns_managed: 'systemd-resolved' });
  await open(page, '#/tools/dns', '[data-dns-form]');
  assert.equal(await page.locator('main h1').innerText(), 'DNS-Einstellungen');
  const fields = page.locator('[data-dns-form] .field');
  assert.deepEqual(await fields.locator('span').allInnerTexts(), ['1. Nameserver', '2. (optional)', '3. (optional)']);
  assert.deepEqual(await fields.locator('input').evaluateAll((is) => is.map((i) => [i.value, i.placeholder])), [
    ['192.0.2.53', '1.1.1.1'],
    ['2001:db8::53', '9.9.9.9'],
    ['198.51.100.1', '2606:4700:4700::1111'],
  ]);
  assert.equal(await page.locator('[data-dns-form] .hint').innerText(),
    "Verwaltet über systemd-resolved. Beliebt: Cloudflare 1.1.1.1, Quad9 9.9.9.9, Google 8.8.8.8. Falsche Werte stören Updates, Let's Encrypt und E-Mail.");

  const bodies = posted(page, '/api/system/dns');
  await fields.locator('input').nth(0).fill('');
  await fields.locator('input').nth(1).fill('  ');
  await fields.locator('input').nth(2).fill(' 9.9.9.9 ');
  await actionToast(page, 'DNS-Server gespeichert', () => page.click('[data-dns-form] button[type=submit]'));
  assert.deepEqual(bodies, [{ servers: ['9.9.9.9'] }]);
  await page.locator('[data-dns-form]').waitFor();

  await fields.locator('input').nth(0).fill('1.1.1');
  await actionToast(page, '"1.1.1" ist keine IP-Adresse', () => page.click('[data-dns-form] button[type=submit]'));
  assert.deepEqual(bodies.at(-1), { servers: ['1.1.1', '2001:db8::53', '198.51.100.1'] });
  problems.assertNone();
  await context.close();
});

test('extra addresses are added, changed and removed as whole lists; the main address is refused', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/system\/ips$/);
  await login(page, panel);
  await open(page, '#/tools/ips', '[data-iface]');
  const card = page.locator('[data-iface="eth0"]');
  assert.equal(await card.locator('.ch .mono').innerText(), '02:00:00:aa:bb:cc');
  const rows = () => card.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
  assert.deepEqual(await rows(), [
    ['203.0.113.10/32', 'IPv4 · öffentlich', 'Haupt-IP vom Anbieter', ''],
    ['2001:db8:1::1/80', 'IPv6 · öffentlich', 'Haupt-IP vom Anbieter', ''],
  ]);
  assert.match(await page.locator('[data-tool-ips] > .note').innerText(), /^Zusätzliche IPs musst du vorher beim Anbieter buchen/);

  const bodies = posted(page, '/api/system/ips');
  const dlg = page.locator('dialog#modal[open]');
  const add = async (value) => {
    await card.locator('[data-ip-add]').click();
    await dlg.locator('h2', { hasText: 'IP-Adresse hinzufügen' }).waitFor();
    assert.equal(await dlg.locator('.field span').innerText(), 'Adresse auf eth0');
    await dlg.locator('input[name=addr]').fill(value);
    await dlg.locator('button[type=submit]', { hasText: 'Speichern' }).click();
  };
  await actionToast(page, 'IP-Adresse hinzugefügt', () => add(' 198.51.100.20 '));
  assert.deepEqual(bodies.at(-1), { iface: 'eth0', addrs: ['198.51.100.20'] });
  await card.locator('tbody tr', { hasText: '198.51.100.20/32' }).waitFor();
  await actionToast(page, 'IP-Adresse hinzugefügt', () => add('2001:db8::25'));
  assert.deepEqual(bodies.at(-1), { iface: 'eth0', addrs: ['198.51.100.20/32', '2001:db8::25'] });
  await card.locator('tbody tr', { hasText: '2001:db8::25/128' }).waitFor();
  assert.deepEqual((await rows()).slice(2), [
    ['198.51.100.20/32', 'IPv4 · öffentlich', 'zusätzlich', 'Ändern Entfernen'],
    ['2001:db8::25/128', 'IPv6 · öffentlich', 'zusätzlich', 'Ändern Entfernen'],
  ]);
  await page.screenshot({ path: screenshotPath('ip-addresses.png'), fullPage: true });

  // The changed address leaves the list and its new value goes last.
  await card.locator('tbody tr', { hasText: '198.51.100.20/32' }).locator('button', { hasText: 'Ändern' }).click();
  await dlg.locator('h2', { hasText: 'IP-Adresse ändern' }).waitFor();
  assert.equal(await dlg.locator('input[name=addr]').inputValue(), '198.51.100.20/32');
  await dlg.locator('input[name=addr]').fill('198.51.100.21');
  await actionToast(page, 'IP-Adresse geändert', () => dlg.locator('button[type=submit]').click());
  assert.deepEqual(bodies.at(-1), { iface: 'eth0', addrs: ['2001:db8::25/128', '198.51.100.21'] });
  await card.locator('tbody tr', { hasText: '198.51.100.21/32' }).waitFor();

  await add('203.0.113.10');
  await dlg.locator('[data-err]', { hasText: '203.0.113.10 ist schon auf dem Server eingerichtet' }).waitFor();
  assert.equal(await dlg.locator('input[name=addr]').inputValue(), '203.0.113.10');
  assert.equal(await dlg.locator('input[name=addr]').getAttribute('aria-invalid'), 'true');
  await dlg.locator('.mf button', { hasText: 'Abbrechen' }).click();

  for (const [addr, rest] of [['2001:db8::25/128', ['198.51.100.21/32']], ['198.51.100.21/32', []]]) {
    await card.locator('tbody tr', { hasText: addr }).locator('button', { hasText: 'Entfernen' }).click();
    await dlg.locator('h2', { hasText: 'IP-Adresse entfernen?' }).waitFor();
    assert.equal(await dlg.locator('.mb').innerText(),
      `${addr} wird von eth0 entfernt. Websites oder Dienste, die genau diese Adresse nutzen, sind darüber nicht mehr erreichbar.`);
    await actionToast(page, 'IP-Adresse entfernt', () => dlg.locator('[data-ok]', { hasText: 'Entfernen' }).click());
    assert.deepEqual(bodies.at(-1), { iface: 'eth0', addrs: rest });
    await card.locator('tbody tr', { hasText: addr }).waitFor({ state: 'detached' });
  }
  assert.equal(await card.locator('tbody tr').count(), 2);

  // Addresses the system set up itself, on an interface that is down.
  await page.route('**/api/system/ips', (r) => r.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify({ networkd: false, ifaces: [{ name: 'ens4', mac: '02:00:00:00:00:04', up: false, addrs: [
      { cidr: '10.0.0.5/24', v6: false, scope: 'privat', managed: false, main: true },
      { cidr: '10.0.0.6/24', v6: false, scope: 'privat', managed: false, main: false },
    ] }] }),
  }));
  await open(page, '#/tools/ips', '[data-iface="ens4"]');
  assert.equal(await page.locator('[data-iface="ens4"] .ch .mono').innerText(), '02:00:00:00:00:04 · ausgeschaltet');
  assert.deepEqual(await page.locator('[data-iface="ens4"] tbody tr td:nth-child(3)').allInnerTexts(), ['Haupt-IP vom Anbieter', 'vom System']);
  assert.equal(await page.locator('[data-iface="ens4"] tbody button').count(), 0);
  problems.assertNone();
  await context.close();
});

test('restart and power-off are asked for, a planned one is shown, and cancelling asks nothing', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/system\/power$/);
  await login(page, panel);
  await infoWith(context, page, panel.url, { power: { scheduled: false } });
  await open(page, '#/tools/power', '[data-power="reboot"]');
  assert.equal(await page.locator('[data-power-note]').count(), 0);
  const bodies = posted(page, '/api/system/power');
  const dlg = page.locator('dialog#modal[open]');

  const at = new Date(Date.now() + 60000).toISOString();
  let answer = { scheduled: true, mode: 'reboot', at };
  await page.route('**/api/system/power', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
  await page.click('[data-power="reboot"]');
  await dlg.locator('h2', { hasText: 'Neu starten' }).waitFor();
  assert.equal(await dlg.locator('.mb').innerText(), 'Der Server startet in einer Minute neu.');
  assert.equal(bodies.length, 0, 'nothing is sent before the answer');
  await actionToast(page, 'In einer Minute geht es los', () => dlg.locator('[data-ok]', { hasText: 'Neu starten' }).click());
  assert.deepEqual(bodies, [{ op: 'reboot' }]);
  // The page is drawn from the answer.
  assert.match(await page.locator('[data-power-note]').innerText(), /^Neustart angesetzt für \d\d\.\d\d\.\d{4}, \d\d:\d\d\.\s*Abbrechen$/);

  await page.click('[data-power="poweroff"]');
  await dlg.locator('h2', { hasText: 'Herunterfahren' }).waitFor();
  assert.equal(await dlg.locator('.mb b').innerText(), 'ausgeschaltet');
  assert.match(await dlg.locator('[data-ok]').getAttribute('class'), /danger/);
  await dlg.locator('.mf [data-cancel]').click();
  assert.equal(bodies.length, 1, 'a declined question sends nothing');

  // Cancelling a planned power-off goes to the real agent without a question.
  await page.unroute('**/api/system/power');
  await infoWith(context, page, panel.url, { power: { scheduled: true, mode: 'poweroff', at } });
  await open(page, '#/tools/power', '[data-power-note]');
  assert.match(await page.locator('[data-power-note]').innerText(), /^Herunterfahren angesetzt für /);
  await actionToast(page, 'Abgebrochen', () => page.click('[data-power="cancel"]'));
  assert.deepEqual(bodies.at(-1), { op: 'cancel' });
  assert.equal(await dlg.count(), 0);
  await page.locator('[data-power-note]').waitFor({ state: 'detached' });

  answer = null;
  await page.route('**/api/system/power', (r) => r.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'shutdown: kaputt' }) }));
  await page.click('[data-power="reboot"]');
  await actionToast(page, 'shutdown: kaputt', () => dlg.locator('[data-ok]').click());
  problems.assertNone();
  await context.close();
});

test('the package card checks and upgrades through jobs and shows the stored result', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await open(page, '#/updates', '[data-apt]');
  const card = page.locator('[data-apt]');
  // The harness stores an empty result of now.
  assert.match(await card.locator('[data-apt-checked]').innerText(), /^zuletzt geprüft \d\d\.\d\d\.\d{4}, \d\d:\d\d$/);
  assert.equal(await card.locator('.note').innerText(), 'Alles aktuell.');
  assert.equal(await card.locator('[data-apt-upgrade]').isDisabled(), true);

  await card.locator('[data-apt-check]').click();
  assert.equal(await jobDialogEnd(page, 'Paketquellen prüfen'), 'erfolgreich');
  // The test-mode check finds two packages; the page shows them 3.5 s later.
  await card.locator('tbody tr').first().waitFor({ timeout: 10000 });
  assert.deepEqual(await card.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))), [
    ['openssl', '3.0.15-1', '3.0.16-1', 'Sicherheit'],
    ['nginx', '1.22.1-9', '1.22.1-9+deb12u1', 'Update'],
  ]);
  assert.equal(await card.locator('.b.bad').innerText(), 'Sicherheit');
  assert.equal(await card.locator('[data-apt-upgrade]').isDisabled(), false);
  await page.locator('dialog#modal[open] .mf button', { hasText: 'Schließen' }).click();

  const dlg = page.locator('dialog#modal[open]');
  await card.locator('[data-apt-upgrade]').click();
  await dlg.locator('h2', { hasText: 'Systempakete aktualisieren' }).waitFor();
  assert.equal(await dlg.locator('.mb').innerText(), 'Alle verfügbaren Paket-Updates werden installiert. Dienste können dabei kurz neu starten.');
  await dlg.locator('[data-ok]', { hasText: 'Aktualisieren' }).click();
  assert.equal(await jobDialogEnd(page, 'Systempakete aktualisieren'), 'erfolgreich');
  await page.locator('dialog#modal[open] .mf button', { hasText: 'Schließen' }).click();

  // Before the first check, and a check that asks for a reboot.
  let apt;
  await page.route('**/api/updates', async (r) => {
    const d = await (await r.fetch()).json();
    if (apt) d.apt = apt;
    else delete d.apt;
    await r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(d) });
  });
  await open(page, '#/updates', '[data-apt]');
  assert.equal(await card.locator('[data-apt-checked]').innerText(), 'noch nicht geprüft');
  assert.equal(await card.locator('p.muted').innerText(), 'Klicke auf „Jetzt prüfen“.');
  assert.equal(await card.locator('[data-apt-upgrade]').isDisabled(), true);
  apt = { packages: [], reboot_required: true, checked: new Date().toISOString() };
  await open(page, '#/updates', '[data-apt]');
  assert.equal(await card.locator('.note:not(.ok)').innerText(), 'Ein Neustart des Servers ist erforderlich, um alle Updates zu aktivieren.');

  // A job that cannot be started is an error toast.
  await page.route('**/api/updates/apt-check', (r) => r.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"Agent nicht erreichbar"}' }));
  problems.allow(502, /^\/api\/updates\/apt-check$/);
  await card.locator('[data-apt-check]').click();
  await toastWith(page, 'Agent nicht erreichbar').waitFor();
  assert.equal(await dlg.count(), 0);
  problems.assertNone();
  await context.close();
});
