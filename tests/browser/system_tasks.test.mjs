// The task manager: the real process list of the web process, the filter,
// the four sort orders, the cut at 300 rows, and ending a process through
// the dialog (the test-mode agent checks the process but sends no signal).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { usePanel, openContext, login, screenshotPath, eventually } from './harness.mjs';
import { go, actionToast, toastWith } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const sleeper = spawn('sleep', ['600'], { stdio: 'ignore' });
after(() => sleeper.kill());

const procs = (page) => page.locator('[data-procs] tbody tr');
const column = (page, i) => procs(page).evaluateAll((trs, n) => trs.map((tr) => tr.cells[n].textContent), i);

async function openTasks(page) {
  await go(page, '#/tasks');
  await page.locator('[data-procs] [data-count]').waitFor({ timeout: 15000 });
}

function proc(pid, name, user, cpu, rss, cmd) {
  return { pid, name, user, cpu, rss, cmd };
}

test('the list is this machine\'s, found by the filter, and ending a process asks first', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await openTasks(page);
  assert.equal(await page.locator('main .head .hs').innerText(), 'Alle laufenden Prozesse – CPU über eine Sekunde gemessen');
  assert.equal(await page.locator('[data-filter]').getAttribute('placeholder'), 'Filtern (Name, Benutzer, Befehl) …');
  assert.ok((await procs(page).count()) > 3);
  await page.screenshot({ path: screenshotPath('task-manager.png'), fullPage: false });

  await page.fill('[data-filter]', String(sleeper.pid));
  const row = page.locator('[data-procs] tbody tr', { hasText: 'sleep 600' });
  await row.waitFor();
  assert.equal(await row.locator('td').nth(2).innerText(), String(sleeper.pid));
  assert.equal(await row.locator('.tcmd').getAttribute('title'), 'sleep 600', 'the full command line is the tooltip');

  const kills = [];
  page.on('request', (r) => {
    if (/\/api\/tasks\/\d+\/kill$/.test(new URL(r.url()).pathname)) kills.push([new URL(r.url()).pathname, r.postDataJSON()]);
  });
  let lists = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/tasks') lists++;
  });
  await row.locator('button', { hasText: 'Beenden' }).click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'Prozess beenden' }).waitFor();
  assert.match(await dlg.locator('.mb').innerText(), new RegExp(`^sleep \\(PID ${sleeper.pid}\\) beenden\\?\\n[\\s\\S]*„Erzwingen“ beendet ihn sofort`));
  assert.deepEqual(await dlg.locator('.mf button').allInnerTexts(), ['Abbrechen', 'Erzwingen', 'Beenden']);
  await dlg.locator('button', { hasText: 'Abbrechen' }).click();
  await dlg.waitFor({ state: 'detached' }).catch(() => {});
  assert.equal(await page.locator('dialog#modal').evaluate((d) => d.open), false);
  assert.equal(kills.length, 0, 'nothing is sent before the choice');

  for (const [label, signal] of [['Beenden', 'TERM'], ['Erzwingen', 'KILL']]) {
    const before = lists;
    await page.locator('[data-procs] tbody tr', { hasText: 'sleep 600' }).locator('button').click();
    await actionToast(page, 'sleep beendet', () => dlg.locator('.mf button', { hasText: new RegExp(`^${label}$`) }).click());
    assert.equal(await page.locator('dialog#modal').evaluate((d) => d.open), false);
    assert.deepEqual(kills.at(-1), [`/api/tasks/${sleeper.pid}/kill`, { signal }]);
    assert.ok(await eventually(() => lists > before, 10000), 'the list is loaded again');
    await page.locator('[data-refresh]:not([disabled])').waitFor({ timeout: 15000 });
  }
  assert.equal(await page.locator('[data-filter]').inputValue(), String(sleeper.pid), 'the filter survives the reload');
  problems.assertNone();
  await context.close();
});

test('a refusal of the agent keeps the dialog open', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/tasks\/1\/kill$/);
  await login(page, panel);
  await page.route('**/api/tasks', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ procs: [proc(1, 'systemd', 'root', 0, 12e6, '/sbin/init')] }) }));
  await openTasks(page);
  await procs(page).first().locator('button').click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'Prozess beenden' }).waitFor();
  await dlg.locator('.mf button.pri').click();
  await toastWith(page, 'dieser Prozess kann nicht beendet werden').waitFor();
  assert.equal(await dlg.count(), 1, 'the dialog stays');
  assert.equal(await dlg.locator('.mf button.pri').isDisabled(), false, 'and can be used again');
  problems.assertNone();
  await context.close();
});

test('filter, sort orders and the cut at 300 rows', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const list = [
    proc(40, 'Zeta', 'www-data', 2.5, 300, 'zeta --serve'),
    proc(7, 'beta', 'root', 2.5, 900, '/usr/bin/beta'),
    proc(1234, 'älter', 'w_1234', 0, 100, 'aelter'),
    proc(300, 'php-fpm', 'w_site', 12.3, 50, 'php-fpm: pool 1234'),
    proc(12345, 'nginx', 'root', 0.1, 5000, 'nginx: master'),
  ];
  let answer = list;
  await page.route('**/api/tasks', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ procs: answer }) }));
  await openTasks(page);
  // CPU first, ties by RAM.
  const names = () => procs(page).evaluateAll((trs) => trs.map((tr) => tr.cells[0].querySelector('b').textContent));
  assert.deepEqual(await names(), ['php-fpm', 'beta', 'Zeta', 'nginx', 'älter']);
  assert.deepEqual(await column(page, 3), ['12,3 %', '2,5 %', '2,5 %', '0,1 %', '0 %']);
  assert.equal(await page.locator('[data-procs] th[aria-sort]').innerText(), 'CPU');
  const sortBy = async (label) => page.locator('[data-procs] .sorter', { hasText: new RegExp(`^${label}$`) }).click();
  await sortBy('Prozess');
  assert.deepEqual(await names(), ['älter', 'beta', 'nginx', 'php-fpm', 'Zeta']);
  await sortBy('PID');
  assert.deepEqual(await column(page, 2), ['7', '40', '300', '1234', '12345']);
  await sortBy('RAM');
  assert.deepEqual(await names(), ['nginx', 'beta', 'Zeta', 'älter', 'php-fpm']);
  assert.deepEqual(await page.locator('[data-procs] thead th').allInnerTexts(), ['Prozess', 'Benutzer', 'PID', 'CPU', 'RAM', 'Aktion']);

  // 1234 as a PID, inside a longer PID, in a user name and in a command line.
  await page.fill('[data-filter]', ' 1234 ');
  assert.deepEqual((await column(page, 2)).sort(), ['1234', '12345', '300'].sort());
  await page.fill('[data-filter]', 'WWW-');
  assert.deepEqual(await names(), ['Zeta']);
  assert.equal(await page.locator('[data-count]').innerText(), '1 Prozesse');
  await page.fill('[data-filter]', 'gibt es nicht');
  assert.equal(await page.locator('[data-procs] .empty').innerText(), 'Keine Prozesse gefunden.');

  answer = Array.from({ length: 301 }, (_, i) => proc(1000 + i, 'worker', 'root', i % 7, i, 'worker --n ' + i));
  await page.fill('[data-filter]', '');
  await page.click('[data-refresh]');
  await page.locator('[data-count]', { hasText: '301 Prozesse – die ersten 300 werden angezeigt' }).waitFor();
  assert.equal(await procs(page).count(), 300);
  await page.fill('[data-filter]', 'worker --n 1');
  assert.equal(await page.locator('[data-count]').innerText(), '111 Prozesse');
  problems.assertNone();
  await context.close();
});
