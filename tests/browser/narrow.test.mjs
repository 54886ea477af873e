// Lists and navigation in a wide (1400 × 900) and a phone window (390 × 844):
// on a phone every row of a list stacks as a card with its buttons inside
// the screen and its labels inside their cells, names wrap only after their
// dots, hyphens and underscores at both widths, and the navigation folds
// behind a menu button.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePanel, openContext, login, screenshotPath } from './harness.mjs';
import { call, createSite, go } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const SIZES = [
  ['wide', { width: 1400, height: 900 }],
  ['phone', { width: 390, height: 844 }],
];

const LONG = 'ein-sehr-langer-domainname-fuer-tests.example.org';
const FILE = 'ein_sehr_langer_dateiname-mit-vielen_teilen.sicherung.tar.gz';

let made = null;
function sites(context) {
  made ||= (async () => {
    for (const name of ['beispiel.de', 'shop.beispiel.de', LONG]) await createSite(context, panel, name, true);
    fs.writeFileSync(path.join(panel.dir, 'www', LONG, 'public', FILE), 'x');
  })();
  return made;
}

async function loggedIn(viewport) {
  const opened = await openContext(browser, panel, { viewport });
  await login(opened.page, panel);
  await sites(opened.context);
  return opened;
}

// Where the lines of the names in root break between two characters that
// are not a dot, hyphen or underscore followed by the next part.
// The names of a list: domains, system users, file names.
const NAMES = 'tbody td:first-child a b, tbody td .mono, tbody .fmname > span';

function brokenNames(page, root) {
  return page.locator(root).evaluate((box, names) =>
    [...box.querySelectorAll(names)].flatMap((el) => {
      const chars = [];
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        for (let i = 0; i < n.data.length; i++) {
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          const rect = r.getClientRects()[0];
          if (rect) chars.push([n.data[i], rect.top]);
        }
      }
      const text = chars.map((c) => c[0]).join('');
      const bad = [];
      for (let i = 1; i < chars.length; i++) {
        if (chars[i][1] > chars[i - 1][1] + 2 && !'.-_'.includes(chars[i - 1][0])) bad.push(text.slice(0, i) + ' / ' + text.slice(i));
      }
      return bad;
    }),
  NAMES);
}

// The labels of stacked cells that do not stand inside their cell: taller
// than it (they run under the next cell) or beginning left of their row.
function labelFaults(page, root) {
  return page.locator(root).evaluate((box) =>
    [...box.querySelectorAll('tbody td')].flatMap((td) => {
      const label = getComputedStyle(td, '::before');
      if (label.content === 'none' || !td.getClientRects().length) return [];
      const r = td.getBoundingClientRect();
      const left = r.left + parseFloat(getComputedStyle(td).paddingLeft) + parseFloat(label.marginLeft);
      const faults = [];
      if (parseFloat(label.height) > r.height + 0.5) faults.push('taller');
      if (left < td.closest('tr').getBoundingClientRect().left - 0.5) faults.push('left of its row');
      return faults.map((f) => `${td.dataset.label}: ${f}`);
    }));
}

// The buttons and links of a list that are not whole inside the window or
// not the element found at their own centre (hidden or covered).
function unreachable(page, root) {
  return page.locator(root).evaluate((box) =>
    [...box.querySelectorAll('tbody button, tbody .btn')]
      .filter((b) => {
        b.scrollIntoView({ block: 'center' });
        const r = b.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return r.width === 0 || r.left < 0 || r.right > window.innerWidth || !hit || !b.contains(hit);
      })
      .map((b) => b.textContent.trim()),
  );
}

const LISTS = [
  ['#/domains', '[data-sites]', 'domains'],
  ['#/ssl', '[data-certs]', 'ssl'],
  ['#/redirects', '[data-dlist]', 'redirects'],
  [`#/files/${LONG}/public`, '[data-flist]', 'files'],
];

for (const [size, viewport] of SIZES) {
  test(`${size}: every row's buttons are reachable, labels fit their cells and names break only after dots, hyphens and underscores`, async () => {
    const { context, page, problems } = await loggedIn(viewport);
    for (const [hash, card, shot] of LISTS) {
      await go(page, hash);
      await page.locator(`${card} tbody tr`, { hasText: hash.startsWith('#/files') ? 'sicherung' : LONG }).waitFor();
      await page.waitForFunction(() => ![...document.querySelectorAll('[data-dns]')].some((b) => b.textContent === 'prüfe …'));
      const look = await page.locator(card).evaluate((c) => {
        const tw = c.querySelector('.tw');
        const row = c.querySelector('tbody tr:last-child');
        return {
          pageOver: document.documentElement.scrollWidth - window.innerWidth,
          over: tw.scrollWidth - tw.clientWidth,
          stacked: getComputedStyle(row).display !== 'table-row',
          labels: [...row.cells].filter((td) => getComputedStyle(td, '::before').content !== 'none').length,
        };
      });
      assert.ok(look.pageOver <= 0, `${size} ${hash}: the page does not scroll sideways (${look.pageOver} px)`);
      if (size === 'phone') {
        assert.deepEqual([look.stacked, look.over <= 0], [true, true], `${size} ${hash}: rows stack as cards inside the card (${look.over} px over)`);
        assert.ok(look.labels >= 2, `${size} ${hash}: the cells carry their column labels`);
        assert.deepEqual(await labelFaults(page, card), [], `${size} ${hash}: labels outside their cells`);
      } else {
        assert.equal(look.stacked, false, `${size} ${hash}: a wide window keeps the columns`);
      }
      assert.deepEqual(await unreachable(page, card), [], `${size} ${hash}: buttons out of reach`);
      assert.ok(await page.locator(card).locator(NAMES).count() > 0, `${size} ${hash}: names found`);
      assert.deepEqual(await brokenNames(page, card), [], `${size} ${hash}: names broken inside a part`);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: screenshotPath(`rows-${shot}-${size}.png`), fullPage: size === 'phone' });
    }
    problems.assertNone();
    await context.close();
  });
}

test('phone: the sort buttons stay in the head above the stacked rows', async () => {
  const { context, page, problems } = await loggedIn({ width: 390, height: 844 });
  await go(page, '#/domains');
  await page.locator('[data-sites] tbody tr', { hasText: LONG }).waitFor();
  const first = () => page.locator('[data-sites] tbody tr:first-child td:first-child b').innerText();
  const before = await first();
  await page.locator('[data-sites] thead .sorter', { hasText: 'Domain' }).click();
  assert.notEqual(await first(), before, 'the order flips');
  problems.assertNone();
  await context.close();
});

for (const [size, viewport] of SIZES) {
  test(`${size}: the navigation folds behind a menu button only where it would stand above the page`, async () => {
    const { context, page, problems } = await loggedIn(viewport);
    await go(page, '#/domains');
    await page.locator('[data-sites] tbody tr').first().waitFor();
    const look = () =>
      page.evaluate(() => {
        const btn = document.querySelector('.navbtn');
        const nav = document.querySelector('.nav');
        return {
          button: btn.getClientRects().length > 0,
          expanded: btn.getAttribute('aria-expanded'),
          nav: nav.getClientRects().length > 0,
          mainTop: Math.round(document.querySelector('#main').getBoundingClientRect().top),
        };
      });
    if (size === 'wide') {
      assert.deepEqual(await look(), { button: false, expanded: 'false', nav: true, mainTop: 0 });
      problems.assertNone();
      await context.close();
      return;
    }
    const closed = await look();
    assert.deepEqual([closed.button, closed.expanded, closed.nav], [true, 'false', false], 'folded at first');
    assert.ok(closed.mainTop <= 80, `the page starts ${closed.mainTop} px down`);
    await page.screenshot({ path: screenshotPath('nav-folded-phone.png') });
    await page.click('.navbtn');
    const open = await look();
    assert.deepEqual([open.expanded, open.nav], ['true', true], 'opened');
    await page.screenshot({ path: screenshotPath('nav-open-phone.png') });
    await page.click('.nav a[data-view=account]');
    await page.locator('#main h1', { hasText: 'Konto' }).waitFor();
    const after = await look();
    assert.deepEqual([after.expanded, after.nav], ['false', false], 'closed after navigating');
    // The link of the page already shown changes nothing but closes the menu.
    await page.click('.navbtn');
    await page.click('.nav a[data-view=account]');
    assert.deepEqual((({ expanded, nav }) => ({ expanded, nav }))(await look()), { expanded: 'false', nav: false });
    problems.assertNone();
    await context.close();
  });
}

for (const [size, viewport] of SIZES) {
  test(`${size}: the import dialog's source choice shows small radio buttons with their labels on one line`, async () => {
    const { context, page, problems } = await loggedIn(viewport);
    const name = 'radio_' + size;
    const made = await call(context, panel, 'POST', '/api/databases', { name, domain: '' });
    assert.equal(made.status, 201, made.text);
    await go(page, '#/databases');
    await page.locator(`[data-dbrow="${name}"] button[data-dbact="import"]`).click();
    const dlg = page.locator('dialog#modal[open]');
    await dlg.locator('h2', { hasText: 'SQL-Import: ' + name }).waitFor();
    const radios = await dlg.locator('[role=radiogroup] label.check').evaluateAll((labels) =>
      labels.map((l) => {
        const input = l.querySelector('input[type=radio]').getBoundingClientRect();
        const text = l.querySelector('span');
        const line = parseFloat(getComputedStyle(text).lineHeight);
        const t = text.getBoundingClientRect();
        return {
          text: text.textContent,
          radio: [Math.round(input.width), Math.round(input.height)],
          oneLine: t.height <= line + 1,
          beside: input.right <= t.left && Math.abs(input.top + input.height / 2 - (t.top + t.height / 2)) < 4,
        };
      }),
    );
    assert.deepEqual(radios, [
      { text: 'Datei hochladen', radio: [18, 18], oneLine: true, beside: true },
      { text: 'Datei aus einer Website', radio: [18, 18], oneLine: true, beside: true },
    ]);
    await dlg.locator('input[name=source][value=file]').check();
    assert.equal(await dlg.locator('input[name=source][value=file]').isChecked(), true);
    await page.screenshot({ path: screenshotPath(`db-import-source-${size}.png`) });
    problems.assertNone();
    await context.close();
  });
}

for (const [size, viewport] of SIZES) {
  test(`${size}: a site's tiles follow a new cron job and a saved redirect without a reload`, async () => {
    const { context, page, problems } = await loggedIn(viewport);
    const name = `kacheln-${size}.example.org`;
    await createSite(context, panel, name, false);
    await go(page, `#/domain/${name}/cron`);
    const tile = (key) => page.locator(`.ktile[data-key=${key}] .kvl b`);
    await page.locator('[data-sec=cron] #clist .empty').waitFor();
    await page.waitForFunction(() => document.querySelector('.ktile[data-key=cron] .kvl b').textContent === '0');
    assert.equal(await tile('redir').innerText(), 'keine');

    await page.locator('[data-sec=cron] #cadd').click();
    const dlg = page.locator('dialog#modal[open]');
    await dlg.locator('[name=command]').fill('php artisan schedule:run');
    await dlg.locator('button[type=submit]').click();
    await page.locator('[data-sec=cron] #clist tbody tr').first().waitFor();
    await page.waitForFunction(() => document.querySelector('.ktile[data-key=cron] .kvl b').textContent === '1', null, { timeout: 5000 });

    await page.locator('.ktile[data-key=redir]').click();
    const sec = page.locator('[data-sec=redir]');
    await sec.locator('button', { hasText: '+ Weiterleitung' }).click();
    if (size === 'phone') assert.deepEqual(await labelFaults(page, '[data-sec=redir] .rtable'), [], 'the redirect row\'s labels');
    await sec.locator('[data-rrow] [data-from]').fill('/alt');
    await sec.locator('[data-rrow] [data-to]').fill('/neu');
    await sec.locator('button[type=submit]', { hasText: 'Weiterleitungen speichern' }).click();
    await page.waitForFunction(() => document.querySelector('.ktile[data-key=redir] .kvl b').textContent === '1', null, { timeout: 5000 });
    assert.equal(await page.locator('.ktile[data-key=redir]').getAttribute('aria-pressed'), 'true', 'the open section stays marked');
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: screenshotPath(`site-tiles-after-change-${size}.png`) });
    problems.assertNone();
    await context.close();
  });
}

test('wide: the FTP page\'s cards stand apart, a redirect row\'s switch keeps its size and file rows are chosen with tick boxes', async () => {
  const { context, page, problems } = await loggedIn({ width: 1400, height: 900 });
  await go(page, `#/sftp/${LONG}`);
  await page.locator('[data-tool] [data-aclist]').waitFor();
  const gaps = await page.locator('[data-tool] > section').evaluateAll((ss) =>
    ss.slice(1).map((s, i) => Math.round(s.getBoundingClientRect().top - ss[i].getBoundingClientRect().bottom)));
  assert.equal(gaps.length, 3);
  for (const g of gaps) assert.ok(g >= 12, `cards ${gaps.join(', ')} px apart`);

  await go(page, '#/domain/beispiel.de/redir');
  await page.locator('[data-sec=redir] button', { hasText: '+ Weiterleitung' }).click();
  const sw = await page.locator('[data-sec=redir] [data-subp]').evaluate((el) => Math.round(el.getBoundingClientRect().width));
  assert.ok(sw <= 36, `the switch is ${sw} px wide`);

  await go(page, `#/files/${LONG}/public`);
  const tick = page.locator('[data-flist] tbody tr[data-row] input[data-fsel]').first();
  await tick.waitFor();
  assert.deepEqual(await tick.evaluate((el) => [Math.round(el.getBoundingClientRect().width), Math.round(el.getBoundingClientRect().height)]), [18, 18]);
  const lines = await page.locator('[data-flist] tbody tr[data-row] td.fmacts').evaluateAll((cells) =>
    cells.map((td) => new Set([...td.querySelectorAll('button, a.btn')].map((b) => Math.round(b.getBoundingClientRect().top))).size));
  assert.ok(lines.length > 0 && lines.every((n) => n === 1), `each file row's buttons stand on one line (${lines.join(', ')})`);
  await tick.check();
  assert.equal(await page.locator('[data-fzip]').isEnabled(), true, 'a ticked row can be packed');
  await page.screenshot({ path: screenshotPath('files-ticks-wide.png') });
  problems.assertNone();
  await context.close();
});
