// Helpers shared by the hosting edition's browser suites: requests through
// the logged-in browser context and navigation by address.
import assert from 'node:assert/strict';
import { eventually } from './harness.mjs';

const PANEL_HEADER = { 'X-Requested-With': 'panel' };

// One JSON request with the panel header and the context's session cookie.
export async function call(context, panel, method, path, body) {
  const r = await context.request.fetch(panel.url + path, { method, data: body, headers: PANEL_HEADER });
  const text = await r.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch (e) {
    json = null;
  }
  return { status: r.status(), json, text };
}

export async function createSite(context, panel, name, www = true) {
  const r = await call(context, panel, 'POST', '/api/domains', { domain: name, php: '8.2', www });
  assert.equal(r.status, 201, `site ${name} created: ${r.text}`);
}

export async function site(context, panel, name) {
  const r = await call(context, panel, 'GET', '/api/domains/' + encodeURIComponent(name));
  assert.equal(r.status, 200, r.text);
  return r.json;
}

export async function go(page, hash) {
  await page.evaluate((h) => (location.hash = h), hash);
}

// The visible toast with this text.
export function toastWith(page, text) {
  return page.locator('#toasts .toast', { hasText: text });
}

// Takes every toast off the page at once.
export async function clearToasts(page) {
  await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((t) => t.remove()));
}

// Runs the action and waits for the toast it ends in. Older toasts go first,
// or one with the same text would meet the wait; and the wait is set up
// before the action, because a toast stays only seconds and a busy machine
// can take longer than that between the click and the next look at the page.
export async function actionToast(page, text, action) {
  await clearToasts(page);
  const shown = toastWith(page, text).waitFor();
  shown.catch(() => {});
  await action();
  await shown;
}

// Waits until the job behind the open job dialog has ended and returns the
// dialog's badge text.
export async function jobDialogEnd(page, title) {
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: title }).waitFor();
  const badge = dlg.locator('[data-badge]');
  await page.waitForFunction(() => {
    const b = document.querySelector('dialog#modal [data-badge]');
    return b && b.textContent !== 'läuft …';
  }, null, { timeout: 20000 });
  return badge.innerText();
}

// Whether the server has the route yet: without it the front end's catch-all
// answers a POST with 405 and a GET with the page itself instead of JSON.
// The probe names a site that does not exist, so a served route answers 404.
export async function served(context, panel, method, path) {
  const r = await call(context, panel, method, path, method === 'GET' ? undefined : {});
  return method === 'GET' ? r.json !== null : r.status !== 405;
}

// Issues a certificate in test mode and waits for the site to carry it;
// returns an empty text on success, else why it could not be done.
export async function issueCert(context, panel, name) {
  const r = await call(context, panel, 'POST', `/api/domains/${encodeURIComponent(name)}/ssl`, { email: 'admin@example.org', force: true });
  if (r.status !== 202) return `POST …/ssl answered ${r.status}: ${r.text}`;
  const carried = await eventually(async () => (await site(context, panel, name)).domain.ssl, 15000);
  return carried ? '' : 'the certificate job did not end';
}
