// The built pages in a wide (1400 × 900) and a phone window (390 × 844):
// tables fit their card or scroll inside it with a faded edge, toasts and
// the activity button leave the page's buttons free, a failed save points at
// its field, the activity panel keeps its tabs, chart labels keep apart and
// long input stays inside the create dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, screenshotPath, motionless } from './harness.mjs';
import { createSite, go, clearToasts, issueCert } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel(
  (p, b) => {
    panel = p;
    browser = b;
  },
  { PANEL_TEST_STATS: '1' },
);

const SIZES = [
  ['wide', { width: 1400, height: 900 }],
  ['phone', { width: 390, height: 844 }],
];

// The longest names a site can have in a list: a long domain and the
// 32-character system user made from it.
const LONG = 'ein-sehr-langer-domainname-fuer-tests.example.org';

let sitesMade = null;
function sites(context) {
  sitesMade ||= (async () => {
    for (const [name, www] of [['beispiel.de', true], ['shop.beispiel.de', false], [LONG, true], ['zertifikat.example.net', false]]) {
      await createSite(context, panel, name, www);
    }
    // With its certificate the site shows the most buttons on the certificate page.
    await issueCert(context, panel, 'zertifikat.example.net');
  })();
  return sitesMade;
}

async function loggedIn(viewport) {
  const opened = await openContext(browser, panel, { viewport });
  await login(opened.page, panel);
  await sites(opened.context);
  return opened;
}

// The site lists: address, card, and the row to wait for.
const LISTS = [
  ['#/domains', '[data-sites]'],
  ['#/ssl', '[data-certs]'],
  ['#/redirects', '[data-dlist]'],
];

async function openList(page, hash, card) {
  await go(page, '#/dashboard');
  await page.locator('[data-dash] .kpis').waitFor();
  await go(page, hash);
  await page.locator(`${card} tbody tr`, { hasText: LONG }).waitFor();
  // The DNS badges change their width when their check comes back.
  await page.waitForFunction(() => ![...document.querySelectorAll('[data-dns]')].some((b) => b.textContent === 'prüfe …'));
}

// How a table sits in its card: how far it runs over its wrapper, the cut
// edges the wrapper reports, its fade, and the buttons that are not whole
// inside the card.
function tableFit(page, card) {
  return page.locator(card).evaluate((c) => {
    const tw = c.querySelector('.tw');
    const box = c.getBoundingClientRect();
    const cutButtons = [...tw.querySelectorAll('button, .btn')]
      .filter((b) => {
        const r = b.getBoundingClientRect();
        return r.left < box.left - 0.5 || r.right > box.right + 0.5 || b.scrollWidth > b.clientWidth + 1;
      })
      .map((b) => b.textContent.trim());
    return {
      over: tw.scrollWidth - tw.clientWidth,
      cut: tw.dataset.cut || '',
      mask: getComputedStyle(tw).maskImage,
      cutButtons,
      pageOver: document.documentElement.scrollWidth - window.innerWidth,
    };
  });
}

async function scrollTable(page, card, where) {
  await page.locator(`${card} .tw`).evaluate((tw, w) => {
    tw.scrollLeft = w === 'end' ? tw.scrollWidth : w === 'middle' ? (tw.scrollWidth - tw.clientWidth) / 2 : 0;
  }, where);
}

async function cutOf(page, card, want) {
  await page.waitForFunction(({ card, want }) => (document.querySelector(card + ' .tw').dataset.cut || '') === want, { card, want }, { timeout: 3000 }).catch(() => {});
  return page.locator(`${card} .tw`).evaluate((tw) => tw.dataset.cut || '');
}

for (const width of [1280, 1400]) {
  test(`at ${width} px every list fits its card, long names wrapped and the buttons whole`, async () => {
    const { context, page, problems } = await loggedIn({ width, height: 900 });
    for (const [hash, card] of LISTS) {
      await openList(page, hash, card);
      const fit = await tableFit(page, card);
      assert.ok(fit.over <= 0, `${hash} at ${width} px runs ${fit.over} px over its card`);
      assert.deepEqual([fit.cut, fit.cutButtons], ['', []], `${hash} at ${width} px`);
    }
    if (width === 1400) {
      await openList(page, '#/domains', '[data-sites]');
      await page.screenshot({ path: screenshotPath('domains-wide.png') });
    }
    problems.assertNone();
    await context.close();
  });
}

test('on a phone the lists stack their rows inside the card, and a table that keeps its columns scrolls and fades the edge behind which it goes on', async () => {
  const { context, page, problems } = await loggedIn({ width: 390, height: 844 });
  // The redirect rows of a site: a table of fields.
  const rows = ['#/domain/beispiel.de/redir', '[data-sec=redir] .rbox[data-pages]'];
  for (const [hash, card] of [...LISTS, rows]) {
    if (hash === rows[0]) {
      await go(page, hash);
      await page.locator('[data-sec=redir] button', { hasText: '+ Weiterleitung' }).click();
    } else {
      await openList(page, hash, card);
    }
    const fit = await tableFit(page, card);
    assert.ok(fit.pageOver <= 0, `${hash}: the page itself does not scroll sideways (${fit.pageOver} px)`);
    assert.deepEqual([fit.over <= 0, fit.cut, fit.cutButtons], [true, '', []], `${hash} stacks its rows inside the card (${fit.over} px over)`);
    if (hash === '#/domains') await page.screenshot({ path: screenshotPath('domains-phone.png') });
  }
  // A table of many columns that asks to keep them, drawn on a page of the test's own.
  await page.evaluate(() => {
    Panel.views.widelab = () => {
      const cells = Array.from({ length: 9 }, (_, i) => 'Spalte-' + (i + 1));
      shell('widelab', '<div class="head"><h1>Breit</h1></div><div class="card" id="wide"><div class="tw"><table class="cols">' +
        `<thead><tr>${cells.map((c) => `<th>${c}</th>`).join('')}</tr></thead><tbody><tr>${cells.map((c) => `<td class="nowrap">${c} mit Text</td>`).join('')}</tr></tbody></table></div></div>`);
    };
    location.hash = '#/widelab';
  });
  const card = '#wide';
  await page.locator(`${card} tbody tr`).waitFor();
  const fit = await tableFit(page, card);
  assert.ok(fit.pageOver <= 0, `the page itself does not scroll sideways (${fit.pageOver} px)`);
  assert.ok(fit.over > 0, 'the table is wider than a phone');
  assert.equal(await cutOf(page, card, 'r'), 'r', 'it goes on to the right');
  assert.match(fit.mask, /gradient/, 'it fades its right edge');
  await scrollTable(page, card, 'middle');
  assert.equal(await cutOf(page, card, 'l r'), 'l r', 'scrolled halfway');
  await scrollTable(page, card, 'end');
  assert.equal(await cutOf(page, card, 'l'), 'l', 'scrolled to its end');
  await scrollTable(page, card, 'start');
  assert.equal(await cutOf(page, card, 'r'), 'r', 'scrolled back');
  problems.assertNone();
  await context.close();
});

// Processes with the longest values a column can get.
const PROCS = [
  { name: 'php-fpm8.2', user: 'w_ein_sehr_langer_domainn_196518', pid: 4194301, cpu: 100, rss: 1610612736, cmd: 'php-fpm: pool ' + LONG },
  { name: 'systemd-journal', user: 'systemd-timesync', pid: 381, cpu: 12.5, rss: 734003200, cmd: '/lib/systemd/systemd-journald' },
  { name: 'nginx', user: 'www-data', pid: 7, cpu: 0, rss: 921600, cmd: 'nginx: worker process' },
];

for (const [size, viewport] of SIZES) {
  test(`${size}: the process table keeps its numbers on one line and inside the card`, async () => {
    const { context, page, problems } = await loggedIn(viewport);
    await page.route((u) => u.pathname === '/api/stats/top', (route) => route.fulfill({ json: { procs: PROCS } }));
    await go(page, '#/stats');
    const table = page.locator('[data-procs] table');
    await table.locator('tbody tr').nth(PROCS.length - 1).waitFor();
    const card = await page.locator('[data-procs]').evaluate((el) => {
      const box = el.closest('.card').getBoundingClientRect();
      const tw = el.querySelector('.tw');
      const lines = (td) => {
        const r = document.createRange();
        r.selectNodeContents(td);
        return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
      };
      return {
        over: tw.scrollWidth - tw.clientWidth,
        numbers: [...el.querySelectorAll('tbody tr')].map((tr) =>
          [2, 3, 4].map((i) => {
            const td = tr.cells[i];
            const r = td.getBoundingClientRect();
            return [td.textContent, lines(td), r.right <= box.right + 0.5];
          }),
        ),
      };
    });
    assert.ok(card.over <= 0, `${size}: the table runs ${card.over} px over its card`);
    for (const row of card.numbers) for (const [text, lines, inside] of row) assert.deepEqual([text, lines, inside], [text, 1, true], `${size}: ${text} on one line inside the card`);
    problems.assertNone();
    await context.close();
  });
}

for (const [size, viewport] of SIZES) {
  test(`${size}: chart time labels are thinned to what fits instead of running together`, async () => {
    const { context, page, problems } = await loggedIn(viewport);
    for (const range of ['1h', '24h', '7d', '30d']) {
      await page.evaluate((r) => localStorage.setItem('stats-range', r), range);
      await go(page, '#/dashboard');
      await page.locator('[data-dash] .kpis').waitFor();
      await go(page, '#/stats');
      await page.locator('[data-chart=disk] svg').waitFor();
      const charts = await page.locator('[data-chart]').evaluateAll((els) =>
        els.map((el) => [el.dataset.chart, [...el.querySelectorAll('text.xl')].map((t) => {
          const r = t.getBoundingClientRect();
          return { text: t.textContent, left: r.left, right: r.right };
        })]),
      );
      for (const [chart, labels] of charts) {
        const where = `${size}, ${range}, ${chart}: ${labels.map((l) => l.text).join(' ')}`;
        assert.ok(labels.length >= 2, where);
        for (let i = 1; i < labels.length; i++) assert.ok(labels[i].left - labels[i - 1].right >= 6, `${where}: labels ${i} and ${i + 1} keep apart`);
        if (size === 'wide' && range === '24h') assert.equal(labels.length, 6, `${where}: a wide chart keeps every label`);
      }
      if (size === 'phone' && range === '1h') {
        await page.locator('[data-procs] tbody tr').first().waitFor({ timeout: 10000 });
        await page.screenshot({ path: screenshotPath('stats-phone.png'), fullPage: true });
      }
    }
    problems.assertNone();
    await context.close();
  });
}

// The bar chart is the day chart of the pages to come: drawn here on a page
// of the test's own with a month of long day labels.
for (const [size, viewport] of SIZES) {
  test(`${size}: bar chart labels are thinned to what fits`, async () => {
    const { context, page, problems } = await loggedIn(viewport);
    await page.evaluate(() => {
      Panel.views.barlab = () => {
        shell('barlab', '<div class="head"><h1>Balken</h1></div><div class="card pad"><div id="bars"></div></div>');
        const labels = Array.from({ length: 31 }, (_, i) => String(i + 1).padStart(2, '0') + '.12.2026');
        barChart($('#bars'), { labels, series: [{ label: 'Besucher', cls: 's1', values: labels.map((_, i) => (i * 37) % 100) }] });
      };
      location.hash = '#/barlab';
    });
    await page.locator('#bars svg').waitFor();
    const labels = await page.locator('#bars text.xl').evaluateAll((ts) => ts.map((t) => ({ text: t.textContent, ...t.getBoundingClientRect().toJSON() })));
    assert.ok(labels.length >= 2, `${size}: ${labels.length} labels`);
    for (let i = 1; i < labels.length; i++) assert.ok(labels[i].left - labels[i - 1].right >= 6, `${size}: ${labels[i - 1].text} and ${labels[i].text} keep apart`);
    problems.assertNone();
    await context.close();
  });
}

function doneJobs(n) {
  const now = Date.now();
  return Array.from({ length: n }, (_, i) => ({
    id: 'job-' + i,
    type: 'domain.apply',
    title: `Website ${i + 1} eingerichtet`,
    status: 'done',
    started: new Date(now - (i + 2) * 60000).toISOString(),
    ended: new Date(now - (i + 1) * 60000).toISOString(),
  }));
}

for (const [size, viewport] of SIZES) {
  test(`${size}: the activity panel keeps its tab bar over a list of 20 entries; only the list scrolls`, async () => {
    const jobs = doneJobs(20);
    const { context, page, problems } = await loggedIn(viewport);
    await page.route((u) => u.pathname === '/api/activity/feed', (route) => route.fulfill({ json: { jobs, actions: [] } }));
    await page.reload();
    await page.locator('nav.side').waitFor();
    await page.click('.act-btn');
    await page.click('.act-tabs [data-tab=ok]');
    await page.locator('.act-list li[data-key]').nth(19).waitFor();
    const look = () =>
      page.evaluate(() => {
        const tabs = document.querySelector('.act-tabs');
        const list = document.querySelector('.act-list');
        const panelBox = document.querySelector('.act-panel').getBoundingClientRect();
        return {
          bar: Math.round(tabs.getBoundingClientRect().height),
          labels: [...tabs.querySelectorAll('.tab')].map((t) => {
            const r = t.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return [t.textContent.trim(), Math.round(r.height), !!hit && t.contains(hit)];
          }),
          scrolls: list.scrollHeight > list.clientHeight,
          inside: panelBox.top >= 0 && panelBox.bottom <= window.innerHeight && panelBox.left >= 0 && panelBox.right <= window.innerWidth,
        };
      });
    const want = { bar: 36, labels: [['Laufend', 36, true], ['Erfolg 20', 36, true], ['Fehler', 36, true]], scrolls: true, inside: true };
    assert.deepEqual(await look(), want, size);
    await page.screenshot({ path: screenshotPath(`activity-20-${size}.png`) });
    await page.locator('.act-list').evaluate((l) => (l.scrollTop = l.scrollHeight));
    assert.deepEqual(await look(), want, `${size}, list scrolled to its end`);
    problems.assertNone();
    await context.close();
  });
}

// Whether anything floating covers el: a toast, the activity button, or
// whatever the browser finds at its centre.
function covered(page, selector) {
  return page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    const meets = (o) => {
      const q = o.getBoundingClientRect();
      return q.width > 0 && q.left < r.right && q.right > r.left && q.top < r.bottom && q.bottom > r.top;
    };
    const over = [...document.querySelectorAll('#toasts .toast, .act-btn')].filter(meets).map((o) => o.textContent.trim());
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !el.contains(hit)) over.push('at its centre: ' + (hit ? hit.outerHTML.slice(0, 80) : 'nothing'));
    return { over, inView: r.top >= 0 && r.bottom <= window.innerHeight };
  });
}

// A refused save, with the main button where a toast would sit: at the very
// end of the page, or just above the window's lower edge.
const REFUSALS = [
  { field: 'input[name=docroot]', value: '../oben', at: 'edge' },
  { field: 'input[data-ini="memory_limit"]', value: 'viel', at: 'end' },
];

for (const [size, viewport] of SIZES) {
  test(`${size}: a refused save shows its error under its field, in view and focused, counts no activity error, and nothing floating covers the buttons`, async () => {
    const { context, page, problems } = await loggedIn(viewport);
    problems.allow(400, /\/settings$/);
    await go(page, '#/domain/beispiel.de/php');
    const form = page.locator('[data-sec=settings]');
    const save = '[data-sec=settings] button[type=submit]';
    await page.locator(save).waitFor();
    for (const c of REFUSALS) {
      const where = `${size}, ${c.field} at the ${c.at}`;
      await clearToasts(page);
      await form.locator(c.field).fill(c.value);
      await page.locator(save).evaluate((b, at) => {
        if (at === 'end') window.scrollTo(0, document.scrollingElement.scrollHeight);
        else window.scrollBy(0, b.getBoundingClientRect().bottom - window.innerHeight + 4);
      }, c.at);
      const answer = page.waitForResponse((r) => r.url().endsWith('/settings'));
      await page.locator(save).click();
      const { error } = await (await answer).json();
      const note = form.locator('.ferr');
      await note.waitFor();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await form.locator('[data-err]').innerText(), error);
      assert.equal(await note.innerText(), error, `${where}: the text under the field`);
      const at = await form.locator(c.field).evaluate((f) => {
        const n = document.getElementById(f.getAttribute('aria-errormessage'));
        const fr = f.getBoundingClientRect();
        const nr = n.getBoundingClientRect();
        return { focused: document.activeElement === f, below: nr.top >= fr.bottom - 1 && nr.top - fr.bottom < 60 };
      });
      assert.deepEqual(at, { focused: true, below: true }, `${where}: the message right under its focused field`);
      assert.deepEqual(await covered(page, '[data-sec=settings] .ferr'), { over: [], inView: true }, `${where}: the message under the field`);
      const marked = await form.locator('[aria-invalid=true]').evaluateAll((els) => els.map((e) => e.name || e.dataset.ini));
      assert.deepEqual(marked, [c.field.includes('docroot') ? 'docroot' : 'memory_limit'], `${where}: the field the error names`);
      assert.equal(await page.locator('#toasts .toast').count(), 0, `${where}: a refused input toasts nothing`);
      assert.doesNotMatch(await page.locator('.act-btn').innerText(), /Fehler/, `${where}: and is no activity error`);
      if (c.at === 'end') await page.screenshot({ path: screenshotPath(`settings-failed-save-${size}.png`) });
      await form.locator(c.field).fill('');
      assert.equal(await form.locator('[aria-invalid=true]').count(), 0, `${where}: changing the field clears its mark`);
      assert.equal(await form.locator('.ferr').count(), 0, `${where}: and its message`);
      await page.evaluate(() => window.scrollTo(0, 0));
    }
    // The save button stays free of the floating button at the page's end.
    await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
    assert.deepEqual(await covered(page, save), { over: [], inView: true }, `${size}: the save button`);
    problems.assertNone();
    await context.close();
  });
}

for (const [size, viewport] of SIZES) {
  test(`${size}: the row a saved cron job adds at the end of its list is not covered by the toast that tells of it`, async () => {
    const { context, page, problems } = await loggedIn(viewport);
    const name = `toast-${size}.example.org`;
    await createSite(context, panel, name, false);
    await go(page, `#/domain/${name}/cron`);
    const cronTile = (n) => page.waitForFunction((want) => document.querySelector('.ktile[data-key=cron] .kvl b').textContent === want, n);
    await page.locator('[data-sec=cron] #clist .empty').waitFor();
    await cronTile('0');
    for (const [i, command] of ['echo eins', 'echo zwei'].entries()) {
      // At the page's end the new row appears where the toast and the
      // activity button float.
      await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
      await clearToasts(page);
      await page.locator('[data-sec=cron] #cadd').click();
      const dlg = page.locator('dialog#modal[open]');
      await dlg.locator('[name=command]').fill(command);
      await dlg.locator('button[type=submit]').click();
      // The pointer on the toast keeps it shown until the page has settled.
      const shown = page.locator('#toasts .toast', { hasText: 'Cronjob gespeichert' });
      await shown.hover();
      await page.locator('[data-sec=cron] #clist tbody tr:last-child', { hasText: command }).waitFor();
      await cronTile(String(i + 1));
      await motionless(page);
      const at = await covered(page, '[data-sec=cron] #clist tbody tr:last-child button[data-cdel]');
      assert.deepEqual(at, { over: [], inView: true }, `${size}, ${command}`);
      assert.equal(await shown.isVisible(), true, 'the toast is still shown');
    }
    await page.screenshot({ path: screenshotPath(`toast-last-row-${size}.png`) });
    problems.assertNone();
    await context.close();
  });
}

for (const [size, viewport] of SIZES) {
  test(`${size}: long input wraps inside the create dialog: the name, its DNS line and the error line`, async () => {
    const long = 'x'.repeat(60) + '.beispielohnebindestriche.de';
    const { context, page, problems } = await loggedIn(viewport);
    // The error line is fed a long refusal; the server's own texts are short.
    problems.allow(400, /^\/api\/domains$/);
    await page.route((u) => u.pathname === '/api/domains', (route) =>
      route.request().method() === 'POST' ? route.fulfill({ status: 400, json: { error: 'abgelehnt: ' + long + '/' + long } }) : route.fallback(),
    );
    await go(page, '#/domains');
    await page.locator('[data-sites] tbody tr').first().waitFor();
    await page.click('button:has-text("+ Domain hinzufügen")');
    const dlg = page.locator('dialog#modal[open]');
    await dlg.locator('input[name=domain]').fill(long);
    await dlg.locator('[data-dns] .dnsbox').waitFor();
    await dlg.locator('button[type=submit]').click();
    await dlg.locator('[data-err]', { hasText: 'abgelehnt' }).waitFor();
    const fit = await dlg.evaluate((d) => {
      const box = d.getBoundingClientRect();
      const mb = d.querySelector('.mb');
      const outside = [...mb.querySelectorAll('*')]
        .filter((e) => e.getClientRects().length && (e.getBoundingClientRect().right > box.right + 0.5 || e.getBoundingClientRect().left < box.left - 0.5))
        .map((e) => e.outerHTML.slice(0, 60));
      return { over: mb.scrollWidth - mb.clientWidth, outside };
    });
    assert.deepEqual(fit, { over: 0, outside: [] }, size);
    problems.assertNone();
    await context.close();
  });
}
