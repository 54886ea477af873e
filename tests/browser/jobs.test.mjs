// The job dialog: it follows a job every 1.5 s, ends with the job, and stops
// polling as soon as it is closed or replaced. The core starts no real job
// in test mode, so the job states come from an interception of the one job
// address under test; the unknown-job case goes to the real server. The
// page's clock stands still and is moved on by the tests, so every poll
// comes exactly when the clock says and none has to be waited for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, screenshotPath, motionless } from './harness.mjs';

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

// Logs in on a clock that stands still from then on, and counts in the
// page the requests of every job address as the page makes them: a poll
// that the moved clock brings due is counted before runFor returns, so
// that "no further poll" is known without waiting for the network.
async function loginOnStoppedClock(page) {
  await page.clock.install();
  await login(page, panel);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await page.evaluate(() => {
    window.jobPolls = {};
    const send = window.fetch;
    window.fetch = (url, opts) => {
      const m = /^\/api\/jobs\/(.+)$/.exec(String(url));
      if (m) window.jobPolls[m[1]] = (window.jobPolls[m[1]] || 0) + 1;
      return send(url, opts);
    };
  });
}

function polls(page, id) {
  return page.evaluate((id) => window.jobPolls[id] || 0, id);
}

// Job states whose logs tell the polls apart: the dialog showing the nth
// log means the nth answer is drawn and the next poll is set.
function numbered(id, n) {
  return Array.from({ length: n }, (_, i) => job(id, 'running', `läuft noch (${i + 1})\n`));
}

test('the job dialog shows the log while the job runs, reports success and then stops polling', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await loginOnStoppedClock(page);
  const id = '1700000000-1';
  await feedJob(page, id, [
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
  assert.equal(await polls(page, id), 1, 'the first poll at once');
  await dlg.locator('[data-log]', { hasText: 'Schritt 1' }).waitFor();
  assert.equal(await dlg.locator('[data-badge]').innerText(), 'läuft …');
  for (const [n, log] of [[2, 'Schritt 2'], [3, 'Fertig.']]) {
    await page.clock.runFor(1499);
    assert.equal(await polls(page, id), n - 1, `poll ${n} not before 1.5 s`);
    await page.clock.runFor(1);
    assert.equal(await polls(page, id), n, `poll ${n} after 1.5 s`);
    await dlg.locator('[data-log]', { hasText: log }).waitFor();
  }
  await dlg.locator('[data-badge]', { hasText: 'erfolgreich' }).waitFor();
  assert.match(await dlg.locator('[data-badge]').getAttribute('class'), /\bok\b/);
  assert.match(await dlg.locator('[data-log]').innerText(), /Fertig\./);
  assert.equal(await page.evaluate(() => window.finished), 'done');
  await page.clock.runFor(10000);
  assert.equal(await polls(page, id), 3, 'no poll after the job ended');
  problems.assertNone();
  await context.close();
});

test('closing the job dialog, or opening another dialog, stops its poll at once', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await loginOnStoppedClock(page);
  const id = '1700000000-2';
  await feedJob(page, id, numbered(id, 4));
  const log = page.locator('#modal [data-log]');
  await page.evaluate((id) => jobModal(id, 'Langer Job'), id);
  await log.filter({ hasText: 'läuft noch (1)' }).waitFor();
  await page.clock.runFor(1500);
  await log.filter({ hasText: 'läuft noch (2)' }).waitFor();
  await page.click('#modal [data-close]');
  assert.equal(await page.locator('#modal').evaluate((d) => d.open), false);
  await page.clock.runFor(10000);
  assert.equal(await polls(page, id), 2, 'a closed dialog polls no more');

  await page.evaluate((id) => jobModal(id, 'Langer Job'), id);
  await log.filter({ hasText: 'läuft noch (3)' }).waitFor();
  await page.clock.runFor(1500);
  await log.filter({ hasText: 'läuft noch (4)' }).waitFor();
  await page.evaluate(() => openModal('<div class="mh"><h2>Anderer Dialog</h2></div><div class="mb">x</div><div class="mf"><button data-close>OK</button></div>'));
  await page.clock.runFor(10000);
  assert.equal(await polls(page, id), 4, 'a replaced dialog polls no more');
  assert.equal(await page.locator('#modal h2').innerText(), 'Anderer Dialog');
  problems.assertNone();
  await context.close();
});

test('a failed job turns the badge red; an unknown job shows the server\'s message and ends the poll', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(404, /^\/api\/jobs\/gibt-es-nicht$/);
  await loginOnStoppedClock(page);
  const id = '1700000000-3';
  await feedJob(page, id, [job(id, 'failed', 'kaputt\n\nFEHLER: geht nicht\n', { error: 'geht nicht' })]);
  await page.evaluate((id) => jobModal(id, 'Scheitert'), id);
  const badge = page.locator('#modal [data-badge]', { hasText: 'fehlgeschlagen' });
  await badge.waitFor();
  assert.match(await badge.getAttribute('class'), /\bbad\b/);

  await page.evaluate(() => jobModal('gibt-es-nicht', 'Verloren'));
  const pane = page.locator('#modal [data-log]');
  await page.waitForFunction(() => !/^Starte …$/.test(document.querySelector('#modal [data-log]').textContent));
  const text = await pane.innerText();
  assert.match(text, /^Starte …\n\S/, 'the message is appended below the start line');
  assert.match(text, /Job nicht gefunden \(Agent neu gestartet\?\)/);
  await page.clock.runFor(10000);
  assert.equal(await polls(page, 'gibt-es-nicht'), 1, 'a failed request ends the poll');
  assert.equal(await page.locator('#modal [data-badge]').innerText(), 'läuft …');
  problems.assertNone();
  await context.close();
});

for (const [size, viewport] of [['wide', { width: 1400, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
  test(`${size}: a job that reports its progress shows it as a bar with the percentage; one that does not shows none`, async () => {
    const { context, page, problems } = await openContext(browser, panel, { viewport });
    await loginOnStoppedClock(page);
    const id = '1700000000-7';
    await feedJob(page, id, [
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
    await motionless(prog.locator('.bar > i')); // the fill's width eases in
    const running = await look();
    assert.deepEqual([running.shown, running.now, running.text], [true, '40', '40 % Tabelle 3 von 8']);
    assert.ok(Math.abs(running.fill - 40) <= 2, `the bar is filled to ${running.fill} %`);
    await page.screenshot({ path: screenshotPath(`job-progress-${size}.png`) });
    await page.clock.runFor(1500);
    await dlg.locator('[data-badge]', { hasText: 'erfolgreich' }).waitFor();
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
