// The job dialog: it follows a job every 1.5 s, ends with the job, and stops
// polling as soon as it is closed or replaced. The core starts no real job
// in test mode, so the job states come from an interception of the one job
// address under test; the unknown-job case goes to the real server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, eventually, screenshotPath } from './harness.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const ZERO = '0001-01-01T00:00:00Z';

function job(id, status, log, extra = {}) {
  return { id, type: 'test.job', title: 'Testjob', status, started: new Date().toISOString(), ended: status === 'running' ? ZERO : new Date().toISOString(), log, progress: -1, ...extra };
}

// Answers the job address with the given states in turn (the last one repeats)
// and records when each poll arrived.
async function feedJob(page, id, states) {
  const hits = [];
  await page.route(`**/api/jobs/${id}`, (route) => {
    const s = states[Math.min(hits.length, states.length - 1)];
    hits.push(Date.now());
    route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(s) });
  });
  return hits;
}

async function waitHits(hits, n) {
  if (!(await eventually(() => hits.length >= n))) throw new Error(`only ${hits.length} of ${n} polls arrived`);
}

test('the job dialog shows the log while the job runs, reports success and then stops polling', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const id = '1700000000-1';
  const hits = await feedJob(page, id, [
    job(id, 'running', 'Schritt 1\n'),
    job(id, 'running', 'Schritt 1\nSchritt 2\n'),
    job(id, 'done', 'Schritt 1\nSchritt 2\n\nFertig.\n'),
  ]);
  await page.evaluate((id) => {
    window.finished = null;
    jobModal(id, 'Zertifikat <holen>', (j) => (window.finished = j.status));
  }, id);
  const dlg = page.locator('#modal');
  await dlg.locator('h2', { hasText: 'Zertifikat <holen>' }).waitFor();
  assert.equal(await dlg.locator('[data-badge]').innerText(), 'läuft …');
  await dlg.locator('[data-log]', { hasText: 'Schritt 2' }).waitFor();
  await dlg.locator('[data-badge]', { hasText: 'erfolgreich' }).waitFor({ timeout: 15000 });
  assert.match(await dlg.locator('[data-badge]').getAttribute('class'), /\bok\b/);
  assert.match(await dlg.locator('[data-log]').innerText(), /Fertig\./);
  assert.equal(await page.evaluate(() => window.finished), 'done');
  assert.equal(hits.length, 3);
  for (let i = 1; i < hits.length; i++) assert.ok(hits[i] - hits[i - 1] >= 1300, `poll ${i} came ${hits[i] - hits[i - 1]} ms after the one before`);
  await page.waitForTimeout(2500);
  assert.equal(hits.length, 3, 'no poll after the job ended');
  problems.assertNone();
  await context.close();
});

test('closing the job dialog, or opening another dialog, stops its poll at once', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  const id = '1700000000-2';
  const hits = await feedJob(page, id, [job(id, 'running', 'läuft noch\n')]);
  await page.evaluate((id) => jobModal(id, 'Langer Job'), id);
  await waitHits(hits, 2);
  await page.click('#modal [data-close]');
  assert.equal(await page.locator('#modal').evaluate((d) => d.open), false);
  const afterClose = hits.length;
  await page.waitForTimeout(3500);
  assert.equal(hits.length, afterClose, 'a closed dialog polls no more');

  await page.evaluate((id) => jobModal(id, 'Langer Job'), id);
  await waitHits(hits, afterClose + 2);
  await page.evaluate(() => openModal('<div class="mh"><h2>Anderer Dialog</h2></div><div class="mb">x</div><div class="mf"><button data-close>OK</button></div>'));
  const afterReplace = hits.length;
  await page.waitForTimeout(3500);
  assert.equal(hits.length, afterReplace, 'a replaced dialog polls no more');
  assert.equal(await page.locator('#modal h2').innerText(), 'Anderer Dialog');
  problems.assertNone();
  await context.close();
});

test('a failed job turns the badge red; an unknown job shows the server\'s message and ends the poll', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(404, /^\/api\/jobs\/gibt-es-nicht$/);
  await login(page, panel);
  const id = '1700000000-3';
  await feedJob(page, id, [job(id, 'failed', 'kaputt\n\nFEHLER: geht nicht\n', { error: 'geht nicht' })]);
  await page.evaluate((id) => jobModal(id, 'Scheitert'), id);
  const badge = page.locator('#modal [data-badge]', { hasText: 'fehlgeschlagen' });
  await badge.waitFor();
  assert.match(await badge.getAttribute('class'), /\bbad\b/);

  let unknown = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/jobs/gibt-es-nicht')) unknown++;
  });
  await page.evaluate(() => jobModal('gibt-es-nicht', 'Verloren'));
  const pane = page.locator('#modal [data-log]');
  await page.waitForFunction(() => !/^Starte …$/.test(document.querySelector('#modal [data-log]').textContent));
  const text = await pane.innerText();
  assert.match(text, /^Starte …\n\S/, 'the message is appended below the start line');
  assert.match(text, /Job nicht gefunden \(Agent neu gestartet\?\)/);
  await page.waitForTimeout(2500);
  assert.equal(unknown, 1, 'a failed request ends the poll');
  assert.equal(await page.locator('#modal [data-badge]').innerText(), 'läuft …');
  problems.assertNone();
  await context.close();
});

for (const [size, viewport] of [['wide', { width: 1400, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
  test(`${size}: a job that reports its progress shows it as a bar with the percentage; one that does not shows none`, async () => {
    const { context, page, problems } = await openContext(browser, panel, { viewport });
    await login(page, panel);
    const id = '1700000000-7';
    await feedJob(page, id, [
      job(id, 'running', 'Lese Dump …\n', { progress: 40, detail: 'Tabelle 3 von 8' }),
      job(id, 'running', 'Lese Dump …\n', { progress: 40, detail: 'Tabelle 3 von 8' }),
      job(id, 'done', 'Lese Dump …\nFertig.\n', { progress: 100, detail: '' }),
    ]);
    await page.evaluate((id) => jobModal(id, 'SQL-Import'), id);
    const dlg = page.locator('#modal');
    const prog = dlg.locator('[data-prog]');
    await prog.locator('[data-pct]', { hasText: '40 %' }).waitFor();
    const look = () =>
      prog.evaluate((p) => {
        const bar = p.querySelector('.bar');
        return {
          shown: p.getClientRects().length > 0,
          now: bar.getAttribute('aria-valuenow'),
          fill: Math.round((bar.firstElementChild.getBoundingClientRect().width / bar.getBoundingClientRect().width) * 100),
          text: p.innerText.replace(/\s+/g, ' ').trim(),
        };
      });
    await page.waitForTimeout(700); // the fill's width eases in
    const running = await look();
    assert.deepEqual([running.shown, running.now, running.text], [true, '40', '40 % Tabelle 3 von 8']);
    assert.ok(Math.abs(running.fill - 40) <= 2, `the bar is filled to ${running.fill} %`);
    await page.screenshot({ path: screenshotPath(`job-progress-${size}.png`) });
    await dlg.locator('[data-badge]', { hasText: 'erfolgreich' }).waitFor({ timeout: 15000 });
    assert.deepEqual((({ shown, now }) => ({ shown, now }))(await look()), { shown: true, now: '100' });

    const other = '1700000000-8';
    await feedJob(page, other, [job(other, 'running', 'Schritt 1\n')]);
    await page.evaluate((id) => jobModal(id, 'Ohne Fortschritt'), other);
    await dlg.locator('h2', { hasText: 'Ohne Fortschritt' }).waitFor();
    await dlg.locator('[data-log]', { hasText: 'Schritt 1' }).waitFor();
    assert.equal(await dlg.locator('[data-prog]').isVisible(), false, 'no bar without progress');
    problems.assertNone();
    await context.close();
  });
}
