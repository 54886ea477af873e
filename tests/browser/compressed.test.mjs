// The front end reaches the browser compressed, in the form the browser
// asks for, and runs from the decoded bytes: Chromium itself decodes what
// the build compressed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login } from './harness.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const FILES = ['/core.js', '/product.js', '/app.css', '/theme.css'];

// Logs in and draws the dashboard, noting the coding each front-end file
// came in.
async function loadWith(headers) {
  const { context, page, problems } = await openContext(browser, panel);
  if (headers) await context.setExtraHTTPHeaders(headers);
  const codings = {};
  page.on('response', (r) => {
    const p = new URL(r.url()).pathname;
    if (FILES.includes(p)) codings[p] = [r.headers()['content-encoding'] || 'identity', r.headers().vary];
  });
  await login(page, panel);
  await page.locator('[data-dash] .kpis').waitFor();
  problems.assertNone();
  await context.close();
  return codings;
}

test('the browser gets each front-end file in the coding it prefers and runs it', async () => {
  const want = (coding) => Object.fromEntries(FILES.map((f) => [f, [coding, 'Accept-Encoding']]));
  assert.deepEqual(await loadWith(null), want('br'), 'Chromium takes brotli');
  assert.deepEqual(await loadWith({ 'Accept-Encoding': 'gzip' }), want('gzip'));
  assert.deepEqual(await loadWith({ 'Accept-Encoding': 'identity' }), want('identity'));
});
