// The firewall page against the test-mode agent, whose rules live in a file
// of its data folder: rules added, refused, blocked and deleted, and the
// firewall switched on and off through its job.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, screenshotPath } from './harness.mjs';
import { go, call, actionToast, jobDialogEnd } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const figures = (page) => page.locator('.fig').evaluateAll((fs) => fs.map((f) => [...f.children].map((c) => c.textContent)));
const ruleRows = (page) => page.locator('[data-fw-rules] tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
const needStatus = (page) => page.locator('[data-fw-needs] tbody tr').evaluateAll((trs) => Object.fromEntries(trs.map((tr) => [tr.cells[0].textContent, tr.cells[2].textContent])));

async function openFirewall(page) {
  await go(page, '#/tools');
  await page.locator('[data-hub]').waitFor();
  await go(page, '#/tools/firewall');
  await page.locator('[data-fw-rules]').waitFor();
}

// The bodies the page posts to the rule route, in order.
function ruleBodies(page) {
  const bodies = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/firewall/rules') bodies.push(r.postDataJSON());
  });
  return bodies;
}

test('rules are added, a lock-out is refused in the dialog, an address is blocked and a rule deleted', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/firewall\/rules$/);
  await login(page, panel);
  const status = (await call(context, panel, 'GET', '/api/firewall')).json;
  assert.equal(status.active, false);
  await openFirewall(page);
  const bodies = ruleBodies(page);
  assert.equal(await page.locator('main .head .hs').innerText(), 'Eingehende Verbindungen nur auf freigegebene Ports – alles andere wird abgewiesen');
  assert.equal(await page.locator('main .head .ha button').innerText(), 'Einschalten');
  assert.deepEqual(await figures(page), [
    ['Firewall', 'aus', 'alle Ports sind von außen erreichbar'],
    ['Freigaben', '0', 'Regeln „erlauben“'],
    ['Sperren', '0', 'gesperrte IPs oder Ports'],
    ['SSH-Port', '22', 'bleibt immer offen'],
  ]);
  assert.match(await page.locator('main .note').innerText(), /^Die Firewall ist aus\. Beim Einschalten werden zuerst alle unten genannten Ports freigegeben/);
  assert.equal(await page.locator('[data-fw-rules] .empty').innerText(), 'Noch keine Regeln.');
  const needs = await needStatus(page);
  assert.deepEqual(Object.keys(needs).slice(0, 2), ['22/tcp', `${panel.port}/tcp`]);
  assert.ok(Object.values(needs).every((s) => s === 'wird freigegeben'), JSON.stringify(needs));

  const dlg = page.locator('dialog#modal[open]');
  await page.click('[data-fw-add]');
  await dlg.locator('h2', { hasText: 'Regel hinzufügen' }).waitFor();
  assert.equal(await dlg.locator('select[name=proto]').inputValue(), 'tcp');
  assert.equal(await dlg.locator('input[name=comment]').getAttribute('maxlength'), '60');
  await dlg.locator('input[name=port]').fill(' 8080 ');
  await dlg.locator('input[name=comment]').fill('Node-App');
  await actionToast(page, 'Regel hinzugefügt', () => dlg.locator('button[type=submit]', { hasText: 'Hinzufügen' }).click());
  assert.deepEqual(bodies.at(-1), { action: 'allow', port: '8080', proto: 'tcp', from: '', comment: 'Node-App' });
  await page.locator('[data-fw-rules] tbody tr', { hasText: '8080/tcp' }).waitFor();
  assert.deepEqual(await ruleRows(page), [['1', '8080/tcp', 'erlaubt', 'überall', 'Node-App', 'Löschen']]);

  // Denying SSH for everyone would lock the administrator out.
  await page.click('[data-fw-add]');
  await dlg.locator('h2', { hasText: 'Regel hinzufügen' }).waitFor();
  await dlg.locator('select[name=action]').selectOption('deny');
  await dlg.locator('select[name=proto]').selectOption({ label: 'TCP und UDP' });
  await dlg.locator('input[name=port]').fill('22');
  await dlg.locator('button[type=submit]').click();
  const refusal = 'dieser Port wird für den Zugang zum Server gebraucht (SSH) und kann nicht für alle gesperrt werden';
  await dlg.locator('[data-err]', { hasText: refusal }).waitFor();
  assert.deepEqual(bodies.at(-1), { action: 'deny', port: '22', proto: '', from: '', comment: '' });
  assert.equal(await dlg.locator('input[name=port]').getAttribute('aria-invalid'), 'true');
  assert.equal(await dlg.locator('input[name=port]').inputValue(), '22', 'the input is kept');
  // Ports beyond 1–65535 and ranges that run backwards are refused in the
  // dialog, before anything is sent, and by the server as well.
  await dlg.locator('select[name=action]').selectOption('allow');
  const sent = bodies.length;
  for (const port of ['0', '65536', '99999', '10:5']) {
    await dlg.locator('input[name=port]').fill(port);
    await dlg.locator('button[type=submit]').click();
    await dlg.locator('.ferr', { hasText: 'Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)' }).waitFor();
    assert.equal(await dlg.locator('input[name=port]').getAttribute('aria-invalid'), 'true', port);
  }
  assert.equal(bodies.length, sent, 'nothing sent for a port out of range');
  problems.allow(400, /^\/api\/firewall\/rules$/);
  const direct = await call(context, panel, 'POST', '/api/firewall/rules', { action: 'allow', port: '99999', proto: 'tcp', from: '', comment: '' });
  assert.deepEqual([direct.status, direct.json.error], [400, 'Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)']);
  await dlg.locator('.mf button', { hasText: 'Abbrechen' }).click();

  await page.click('[data-fw-block]');
  await dlg.locator('h2', { hasText: 'IP-Adresse sperren' }).waitFor();
  assert.equal(await dlg.locator('input[name=from]').getAttribute('required'), '');
  await dlg.locator('input[name=from]').fill('203.0.113.7 ');
  await dlg.locator('input[name=comment]').fill('Angriffe auf Login');
  await actionToast(page, 'IP-Adresse gesperrt', () => dlg.locator('button.danger[type=submit]', { hasText: 'Sperren' }).click());
  assert.deepEqual(bodies.at(-1), { action: 'deny', from: '203.0.113.7', comment: 'Angriffe auf Login' });
  await page.locator('[data-fw-rules] tbody tr', { hasText: '203.0.113.7' }).waitFor();
  assert.deepEqual(await ruleRows(page), [
    ['1', 'Anywhere', 'gesperrt', '203.0.113.7', 'Angriffe auf Login', 'Löschen'],
    ['2', '8080/tcp', 'erlaubt', 'überall', 'Node-App', 'Löschen'],
  ]);
  assert.deepEqual((await figures(page)).map((f) => f[1]), ['aus', '1', '1', '22']);

  const raw = (await call(context, panel, 'GET', '/api/firewall')).json.rules[1].raw;
  await page.locator('[data-fw-rules] tbody tr', { hasText: '8080/tcp' }).locator('button', { hasText: 'Löschen' }).click();
  await dlg.locator('h2', { hasText: 'Regel löschen?' }).waitFor();
  assert.equal(await dlg.locator('.mb pre').innerText(), raw);
  await actionToast(page, 'Regel gelöscht', () => dlg.locator('[data-ok]', { hasText: 'Löschen' }).click());
  await page.locator('[data-fw-rules] tbody tr', { hasText: '8080/tcp' }).waitFor({ state: 'detached' });
  // The list is drawn anew after the deletion: the row left is counted in
  // the new one, not in the gap between the two.
  await page.locator('[data-fw-rules] tbody tr', { hasText: '203.0.113.7' }).waitFor();
  assert.equal((await ruleRows(page)).length, 1);
  problems.assertNone();
  await context.close();
});

test('switching on opens the needs first, guards the access rules, and a need without its rule shows "fehlt"', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await openFirewall(page);
  const needs = (await call(context, panel, 'GET', '/api/firewall')).json.needs;
  const dlg = page.locator('dialog#modal[open]');
  await page.locator('main .head .ha button', { hasText: 'Einschalten' }).click();
  await dlg.locator('h2', { hasText: 'Firewall einschalten?' }).waitFor();
  assert.equal(await dlg.locator('.mb').innerText(),
    `Zuerst werden freigegeben: ${needs.map((n) => n.port).join(', ')}. Danach wird alles andere von außen abgewiesen.`);
  await dlg.locator('[data-ok]', { hasText: 'Einschalten' }).click();
  assert.equal(await jobDialogEnd(page, 'Firewall einschalten'), 'erfolgreich');
  await page.locator('main .head .ha button', { hasText: 'Ausschalten' }).waitFor();
  await dlg.locator('.mf button', { hasText: 'Schließen' }).click();
  assert.equal((await figures(page))[0][1], 'an');
  assert.equal(await page.locator('main .note:not(.bad)').count(), 0, 'no off note');
  assert.ok(Object.values(await needStatus(page)).every((s) => s === 'frei'));
  // The open rules of SSH and the panel keep the access and cannot be deleted.
  for (const port of ['22/tcp', `${panel.port}/tcp`]) {
    const row = page.locator('[data-fw-rules] tbody tr').filter({ has: page.locator('td:nth-child(2)', { hasText: new RegExp(`^${port}$`) }) });
    assert.equal(await row.locator('td').last().innerText(), 'geschützt', port);
    assert.equal(await row.locator('td').last().locator('span').getAttribute('title'), 'hält den Zugang offen');
    assert.equal(await row.locator('button').count(), 0, port);
  }
  await page.screenshot({ path: screenshotPath('firewall.png'), fullPage: true });

  // Open to one network only does not count as open for the need.
  const third = needs[2];
  const [port, proto] = third.port.split('/');
  const narrow = await call(context, panel, 'POST', '/api/firewall/rules', { action: 'allow', port, proto, from: '198.51.100.0/24', comment: '' });
  assert.equal(narrow.status, 200, narrow.text);
  await openFirewall(page);
  await page.locator('[data-fw-rules] tbody tr', { hasText: '198.51.100.0/24' }).waitFor();
  const row = page.locator('[data-fw-rules] tbody tr').filter({ has: page.locator('td:nth-child(2)', { hasText: new RegExp(`^${third.port}$`) }) }).filter({ hasText: 'überall' });
  await row.locator('button', { hasText: 'Löschen' }).click();
  await actionToast(page, 'Regel gelöscht', () => dlg.locator('[data-ok]').click());
  await page.locator('[data-fw-needs] tbody tr', { hasText: third.port }).locator('.b', { hasText: 'fehlt' }).waitFor();

  await page.locator('main .head .ha button', { hasText: 'Ausschalten' }).click();
  await dlg.locator('h2', { hasText: 'Firewall ausschalten?' }).waitFor();
  assert.equal(await dlg.locator('.mb').innerText(), 'Danach sind wieder alle Ports von außen erreichbar.');
  assert.match(await dlg.locator('[data-ok]').getAttribute('class'), /danger/);
  await dlg.locator('[data-ok]').click();
  assert.equal(await jobDialogEnd(page, 'Firewall ausschalten'), 'erfolgreich');
  await page.locator('main .head .ha button.pri', { hasText: 'Einschalten' }).waitFor();
  assert.equal((await figures(page))[0][1], 'aus');
  assert.equal(await page.locator('[data-fw-needs] tbody tr', { hasText: third.port }).locator('.b').innerText(), 'wird freigegeben');
  problems.assertNone();
  await context.close();
});
