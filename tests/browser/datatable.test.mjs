// The shared list widget dataTable: search, sorting that outlives a reload,
// the pager threshold and paging. No core page has enough rows, so the
// table is drawn with generated rows on a view registered for the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login } from './harness.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

async function drawTable(page, n, id) {
  await page.evaluate(
    ({ n, id }) => {
      Panel.views.dtlab = () => {
        shell('dtlab', '<div class="head"><h1>Tabelle</h1></div><div class="card" id="dt"></div>');
        const items = Array.from({ length: n }, (_, i) => ({ name: 'Zeile ' + (i + 1), size: (i * 7) % Math.max(n, 1), kind: i % 2 ? 'ungerade' : 'gerade' }));
        dataTable($('#dt'), {
          id,
          items,
          cols: [
            { label: 'Name', key: 'name', html: (r) => esc(r.name) },
            { label: 'Größe', key: 'size', html: (r) => String(r.size), cls: 'r' },
            { label: 'Art', html: (r) => esc(r.kind) },
          ],
          text: (r) => r.name + ' ' + r.kind,
          href: (r) => '#/dtlab/' + encodeURIComponent(r.name),
          empty: 'Leer hier.',
        });
      };
      if (location.hash === '#/dtlab') route();
      else location.hash = '#/dtlab';
    },
    { n, id },
  );
  await page.locator('#dt table').waitFor();
}

const firstCells = (page) => page.locator('#dt tbody tr td:first-child').allInnerTexts();
const counter = (page) => page.locator('#dt .dt-count').innerText();

test('the pager appears from 11 matching rows on, not at 10', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await drawTable(page, 10, 'ten');
  assert.equal(await counter(page), '10 Einträge');
  assert.equal(await page.locator('#dt .pager').count(), 0);

  await drawTable(page, 11, 'eleven');
  assert.equal(await counter(page), '11 Einträge');
  const pager = page.locator('#dt .pager');
  await pager.waitFor();
  assert.match(await pager.innerText(), /Pro Seite/);
  assert.match(await pager.innerText(), /Seite 1 von 1/);
  assert.equal(await pager.locator('.dt-prev').isDisabled(), true);
  assert.equal(await pager.locator('.dt-next').isDisabled(), true);

  await page.fill('#dt .dt-q', 'zeile 1');
  assert.equal(await counter(page), '3 Einträge (von 11)');
  assert.deepEqual(await firstCells(page), ['Zeile 1', 'Zeile 10', 'Zeile 11']);
  assert.equal(await page.locator('#dt .pager').count(), 0, 'three matches need no pager');
  await page.fill('#dt .dt-q', 'gibt es nicht');
  assert.equal(await page.locator('#dt tbody').innerText(), 'Nichts gefunden.');
  await page.fill('#dt .dt-q', 'zeile 11');
  assert.equal(await counter(page), '1 Eintrag (von 11)');

  await drawTable(page, 0, 'none');
  assert.equal(await page.locator('#dt tbody').innerText(), 'Leer hier.');
  assert.equal(await counter(page), '0 Einträge');
  problems.assertNone();
  await context.close();
});

test('sorting is German and numeric, flips on the active header and survives a reload', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await drawTable(page, 11, 'sortlab');
  const names = await firstCells(page);
  assert.deepEqual(names.slice(8), ['Zeile 9', 'Zeile 10', 'Zeile 11'], 'digit runs sort by value');
  const nameHead = page.locator('#dt .sorter[data-key=name]');
  assert.equal(await nameHead.textContent(), 'Name ↑');

  await nameHead.click();
  assert.equal(await page.locator('#dt .sorter[data-key=name]').textContent(), 'Name ↓');
  assert.equal((await firstCells(page))[0], 'Zeile 11');

  await page.reload();
  await page.locator('nav.side').waitFor();
  await drawTable(page, 11, 'sortlab');
  assert.equal(await page.locator('#dt .sorter[data-key=name]').textContent(), 'Name ↓', 'the direction came back after the reload');
  assert.equal((await firstCells(page))[0], 'Zeile 11');

  await page.click('#dt .sorter[data-key=size]');
  const sizes = (await page.locator('#dt tbody tr td:nth-child(2)').allInnerTexts()).map(Number);
  assert.deepEqual(sizes, [...sizes].sort((a, b) => a - b), 'numbers sort as numbers');
  assert.equal(await page.locator('#dt .sorter[data-key=size]').textContent(), 'Größe ↑');
  assert.equal(await page.locator('#dt th:nth-child(3) .sorter').count(), 0, 'a column without key cannot be sorted');

  await page.reload();
  await page.locator('nav.side').waitFor();
  await drawTable(page, 11, 'sortlab');
  assert.equal(await page.locator('#dt .sorter.on').getAttribute('data-key'), 'size');
  problems.assertNone();
  await context.close();
});

test('pages: rows per page, forward and back, search returns to page 1, row clicks navigate', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await drawTable(page, 25, 'pagelab');
  const pager = page.locator('#dt .pager');
  await pager.locator('select').selectOption('10');
  assert.match(await pager.innerText(), /Seite 1 von 3/);
  assert.equal((await firstCells(page)).length, 10);
  assert.equal(await pager.locator('.dt-prev').isDisabled(), true);
  await pager.locator('.dt-next').click();
  assert.match(await pager.innerText(), /Seite 2 von 3/);
  assert.equal((await firstCells(page))[0], 'Zeile 11');
  await pager.locator('.dt-next').click();
  assert.match(await pager.innerText(), /Seite 3 von 3/);
  assert.equal(await pager.locator('.dt-next').isDisabled(), true);
  assert.equal((await firstCells(page)).length, 5);

  await page.fill('#dt .dt-q', 'gerade');
  assert.match(await pager.innerText(), /Seite 1 von 3/, 'typing goes back to the first page');

  await page.reload();
  await page.locator('nav.side').waitFor();
  await drawTable(page, 25, 'pagelab');
  assert.equal(await page.locator('#dt .pager select').inputValue(), '10', 'rows per page are remembered');
  assert.equal(await page.inputValue('#dt .dt-q'), '', 'the search starts empty');

  await page.locator('#dt tbody tr', { hasText: 'Zeile 3' }).first().locator('td').nth(2).click();
  await page.waitForFunction(() => location.hash.startsWith('#/dtlab/'));
  assert.equal(decodeURIComponent(new URL(page.url()).hash), '#/dtlab/Zeile 3');
  problems.assertNone();
  await context.close();
});
