// The system area's pages in test mode: every page draws from the agent's
// answers without console or policy errors, the settings hub with the
// edition's tiles, the server information, the components and a service's
// detail page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, screenshotPath } from './harness.mjs';
import { go, actionToast } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const activeView = (page) => page.locator('nav.side a.on').getAttribute('data-view');

// Address, the heading it draws, and what shows once its data has arrived.
const PAGES = [
  ['#/tools', 'Einstellungen', '[data-hub] .ktile2'],
  ['#/sysinfo', 'Server-Info', '[data-sysinfo] [data-system]'],
  ['#/components', 'Serverkomponenten', '[data-components] table'],
  ['#/tasks', 'Taskmanager', '[data-procs] table'],
  ['#/services/nginx', 'nginx', '[data-svc-detail] [data-config]'],
  ['#/tools/time', 'Systemzeit', '[data-time-form]'],
  ['#/tools/ips', 'IP-Adressen', '[data-iface]'],
  ['#/tools/firewall', 'Firewall', '[data-fw-rules]'],
  ['#/tools/dns', 'DNS-Einstellungen', '[data-dns-form]'],
  ['#/tools/power', 'Neustart & Herunterfahren', '[data-power="reboot"]'],
  ['#/updates', 'Updates', '[data-apt] table, [data-apt] .note'],
];

test('every page of the system area draws under "Einstellungen" with its way back', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  for (const [address, title, ready] of PAGES) {
    await go(page, '#/dashboard');
    await page.locator('[data-dash]').waitFor();
    await go(page, address);
    await page.locator(ready).first().waitFor({ timeout: 15000 });
    assert.equal(await page.locator('main h1').innerText(), title, address);
    assert.equal(await activeView(page), 'tools', address);
    // The updates page also says that the vendor's update server (nowhere
    // here) cannot be reached, once the background check has asked it.
    const part = address === '#/updates' ? 'main [data-apt]' : 'main';
    assert.equal(await page.locator(`${part} .note.bad`).count(), 0, `${address}: ${await page.locator('main').innerText()}`);
    const back = page.locator('main > a.back');
    if (address === '#/tools') assert.equal(await back.count(), 0);
    else if (address.startsWith('#/services/')) assert.deepEqual([await back.innerText(), await back.getAttribute('href')], ['← Alle Dienste', '#/services']);
    else assert.deepEqual([await back.innerText(), await back.getAttribute('href')], ['← Einstellungen', '#/tools'], address);
    assert.equal(await page.getByText('noch nicht enthalten').count(), 0, address);
  }
  problems.assertNone();
  await context.close();
});

test('on a phone no page of the system area scrolls sideways', async () => {
  const { context, page, problems } = await openContext(browser, panel, { viewport: { width: 390, height: 844 } });
  await login(page, panel);
  for (const [address, , ready] of PAGES) {
    await go(page, '#/dashboard');
    await page.locator('[data-dash]').waitFor();
    await go(page, address);
    await page.locator(ready).first().waitFor({ timeout: 15000 });
    const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(over <= 0, `${address} runs ${over} px beyond the window`);
  }
  await go(page, '#/tasks');
  await page.locator('[data-procs] table').waitFor();
  await page.screenshot({ path: screenshotPath('task-manager-phone.png') });
  problems.assertNone();
  await context.close();
});

test('the hub holds its three groups with the edition\'s tiles, and an unknown tool shows the hub', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await page.click('nav.side a[data-view=tools]');
  await page.locator('[data-hub]').waitFor();
  assert.equal(await page.locator('main .head .hs').innerText(), 'Werkzeuge, Dienste und Einstellungen des Servers an einem Ort');
  const groups = await page.locator('[data-hub] > .sec').evaluateAll((secs) => secs.map((s) => ({
    title: s.querySelector('h2').textContent,
    tiles: [...s.querySelectorAll('.ktile2')].map((t) => [t.querySelector('b').textContent, t.getAttribute('href'), t.querySelector('.muted').textContent]),
  })));
  // The edition's tiles as its hooks make them with the hub's tile maker.
  const edition = await page.evaluate(() => {
    const grab = (hook) => {
      const box = document.createElement('div');
      box.innerHTML = typeof hook === 'function' ? hook(toolTile) : '';
      return [...box.querySelectorAll('.ktile2')].map((t) => [t.querySelector('b').textContent, t.getAttribute('href'), t.querySelector('.muted').textContent]);
    };
    return { tiles: grab(Panel.toolTiles), info: grab(Panel.toolTilesInfo) };
  });
  assert.deepEqual(groups.map((g) => g.title), ['Server', 'Dienste & Software', 'Auswertung']);
  assert.deepEqual(groups[0].tiles, [
    ['Server-Info', '#/sysinfo', 'Hardware, System, Laufzeit'],
    ['IP-Adressen', '#/tools/ips', 'IPs hinzufügen, ändern'],
    ['Firewall', '#/tools/firewall', 'Ports freigeben, IPs sperren'],
    ['Systemzeit', '#/tools/time', 'Zeitzone, Zeitabgleich'],
    ['DNS', '#/tools/dns', 'Nameserver des Servers'],
    ['Neustart', '#/tools/power', 'Neu starten, ausschalten'],
    ['Taskmanager', '#/tasks', 'Prozesse ansehen, beenden'],
  ]);
  assert.deepEqual(groups[1].tiles, [
    ['Dienste', '#/services', 'Status, Probleme, Konfig'],
    ['Komponenten', '#/components', 'Installierte Versionen'],
    ['Updates', '#/updates', 'Panel und Systempakete'],
    ...edition.tiles,
  ]);
  assert.deepEqual(groups[2].tiles, [['Statistik', '#/stats', 'Auslastung im Verlauf'], ...edition.info, ['Änderungen', '#/changelog', 'Changelog, geplant']]);
  // A page that is not there yet is a tile without a link, marked "bald".
  const soon = await page.evaluate(() => {
    const box = document.createElement('div');
    box.innerHTML = toolTile('#/x', 'shield', 'Später', 'kommt noch', true);
    const t = box.firstElementChild;
    return [t.tagName, t.getAttribute('href'), t.querySelector('.b').textContent, t.querySelector('b').textContent];
  });
  assert.deepEqual(soon, ['DIV', null, 'bald', 'Später']);
  await page.screenshot({ path: screenshotPath('settings-hub.png'), fullPage: true });

  await page.locator('[data-hub] a.ktile2', { hasText: 'Firewall' }).click();
  await page.locator('[data-fw-rules]').waitFor();
  await go(page, '#/tools/gibt-es-nicht');
  await page.locator('[data-hub]').waitFor();
  assert.equal(await page.locator('main h1').innerText(), 'Einstellungen');
  problems.assertNone();
  await context.close();
});

test('fmtDur counts days, hours and minutes and never goes below zero', async () => {
  const { context, page } = await openContext(browser, panel);
  await login(page, panel);
  const got = await page.evaluate(() => {
    const ago = (min) => new Date(Date.now() - min * 60000).toISOString();
    return [ago(25 * 60), ago(49 * 60), ago(90), ago(5), ago(-30), '', '0001-01-01T00:00:00Z'].map(fmtDur);
  });
  assert.deepEqual(got, ['1 Tag, 1 Std.', '2 Tage, 1 Std.', '1 Std., 30 Min.', '5 Min.', '0 Min.', '–', '–']);
  await context.close();
});

test('the server information reads the agent\'s facts, the live snapshot and the server\'s own clock', async () => {
  const { context, page, problems } = await openContext(browser, panel, { timezoneId: 'America/New_York' });
  await login(page, panel);
  const real = await (await context.request.get(panel.url + '/api/system/info')).json();
  // The facts a test-mode agent reads from this machine vary, so the page
  // gets the real answer with the members the checks need made definite.
  const d = {
    ...real,
    hostname: 'web1',
    fqdn: 'web1.example.org',
    cpu: '',
    cores: 4,
    boot: new Date(Date.now() - (26 * 60 + 5) * 60000).toISOString(),
    time: { now: '2026-03-01T23:45:10+01:00', timezone: 'Europe/Berlin', ntp: true, synced: false },
    dns: [],
    dns_managed: 'resolv.conf',
    ips: [
      { iface: 'eth0', addr: '203.0.113.10/32', v6: false, scope: 'öffentlich' },
      { iface: 'eth0', addr: '10.1.2.3/8', v6: false, scope: 'privat' },
      { iface: 'eth0', addr: 'fe80::1/64', v6: true, scope: 'link-lokal' },
    ],
    sys: { ...real.sys, mem_total: 8 * 1024 ** 3, swap_total: 0, disk_used: 1.5 * 1024 ** 3, disk_total: 40 * 1024 ** 3 },
  };
  await page.route('**/api/system/info', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(d) }));
  await go(page, '#/sysinfo');
  await page.locator('[data-system]').waitFor();
  const rows = async (sel) => Object.fromEntries(await page.locator(`${sel} .kv`).evaluateAll((kvs) => kvs.map((kv) => [kv.firstElementChild.textContent, kv.lastElementChild.textContent])));
  const sys = await rows('[data-system]');
  assert.equal(sys.Hostname, 'web1 (web1.example.org)');
  assert.equal(sys.Prozessor, '– · 4 Kerne');
  assert.equal(sys.Arbeitsspeicher, '8,0 GB (Swap 0 B)');
  assert.equal(sys['Speicherplatz (Dateisystem /)'], '1,5 GB von 40,0 GB belegt');
  // The start on the server's clock, beside its server time: in Berlin, not New York.
  const started = new Date(d.boot).toLocaleString('de-DE', { timeZone: 'Europe/Berlin', day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
  assert.equal(sys.Gestartet, `${started} (Serverzeit) · läuft seit 1 Tag, 2 Std.`);
  assert.equal(sys.Panel, `${real.panel.name} ${real.panel.version} · Stand ${real.panel.level} · Änderungen`);
  assert.equal(await page.locator('[data-system] a', { hasText: 'Änderungen' }).getAttribute('href'), '#/changelog');
  // 23:45 at the server, whatever the browser's zone says.
  const time = await rows('[data-time]');
  assert.deepEqual(time, { Serverzeit: '01.03.2026, 23:45', Zeitzone: 'Europe/Berlin', 'Zeitabgleich (NTP)': 'an nicht synchron' });
  assert.equal(await page.locator('[data-time] .b.warn').innerText(), 'nicht synchron');
  assert.deepEqual(await rows('[data-dns]'), { Nameserver: 'keine' });
  assert.equal(await page.locator('[data-dns] p').innerText(), 'verwaltet über resolv.conf');
  assert.deepEqual(await page.locator('[data-ips] tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))), [
    ['203.0.113.10/32', 'eth0', 'IPv4', 'öffentlich'],
    ['10.1.2.3/8', 'eth0', 'IPv4', 'privat'],
    ['fe80::1/64', 'eth0', 'IPv6', 'link-lokal'],
  ]);
  assert.equal(await page.locator('[data-ips] .b.info').innerText(), 'öffentlich', 'only the public address is highlighted');
  assert.equal(await page.locator('main .head a.btn').getAttribute('href'), '#/stats');

  d.time = { now: d.time.now, timezone: '' };
  d.dns = ['192.0.2.53', '2001:db8::53'];
  await go(page, '#/tools');
  await page.locator('[data-hub]').waitFor();
  await go(page, '#/sysinfo');
  await page.locator('[data-system]').waitFor();
  assert.deepEqual((await rows('[data-time]'))['Zeitabgleich (NTP)'], 'aus');
  // Without the zone's name the offset of the server's clock reading (+01:00) stands in.
  const offset = new Date(Date.parse(d.boot) + 3600000).toLocaleString('de-DE', { timeZone: 'UTC', day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
  assert.equal((await rows('[data-system]')).Gestartet.split(' (Serverzeit)')[0], offset);
  assert.equal(await page.locator('[data-dns] .kv').count(), 2);

  await page.route('**/api/system/info', (r) => r.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: 'Agent nicht erreichbar' }) }));
  problems.allow(502, /^\/api\/system\/info$/);
  await go(page, '#/tools');
  await page.locator('[data-hub]').waitFor();
  await go(page, '#/sysinfo');
  await page.locator('[data-sysinfo] .note.bad', { hasText: 'Agent nicht erreichbar' }).waitFor();
  problems.assertNone();
  await context.close();
});

test('components are grouped by area in the order the areas first appear', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await page.route('**/api/system/components', (r) => r.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify([
      { name: 'nginx', version: '1.26.3', group: 'Webserver' },
      { name: 'PHP 8.2', version: '8.2.28', group: 'PHP' },
      { name: 'Git', version: '2.39.5', group: 'Werkzeuge' },
      { name: 'PHP 8.3', version: '8.3.19', group: 'PHP' },
      { name: 'OpenSSL', version: '3.0.15', group: 'System' },
      { name: 'Node.js', version: '20.11.1', group: 'Werkzeuge' },
    ]),
  }));
  await go(page, '#/components');
  await page.locator('[data-components] table').waitFor();
  assert.deepEqual(await page.locator('[data-components] tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))), [
    ['nginx', '1.26.3', 'Webserver'],
    ['PHP 8.2', '8.2.28', 'PHP'],
    ['PHP 8.3', '8.3.19', 'PHP'],
    ['Git', '2.39.5', 'Werkzeuge'],
    ['Node.js', '20.11.1', 'Werkzeuge'],
    ['OpenSSL', '3.0.15', 'System'],
  ]);
  assert.equal(await page.locator('main .head a.btn', { hasText: 'Systemupdates' }).getAttribute('href'), '#/updates');
  problems.assertNone();
  await context.close();
});

test('a service\'s page shows its figures, configuration test, problems and configuration, and restarts it', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await go(page, '#/services');
  await page.locator('[data-svcs] a', { hasText: 'nginx' }).click();
  await page.locator('[data-svc-detail] [data-config]').waitFor();
  assert.equal(new URL(page.url()).hash, '#/services/nginx');
  // The test-mode agent's sample detail: running for 26 hours, 48 MiB.
  assert.equal(await page.locator('main .head .hs').innerText(), 'Testdienst nginx');
  assert.equal(await page.locator('main .head .b').innerText(), 'läuft');
  const figs = await page.locator('.fig').evaluateAll((fs) => fs.map((f) => [...f.children].map((c) => c.textContent)));
  assert.deepEqual(figs.map((f) => f[0]), ['Läuft seit', 'Arbeitsspeicher', 'Autostart', 'Automatische Neustarts']);
  assert.match(figs[0][1], /^1 Tag, (1|2) Std\.$/);
  assert.match(figs[0][2], /^\d\d\.\d\d\.\d{4}, \d\d:\d\d$/);
  assert.deepEqual(figs.slice(1), [
    ['Arbeitsspeicher', '48 MB', 'Hauptprozess PID 1234'],
    ['Autostart', 'an', 'running'],
    ['Automatische Neustarts', '0', 'seit dem letzten Start'],
  ]);
  assert.equal(await page.locator('[data-test] .note.ok').innerText(), 'Konfiguration ist gültig.');
  assert.match(await page.locator('[data-problems] pre').innerText(), /nginx\[1234\]: \[warn\] Beispielwarnung aus dem Testmodus/);
  assert.equal(await page.locator('[data-config] h2').innerText(), 'Konfiguration (Testmodus)');
  assert.match(await page.locator('[data-config]').innerText(), /systemd-Unit: \/lib\/systemd\/system\/nginx\.service/);
  assert.equal(await page.locator('[data-config]').getByText('Dateien:').count(), 0, 'no files, no file line');

  let details = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/services/nginx') details++;
  });
  await actionToast(page, 'nginx: neu gestartet', () => page.locator('main .head button', { hasText: 'Neu starten' }).click());
  await page.locator('[data-svc-detail] [data-config]').waitFor();
  assert.equal(details, 1, 'the detail is loaded again after the action');
  await page.screenshot({ path: screenshotPath('service-detail.png'), fullPage: true });
  problems.assertNone();
  await context.close();
});

// Stopped and failed services, a failing configuration test, and the answer
// the agent gives for a service it does not manage.
test('a stopped or failed service offers "Starten", and a failed test shows its output', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const detail = {
    name: 'postfix', description: 'Postfix Mail Transport Agent', active: 'inactive', sub: 'dead', enabled: 'disabled',
    since: '', pid: '0', memory: 0, restarts: '', unit: '', problems: '', config_title: '', config: '', config_files: ['/etc/postfix/main.cf', '/etc/postfix/master.cf'],
    test: 'postfix/postfix-script: fatal: <b>main.cf</b> kaputt', test_ok: false,
  };
  await page.route('**/api/services/postfix', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(detail) }));
  for (const [active, badge] of [['inactive', 'gestoppt'], ['failed', 'Fehler']]) {
    detail.active = active;
    await go(page, '#/tools');
    await page.locator('[data-hub]').waitFor();
    await go(page, '#/services/postfix');
    await page.locator('[data-config]').waitFor();
    assert.equal(await page.locator('main .head .b').innerText(), badge);
    const btn = page.locator('main .head button');
    assert.deepEqual([await btn.innerText(), await btn.getAttribute('class'), await btn.getAttribute('data-op')], ['Starten', 'pri', 'start']);
    const figs = await page.locator('.fig .val').allInnerTexts();
    assert.deepEqual(figs, ['–', '–', 'disabled', '0']);
    assert.equal(await page.locator('.fig .sub').nth(1).innerText(), 'Hauptprozess PID –');
  }
  assert.equal(await page.locator('[data-test] .note.bad').innerText(), 'Konfiguration enthält Fehler:');
  assert.equal(await page.locator('[data-test] pre').innerText(), detail.test, 'the output is text, not markup');
  assert.equal(await page.locator('[data-problems] .note').innerText(), 'Keine Warnungen oder Fehler in den letzten 14 Tagen.');
  assert.equal(await page.locator('[data-config] h2').innerText(), 'Konfiguration');
  assert.match(await page.locator('[data-config]').innerText(), /Dateien: \/etc\/postfix\/main\.cf · \/etc\/postfix\/master\.cf/);
  assert.match(await page.locator('[data-config]').innerText(), /Für diesen Dienst wird keine Konfiguration angezeigt\./);
  assert.doesNotMatch(await page.locator('[data-config]').innerText(), /systemd-Unit/);

  detail.test = '';
  await go(page, '#/tools');
  await page.locator('[data-hub]').waitFor();
  await go(page, '#/services/postfix');
  await page.locator('[data-config]').waitFor();
  assert.equal(await page.locator('[data-test]').count(), 0, 'no test, no test card');

  problems.allow(400, /^\/api\/services\/apache2$/);
  await go(page, '#/services/apache2');
  await page.locator('[data-svc-detail] .note.bad', { hasText: 'unbekannter Dienst' }).waitFor();
  problems.assertNone();
  await context.close();
});
