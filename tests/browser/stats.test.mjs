// The statistics page: tiles, the six charts drawn by the page's own SVG
// code, hovering, the remembered range and the process list. One panel runs
// with the sampler's demonstration history, one starts without any history.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, startPanel, openContext, login, screenshotPath, motionless } from './harness.mjs';

let filled;
let browser;

usePanel(
  (p, b) => {
    filled = p;
    browser = b;
  },
  { PANEL_TEST_STATS: '1' },
);

const CHARTS = [
  ['cpu', 'CPU', ['CPU']],
  ['mem', 'Arbeitsspeicher', ['belegt', 'Swap']],
  ['net', 'Netzwerk', ['gesendet', 'empfangen']],
  ['io', 'Festplatte (Lesen/Schreiben)', ['schreiben', 'lesen']],
  ['load', 'Systemlast (Load)', ['Load (1 min)', 'Kerne']],
  ['disk', 'Speicherplatz (Dateisystem /)', ['belegt']],
];

async function openStats(page, panel) {
  await login(page, panel);
  await page.evaluate(() => (location.hash = '#/stats'));
  await page.locator('main h1', { hasText: 'Statistik' }).waitFor();
}

test('with a history the page draws tiles, six charts, tooltips and the process list', async () => {
  const { context, page, problems } = await openContext(browser, filled);
  let range = null;
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/stats/server') range = u.searchParams.get('range');
  });
  await page.addInitScript(() => localStorage.removeItem('stats-range'));
  await openStats(page, filled);
  await page.locator('[data-chart=cpu] svg').waitFor();
  assert.equal(range, '24h', 'without a remembered range the page asks for 24 hours');
  assert.equal(await page.locator('.seg button.on').innerText(), '24 Stunden');
  assert.match(await page.locator('[data-host]').innerText(), / · läuft seit \d+ (Tag|Tage|Std\.|Min\.)$/);

  const tiles = await page.locator('[data-tiles] .stat .lbl').allInnerTexts();
  assert.deepEqual(tiles, ['CPU', 'Arbeitsspeicher', 'Speicherplatz (Dateisystem /)', 'Netzwerk (letzte Minute)']);
  assert.match(await page.locator('[data-tiles] .stat').first().innerText(), /\d+ %[\s\S]*(1 Kern|\d+ Kerne) · Load /);
  assert.match(await page.locator('[data-tiles] .stat').nth(3).locator('.val').innerText(), /\/s$/);

  for (const [key, title, labels] of CHARTS) {
    const chart = page.locator(`[data-chart=${key}]`);
    assert.equal(await chart.locator('xpath=..').locator('h2').innerText(), title);
    assert.deepEqual(await chart.locator('.legend .lg').allInnerTexts(), labels, `legend of ${title}`);
    assert.equal(await chart.locator('path.ln').count(), labels.length, `one line per series in ${title}`);
    const d = await chart.locator('path.ln').first().getAttribute('d');
    assert.ok(d.split('L').length > 100, `${title} draws the whole day (${d.split('L').length} points)`);
    assert.equal(await chart.locator('text.yl').count(), 5, `five grid labels in ${title}`);
    const xl = await chart.locator('text.xl').allTextContents();
    assert.equal(xl.length, 6);
    for (const t of xl) assert.match(t, /^\d\d:\d\d$/, 'hours and minutes on the 24-hour axis');
  }
  assert.equal(await page.locator('[data-chart=cpu] text.yl').last().textContent(), '100 %');
  assert.equal(await page.locator('[data-chart=cpu] path.area').count(), 1);
  assert.equal(await page.locator('[data-chart=net] path.area').count(), 0);
  const cores = await page.locator('[data-chart=load] path.ln').nth(1).getAttribute('d');
  const ys = new Set(cores.split(/[ML]/).filter(Boolean).map((p) => p.split(',')[1]));
  assert.equal(ys.size, 1, 'the "Kerne" line is flat');

  const box = await page.locator('[data-chart=cpu] svg').boundingBox();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2);
  const tip = page.locator('[data-chart=cpu] .tip');
  await tip.waitFor();
  assert.match(await tip.innerText(), /^\d\d\.\d\d\. \d\d:\d\d\nCPU\s+\d+ %$/);
  assert.equal(await page.locator('[data-chart=cpu] .guide.hid').count(), 0);
  const tipBox = await tip.boundingBox();
  const chartBox = await page.locator('[data-chart=cpu]').boundingBox();
  assert.ok(tipBox.x >= chartBox.x && tipBox.x + tipBox.width <= chartBox.x + chartBox.width + 1, 'the tooltip stays inside the chart');
  await page.mouse.move(5, 5);
  await tip.waitFor({ state: 'hidden' });

  const procs = page.locator('[data-procs] tbody tr');
  await procs.first().waitFor({ timeout: 10000 });
  assert.deepEqual(await page.locator('[data-procs] th').allInnerTexts(), ['Prozess', 'Benutzer', 'PID', 'CPU', 'RAM']);
  assert.ok((await procs.count()) <= 12);
  assert.match(await procs.first().locator('td').nth(3).innerText(), /^\d+,\d %$/);
  await motionless(page);
  await page.screenshot({ path: screenshotPath('stats.png'), fullPage: true });
  problems.assertNone();
  await context.close();
});

test('a scale without data or with small values labels every grid line with its own value', async () => {
  const { context, page, problems } = await openContext(browser, filled);
  await page.goto(filled.url + '/');
  await page.locator('form.login-card').waitFor();
  // [chart, formatter, largest value, grid labels from the base up when they
  // are known exactly; else only their being distinct is checked]
  const cases = [
    ['line', 'fmtNum', 0, ['0', '1', '2', '3', '4']],
    ['line', 'fmtRate', 0, ['0 B/s', '1 B/s', '2 B/s', '3 B/s', '4 B/s']],
    ['line', 'fmtNum', 2, ['0', '1', '2', '3', '4']],
    ['line', 'fmtRate', 2300, null],
    ['line', 'fmtBytes', 3 * 1024 ** 3, null],
    ['bar', 'fmtNum', 0, ['0', '1', '2', '3', '4']],
    ['bar', 'fmtNum', 3, null],
    ['bar', 'fmtNum', 12345, ['0', '3.750', '7.500', '11.250', '15.000']],
  ];
  const got = await page.evaluate((cases) => cases.map(([kind, f, v]) => {
    const el = document.createElement('div');
    el.style.width = '600px';
    document.body.append(el);
    const values = [0, v, 0];
    if (kind === 'line') lineChart(el, { xs: [0, 60, 120], series: [{ label: 'a', cls: 's1', values }], fmt: globalThis[f] });
    else barChart(el, { labels: ['1', '2', '3'], series: [{ label: 'a', cls: 's1', values }], fmt: globalThis[f] });
    const labels = [...el.querySelectorAll('text.yl')].map((t) => t.textContent);
    el.remove();
    return labels;
  }), cases);
  cases.forEach(([kind, f, v, want], i) => {
    const labels = got[i];
    assert.equal(labels.length, 5, `${kind} chart with ${f}(${v}) keeps five grid lines`);
    assert.equal(new Set(labels).size, 5, `${kind} chart with ${f}(${v}) repeats no label: ${labels.join(', ')}`);
    if (want) assert.deepEqual(labels, want, `${kind} chart with ${f}(${v})`);
  });
  await page.evaluate(() => {
    document.body.replaceChildren();
    const el = document.createElement('div');
    el.className = 'card pad';
    document.body.append(el);
    lineChart(el, { xs: [0, 60, 120], series: [{ label: 'gesendet', cls: 's1', values: [0, 0, 0] }, { label: 'empfangen', cls: 's2', values: [0, 0, 0] }], fmt: fmtRate, title: 'Netzwerk' });
  });
  await page.screenshot({ path: screenshotPath('stats-chart-without-data.png') });
  problems.assertNone();
  await context.close();
});

test('the chosen range is remembered across a reload and switches the axis to days', async () => {
  const { context, page, problems } = await openContext(browser, filled);
  const ranges = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/stats/server') ranges.push(u.searchParams.get('range'));
  });
  await openStats(page, filled);
  await page.locator('[data-chart=cpu] svg').waitFor();
  await page.click('.seg button[data-range="7d"]');
  await page.waitForFunction(() => /^\d\d\.\d\d\.$/.test(document.querySelector('[data-chart=cpu] text.xl')?.textContent || ''));
  assert.equal(ranges.at(-1), '7d');
  assert.equal(await page.locator('.seg button.on').innerText(), '7 Tage');
  assert.equal(await page.evaluate(() => localStorage.getItem('stats-range')), '7d');

  await page.reload();
  await page.locator('[data-chart=cpu] svg').waitFor();
  assert.equal(await page.locator('.seg button.on').innerText(), '7 Tage');
  assert.equal(ranges.at(-1), '7d');
  problems.assertNone();
  await context.close();
});

test('without any measurement every chart says so', async (t) => {
  // Started here: the sampler takes its first measurement a minute after the start.
  const fresh = await startPanel();
  t.after(() => fresh.stop());
  const { context, page, problems } = await openContext(browser, fresh);
  await openStats(page, fresh);
  await page.locator('[data-chart=cpu] .chart-empty', { hasText: 'Noch keine Messwerte' }).waitFor();
  for (const [key] of CHARTS) {
    assert.equal(
      await page.locator(`[data-chart=${key}]`).innerText(),
      'Noch keine Messwerte – die erste Messung erfolgt nach einer Minute.',
    );
  }
  assert.match(await page.locator('[data-tiles] .stat').nth(3).locator('.val').innerText(), /^0 B\/s$/);
  problems.assertNone();
  await context.close();
});
