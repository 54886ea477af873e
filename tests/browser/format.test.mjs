// The shell's formatters and small helpers as the pages see them in the
// browser, plus the accent palettes and bar levels of the style sheet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext } from './harness.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

async function loginPage() {
  const ctx = await openContext(browser, panel);
  await ctx.page.goto(panel.url + '/');
  await ctx.page.locator('form.login-card').waitFor();
  return ctx;
}

test('fmtBytes, pct, fmtUptime and niceMax', async () => {
  const { context, page, problems } = await loginPage();
  const GiB = 1024 ** 3;
  const cases = [
    ['fmtBytes', 0, '0 B'],
    ['fmtBytes', null, '0 B'],
    ['fmtBytes', 1023, '1023 B'],
    ['fmtBytes', 1024, '1 KB'],
    ['fmtBytes', 1536, '2 KB'],
    ['fmtBytes', 5 * 1024 * 1024, '5 MB'],
    ['fmtBytes', 1.5 * GiB, '1,5 GB'],
    ['fmtBytes', 80 * GiB, '80,0 GB'],
    ['fmtBytes', 2.25 * 1024 * GiB, '2,3 TB'],
    ['fmtBytes', 2048 * 1024 * GiB, '2048,0 TB'],
    ['fmtRate', 1536, '2 KB/s'],
    ['fmtNum', 1234567.4, '1.234.567'],
    ['fmtUptime', 3 * 3600 + 59, '3 Std.'],
    ['fmtUptime', 13 * 60 + 5, '13 Min.'],
    ['fmtUptime', 0, '0 Min.'],
    ['fmtUptime', 86400, '1 Tag'],
    ['fmtUptime', 5 * 86400 + 7200, '5 Tage'],
    ['niceMax', 0, 1],
    ['niceMax', -3, 1],
    ['niceMax', 0.7, 0.8],
    ['niceMax', 1, 1],
    ['niceMax', 1.05, 1.2],
    ['niceMax', 105, 120],
    ['niceMax', 7.3e9, 8e9],
    ['niceMax', 9.1, 10],
  ];
  const got = await page.evaluate((cases) => cases.map(([f, v]) => globalThis[f](v)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  const pcts = await page.evaluate(() => [pct(1, 3), pct(2, 3), pct(5, 0), pct(150, 100), pct(0, 10)]);
  assert.deepEqual(pcts, [33, 67, 0, 100, 0]);
  problems.assertNone();
  await context.close();
});

test('plural names one thing in the singular and every other count in the plural', async () => {
  const { context, page, problems } = await loginPage();
  const cases = [
    [1, '1 Datei'],
    ['1', '1 Datei'],
    [0, '0 Dateien'],
    [2, '2 Dateien'],
    [1.4, '1 Datei'],
    [-1, '-1 Datei'],
    [1.5, '2 Dateien'],
    [12345, '12.345 Dateien'],
    [undefined, '0 Dateien'],
  ];
  const got = await page.evaluate((cases) => cases.map(([n]) => plural(n, 'Datei', 'Dateien')), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
  problems.assertNone();
  await context.close();
});

test('fmtAgo, fmtDate and fmtDay treat the zero time as unset', async () => {
  const { context, page, problems } = await loginPage();
  const got = await page.evaluate(() => {
    const ago = (ms) => new Date(Date.now() - ms).toISOString();
    const min = 60000;
    return [
      fmtAgo(ago(10 * 1000)),
      fmtAgo(ago(5 * min)),
      fmtAgo(ago(59 * min)),
      fmtAgo(ago(90 * min)),
      fmtAgo(ago(23 * 60 * min)),
      fmtAgo(ago(30 * 60 * min)),
      fmtAgo(ago(3 * 1440 * min)),
      fmtAgo(ago(-5 * min)),
      fmtAgo('0001-01-01T00:00:00Z'),
      fmtAgo(''),
      fmtDate('0001-01-01T00:00:00Z'),
      fmtDate(null),
      fmtDate('2024-03-05T14:07:00+01:00'),
      fmtDay('0001-01-01T00:00:00Z'),
      fmtDay(''),
      fmtDay('2024-03-05T14:07:00+01:00'),
    ];
  });
  assert.deepEqual(got, [
    'gerade eben',
    'vor 5 Min.',
    'vor 59 Min.',
    'vor 2 Std.',
    'vor 23 Std.',
    'vor 1 Tag',
    'vor 3 Tagen',
    'gerade eben',
    'nie',
    'nie',
    '–',
    '–',
    '05.03.2024, 14:07',
    'unbefristet',
    'unbefristet',
    '05.03.2024',
  ]);
  problems.assertNone();
  await context.close();
});

test('dates and whole numbers read as the browser\'s own de-DE formatting writes them', async () => {
  for (const timezoneId of ['Europe/Berlin', 'America/Sao_Paulo', 'Asia/Kathmandu']) {
    const { context, page, problems } = await openContext(browser, panel, { timezoneId });
    await page.goto(panel.url + '/');
    await page.locator('form.login-card').waitFor();
    const diff = await page.evaluate(() => {
      const out = [];
      const times = ['2024-03-31T00:59:00Z', '2024-03-31T01:00:00Z', '2024-10-27T00:30:00Z', '2024-12-31T23:59:59Z',
        '2025-01-01T00:00:00Z', '2024-02-29T12:00:00+14:00', '0999-06-01T12:00:00Z', '2099-07-04T09:05:00-07:00'];
      for (let h = 0; h < 48; h += 5) times.push(new Date(Date.UTC(2026, 5, 14, h, h % 60)).toISOString());
      for (const t of times) {
        const d = new Date(t);
        const day = d.toLocaleDateString('de-DE', { day: '2-digit', month: '2-digit', year: 'numeric' });
        const full = d.toLocaleString('de-DE', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
        if (fmtDay(t) !== day) out.push(`fmtDay ${t}: ${fmtDay(t)} ≠ ${day}`);
        if (fmtDate(t) !== full) out.push(`fmtDate ${t}: ${fmtDate(t)} ≠ ${full}`);
      }
      const nums = [0, 7, 999, 1000, 1234.4, 1234.5, 99999, 100000, 123456, 1234567, -1, -999, -1000, -1234567.6,
        Number.MAX_SAFE_INTEGER, -Number.MAX_SAFE_INTEGER, 1e21, '4711'];
      for (const n of nums) {
        const want = Math.round(Number(n)).toLocaleString('de-DE');
        if (fmtNum(n) !== want) out.push(`fmtNum ${n}: ${fmtNum(n)} ≠ ${want}`);
      }
      return out;
    });
    assert.deepEqual(diff, [], timezoneId);
    problems.assertNone();
    await context.close();
  }
});

test('esc neutralises markup, icon draws known names only', async () => {
  const { context, page, problems } = await loginPage();
  const got = await page.evaluate(() => [esc(`<a href="x" title='y'>&amp;</a>`), esc(null), esc(undefined), esc(0), icon('nope'), icon('bell').startsWith('<svg class="ic"')]);
  assert.deepEqual(got, ['&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;', '', '', '0', '', true]);
  const names = await page.evaluate(() => Object.keys(ICON).sort());
  const spec = 'news dashboard stats domains files sftp databases cron ssl redirects logs php services updates account servers sysinfo components tasks download check alert bell tools power clock dns ip backup mail shield support settings';
  assert.deepEqual(names, spec.split(' ').sort());
  problems.assertNone();
  await context.close();
});

test('bars turn orange from 80 % and red from 92 %, widths are set from script', async () => {
  const { context, page, problems } = await loginPage();
  const got = await page.evaluate(async () => {
    const box = document.createElement('div');
    box.innerHTML = [79, 80, 91, 92, 100].map((p) => bar(p)).join('');
    document.body.appendChild(box);
    paintBars(box);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return [...box.querySelectorAll('.bar')].map((b) => [b.classList.contains('warn'), b.classList.contains('bad'), b.firstElementChild.style.width]);
  });
  assert.deepEqual(got, [
    [false, false, '79%'],
    [true, false, '80%'],
    [true, false, '91%'],
    [false, true, '92%'],
    [false, true, '100%'],
  ]);
  problems.assertNone();
  await context.close();
});

test('the accent comes from --tz-accent before the first paint; unknown accents stay blue', async () => {
  for (const [accent, expected, attr] of [
    ['green', '#1A7F37', 'green'],
    ['violet', '#7A4FD0', 'violet'],
    ['', '#1F6FEB', 'blue'],
    ['pink', '#1F6FEB', 'pink'],
  ]) {
    const { context, page, problems } = await openContext(browser, panel);
    // Stands in for an edition's theme.css that picks the accent.
    await page.route('**/theme.css', (route) => route.fulfill({ status: 200, contentType: 'text/css', body: accent ? `:root { --tz-accent: ${accent}; }` : '' }));
    await page.goto(panel.url + '/');
    await page.locator('form.login-card').waitFor();
    const got = await page.evaluate(() => [document.documentElement.dataset.accent, document.documentElement.dataset.theme, getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()]);
    assert.deepEqual(got, [attr, 'light', expected], `accent ${accent || '(none)'}`);
    const button = await page.evaluate(() => getComputedStyle(document.querySelector('button.pri')).backgroundColor);
    const hex = '#' + button.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('').toUpperCase();
    assert.equal(hex, expected, 'the primary button follows the accent');
    problems.assertNone();
    await context.close();
  }
});

test('charts without data label their value axis with distinct values only', async () => {
  const { context, page, problems } = await loginPage();
  const got = await page.evaluate(() => {
    const box = document.createElement('div');
    box.style.width = '600px';
    document.body.appendChild(box);
    const axis = () => [...box.querySelectorAll('text.yl')].map((t) => t.textContent);
    const xs = [1, 2, 3].map((i) => new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString());
    const out = {};
    lineChart(box, { xs, series: [{ label: 'Last', cls: 's1', values: [0, 0, 0] }] });
    out.line = axis();
    lineChart(box, { xs, fmt: fmtRate, series: [{ label: 'Netz', cls: 's1', values: [0, 0, 0] }] });
    out.rate = axis();
    barChart(box, { labels: ['a', 'b'], series: [{ label: 'Besucher', cls: 's1', values: [0, 0] }] });
    out.bars = axis();
    lineChart(box, { xs, series: [{ label: 'Last', cls: 's1', values: [0, 50, 95] }] });
    out.data = axis();
    return out;
  });
  assert.deepEqual(got.line, ['0', '1', '2', '3', '4']);
  assert.deepEqual(got.rate, ['0 B/s', '1 B/s', '2 B/s', '3 B/s', '4 B/s']);
  assert.deepEqual(got.bars, ['0', '1', '2', '3', '4']);
  assert.deepEqual(got.data, ['0', '25', '50', '75', '100'], 'with data the scale stays as it was');
  problems.assertNone();
  await context.close();
});
