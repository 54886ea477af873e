// The dashboard against the real reply, its refresh timer, and the card
// rules for replies the test mode cannot produce (drawn by the page's own
// card function from synthetic replies).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, screenshotPath, eventually, motionless } from './harness.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

test('the dashboard shows host line, the four status cards and the services of the real reply', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await page.locator('[data-dash] .kpis').waitFor();
  const d = await (await context.request.get(panel.url + '/api/dashboard')).json();
  const s = d.sys;
  assert.equal(await page.locator('[data-host]').innerText(), `${s.hostname || '–'} · ${s.os || 'Linux'} · Kernel ${s.kernel || '–'}`);

  const cards = page.locator('[data-dash] .kpis > a.kpi');
  // The edition's status cards follow the core's four.
  const titles = (await cards.locator('.lbl').allInnerTexts()).slice(0, 4);
  const info = await (await context.request.get(panel.url + '/api/info')).json();
  assert.deepEqual(titles, ['Systemupdates', 'Neustart', 'Dienste', info.name]);
  assert.deepEqual((await cards.evaluateAll((as) => as.map((a) => a.getAttribute('href')))).slice(0, 4), ['#/updates', '#/tools/power', '#/services', '#/updates']);
  for (const i of [0, 1, 2, 3]) assert.equal(await cards.nth(i).locator('.dot').count(), 1);

  if (!d.apt) {
    assert.equal(await cards.nth(0).locator('.val').innerText(), 'Noch nicht geprüft');
    assert.match(await cards.nth(0).getAttribute('class'), /\bwarn\b/);
  }
  const svcs = Array.isArray(d.services) ? d.services : [];
  const stopped = svcs.filter((x) => x.active !== 'active');
  const svcMain = d.agent_error ? 'Agent fehlt' : stopped.length ? `${stopped.length} von ${svcs.length} gestoppt` : `Alle ${svcs.length} laufen`;
  assert.equal(await cards.nth(2).locator('.val').innerText(), svcMain);
  assert.equal(await cards.nth(3).locator('.val').innerText(), `Version ${d.version}`);
  assert.match(await cards.nth(3).locator('.sub').innerText(), new RegExp(`^Stand ${d.level} · `));

  // An edition's dashMain replaces the services card; the core's card is then
  // checked as it would be drawn without the hook.
  const svcCard = await page.evaluate((reply) => {
    const box = document.querySelector('[data-dash]');
    let root = box;
    if (typeof Panel.dashMain === 'function') {
      const saved = Panel.dashMain;
      Panel.dashMain = null;
      root = document.createElement('div');
      root.innerHTML = dashBody(reply);
      Panel.dashMain = saved;
    }
    const card = [...root.querySelectorAll(':scope > .card')].find((c) => (c.querySelector('h2') || {}).textContent === 'Dienste');
    if (!card) return null;
    const link = [...card.querySelectorAll('a')].find((a) => a.textContent === 'Alle verwalten →');
    return { href: link && link.getAttribute('href'), rows: card.querySelectorAll('tbody tr').length };
  }, d);
  assert.ok(svcCard, 'the services card is drawn');
  assert.equal(svcCard.href, '#/services');
  assert.equal(svcCard.rows, svcs.length || 0);
  await motionless(page);
  await page.screenshot({ path: screenshotPath('dashboard.png'), fullPage: true });
  problems.assertNone();
  await context.close();
});

test('the agent\'s services and, after a package check, its packages reach the status cards', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const kpi = (title) => page.locator('[data-dash] .kpis > a.kpi', { has: page.locator('.lbl', { hasText: title }) });
  await kpi('Dienste').waitFor();
  const services = await (await context.request.get(panel.url + '/api/services')).json();
  assert.ok(services.length > 0, 'the agent lists its services');
  assert.ok(services.every((s) => s.active === 'active'), 'test mode runs every service');
  assert.equal(await kpi('Dienste').locator('.val').innerText(), `Alle ${services.length} laufen`);
  assert.equal(await kpi('Dienste').locator('.sub').innerText(), services.slice(0, 3).map((s) => s.name).join(', ') + ' …');
  assert.match(await kpi('Dienste').getAttribute('class'), /\bok\b/);
  assert.equal(await page.locator('[data-dash] .note.bad').count(), 0, 'no agent error');
  // The panel starts with a stored check that found nothing.
  assert.equal(await kpi('Systemupdates').locator('.val').innerText(), 'Alles aktuell');

  const started = await context.request.post(panel.url + '/api/updates/apt-check', { data: {}, headers: { 'X-Requested-With': 'panel' } });
  assert.equal(started.status(), 202);
  const { job } = await started.json();
  assert.ok(job);
  const d = await eventually(async () => {
    const r = await (await context.request.get(panel.url + '/api/dashboard')).json();
    return r.apt && r.apt.packages.length ? r : null;
  }, 20000);
  assert.ok(d, 'the check\'s result is stored');
  assert.deepEqual(d.apt.packages.map((p) => [p.name, p.security]), [['openssl', true], ['nginx', false]]);
  await page.click('nav.side a[data-view=account]');
  await page.locator('main h1', { hasText: 'Konto' }).waitFor();
  await page.click('nav.side a[data-view=dashboard]');
  await kpi('Systemupdates').locator('.val', { hasText: '2 Updates' }).waitFor();
  assert.equal(await kpi('Systemupdates').locator('.sub').innerText(), '1 Sicherheitsupdate · geprüft gerade eben');
  assert.match(await kpi('Systemupdates').getAttribute('class'), /\bbad\b/);
  assert.equal(await kpi('Neustart').locator('.val').innerText(), 'Nicht nötig');
  problems.assertNone();
  await context.close();
});

test('the dashboard reloads every 15 s and stops when another page is drawn', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await page.clock.install();
  let loads = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/dashboard') loads++;
  });
  await login(page, panel);
  await page.locator('[data-dash] .kpis').waitFor();
  assert.equal(loads, 1);
  await page.clock.runFor(15000);
  await page.waitForFunction(() => true);
  await eventually(() => loads >= 2);
  assert.equal(loads, 2, 'one reload after 15 s');
  await page.click('nav.side a[data-view=account]');
  await page.locator('main h1', { hasText: 'Konto' }).waitFor();
  await page.clock.runFor(45000);
  await page.waitForTimeout(500);
  assert.equal(loads, 2, 'no reload once the dashboard is gone');
  problems.assertNone();
  await context.close();
});

test('card rules: security updates, reboot, stopped services, missing agent, full disk, pending panel update', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const out = await page.evaluate(() => {
    const GiB = 1024 ** 3;
    const svc = (n, stoppedNames) =>
      Array.from({ length: n }, (_, i) => ({ name: 'dienst' + i, active: stoppedNames.includes(i) ? 'inactive' : 'active', enabled: 'enabled' }));
    const base = { sys: { hostname: 'h', os: '', kernel: 'k', uptime_sec: 3 * 86400, disk_total: 100 * GiB, disk_used: 10 * GiB }, services: svc(4, []), panel_update: {}, version: '1.2.3', level: '7' };
    const vals = (d) => {
      const box = document.createElement('div');
      box.innerHTML = dashBody(d);
      return {
        // The core's four cards; the edition's status cards come after them.
        main: [...box.querySelectorAll('.kpis .scard')].slice(0, 4).map((e) => e.querySelector('.val').textContent),
        sub: [...box.querySelectorAll('.kpis .scard')].slice(0, 4).map((e) => e.querySelector('.sub').textContent),
        level: [...box.querySelectorAll('.kpis .scard')].slice(0, 4).map((e) => ['ok', 'warn', 'bad'].find((l) => e.classList.contains(l))),
        notes: [...box.querySelectorAll('.note')].map((e) => e.textContent),
      };
    };
    const now = new Date().toISOString();
    return {
      plain: vals(base),
      security: vals({ ...base, apt: { packages: [{ name: 'a', security: true }, { name: 'b' }], checked: now } }),
      updates: vals({ ...base, apt: { packages: [{ name: 'a' }], checked: now, reboot_required: true } }),
      current: vals({ ...base, apt: { packages: [], checked: now }, panel_update: { checked: now, error: '' } }),
      stopped: vals({ ...base, services: svc(9, [2, 5]) }),
      agent: vals({ ...base, services: null, agent_error: 'Agent nicht erreichbar' }),
      disk85: vals({ ...base, sys: { ...base.sys, disk_used: 85 * GiB } }),
      disk84: vals({ ...base, sys: { ...base.sys, disk_used: 84 * GiB } }),
      pending: vals({ ...base, panel_update: { latest: { version: '1.3.0' }, steps: [{ level: 8 }] } }),
    };
  });
  assert.deepEqual(out.plain.main, ['Noch nicht geprüft', 'Nicht nötig', 'Alle 4 laufen', 'Version 1.2.3']);
  assert.deepEqual(out.plain.level, ['warn', 'ok', 'ok', 'ok']);
  assert.deepEqual(out.plain.sub, ['Prüfung läuft automatisch alle 12 Std.', 'läuft seit 3 Tage', 'dienst0, dienst1, dienst2 …', 'Stand 7 · Linux']);
  assert.equal(out.security.main[0], '2 Updates');
  assert.equal(out.security.level[0], 'bad');
  assert.equal(out.security.sub[0], '1 Sicherheitsupdate · geprüft gerade eben');
  assert.equal(out.updates.main[0], '1 Update');
  assert.equal(out.updates.level[0], 'warn');
  assert.deepEqual([out.updates.main[1], out.updates.sub[1], out.updates.level[1]], ['Erforderlich', 'Ein Update wird erst nach Neustart aktiv', 'warn']);
  assert.deepEqual([out.current.main[0], out.current.level[0], out.current.sub[3]], ['Alles aktuell', 'ok', 'Stand 7 · aktuell']);
  assert.deepEqual([out.stopped.main[2], out.stopped.sub[2], out.stopped.level[2]], ['2 von 9 gestoppt', 'dienst2, dienst5', 'bad']);
  assert.deepEqual([out.agent.main[2], out.agent.level[2]], ['Agent fehlt', 'bad']);
  assert.deepEqual(out.agent.notes, ['Agent nicht erreichbar']);
  assert.equal(out.disk85.notes.length, 1);
  assert.match(out.disk85.notes[0], /^Speicherplatz fast voll: 85 % belegt, nur noch 15,0 GB frei\. Statistik ansehen$/);
  assert.deepEqual(out.disk84.notes, []);
  assert.deepEqual([out.pending.main[3], out.pending.sub[3], out.pending.level[3]], ['Update 1.3.0', 'installiert: 1.2.3 · Stand 7', 'warn']);
  problems.assertNone();
  await context.close();
});
