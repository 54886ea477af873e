// The support pages against a stand-in of the vendor's ticket service that
// keeps its tickets in memory: both lists, a new ticket, the thread with
// reply and close, and the known problems with "Betrifft mich auch".
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, screenshotPath } from './harness.mjs';
import { startFakeVendor } from './fake_vendor.mjs';

const vendor = await startFakeVendor();
after(() => vendor.close());

const CATEGORIES = { web: 'Websites', mail: 'E-Mail', other: 'Sonstiges' };
const tickets = [
  {
    id: 't-1', number: 1001, subject: 'PHP-Seite zeigt Fehler 502', category_name: 'Websites', created: '2026-12-01T10:00:00Z',
    updated: '2026-12-03T10:00:00Z', status: 'answered', unread: true, public: false, own: true, affected: 0, i_affected: false,
    messages: [
      { from: 'customer', mine: true, author: 'Eva', time: '2026-12-01T10:00:00Z', text: 'Seit dem Update <b>502</b>.' },
      { from: 'support', mine: false, author: 'Support', time: '2026-12-03T10:00:00Z', text: 'Bitte PHP-FPM neu starten.' },
    ],
  },
  {
    id: 't-2', number: 1002, subject: 'Backup-Frage', category_name: 'Sonstiges', created: '2026-11-01T10:00:00Z',
    updated: '2026-11-02T10:00:00Z', status: 'closed', unread: false, public: false, own: true, affected: 0, i_affected: false,
    messages: [{ from: 'customer', mine: true, author: 'Eva', time: '2026-11-01T10:00:00Z', text: 'Wie oft?' }],
  },
  {
    id: 'k-1', number: 900, subject: 'Zertifikate verlängern sich nicht', category_name: 'Websites', created: '2026-12-02T10:00:00Z',
    updated: '2026-12-04T10:00:00Z', status: 'open', unread: false, public: true, own: false, affected: 1, i_affected: false,
    messages: [{ from: 'support', mine: false, author: 'Support', time: '2026-12-02T10:00:00Z', text: 'Wir prüfen das.' }],
  },
  {
    id: 'k-2', number: 901, subject: 'Alter Fehler', category_name: 'E-Mail', created: '2026-10-02T10:00:00Z',
    updated: '2026-10-04T10:00:00Z', status: 'closed', unread: false, public: true, own: false, affected: 4, i_affected: false,
    messages: [{ from: 'support', mine: false, author: 'Support', time: '2026-10-02T10:00:00Z', text: 'Behoben.' }],
  },
];
const summary = (t) => ({ ...t, replies: t.messages.length, messages: undefined });
const find = (body) => tickets.find((t) => t.id === body.id);
const ok = (body) => ({ status: 200, body });
vendor.answer('/api/v1/tickets/list', () =>
  ok({ mine: tickets.filter((t) => t.own).map(summary), public: tickets.filter((t) => t.public).map(summary), categories: CATEGORIES }));
vendor.answer('/api/v1/tickets/get', (b) => (find(b) ? ok(find(b)) : { status: 404, body: { error: 'Ticket nicht gefunden' } }));
vendor.answer('/api/v1/tickets/create', (b) => {
  const t = {
    id: 't-new', number: 1003, subject: b.subject, category_name: CATEGORIES[b.category], created: '2026-12-05T10:00:00Z',
    updated: '2026-12-05T10:00:00Z', status: 'open', unread: false, public: false, own: true, affected: 0, i_affected: false,
    messages: [{ from: 'customer', mine: true, author: b.contact.name || 'Du', time: '2026-12-05T10:00:00Z', text: b.text }],
  };
  tickets.push(t);
  return ok(t);
});
vendor.answer('/api/v1/tickets/reply', (b) => {
  const t = find(b);
  t.messages.push({ from: t.own ? 'customer' : 'other', mine: true, author: 'Du', time: '2026-12-06T10:00:00Z', text: b.text });
  t.status = 'open';
  return ok(t);
});
vendor.answer('/api/v1/tickets/close', (b) => {
  find(b).status = 'closed';
  return ok(find(b));
});
vendor.answer('/api/v1/tickets/affected', (b) => {
  const t = find(b);
  if (b.on !== t.i_affected) t.affected += b.on ? 1 : -1;
  t.i_affected = b.on;
  return ok(t);
});

let panel;
let browser;

usePanel(
  (p, b) => {
    panel = p;
    browser = b;
  },
  { PANEL_VENDOR_URL: vendor.url },
);

const last = (action) => vendor.requests.filter((r) => r.path === '/api/v1/tickets/' + action).at(-1);

async function go(page, hash) {
  await page.evaluate((h) => (location.hash = h), hash);
}

test('the two lists, the help link and the empty cases', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await go(page, '#/support');
  const list = page.locator('[data-tk-list]');
  await list.locator('tbody tr').first().waitFor();
  assert.equal(await page.locator('main h1').innerText(), 'Support');
  const help = page.locator('main .ha a', { hasText: 'Hilfe & FAQ ↗' });
  assert.equal(await help.getAttribute('href'), vendor.url + '/hilfe#hosting');
  assert.equal(await help.getAttribute('target'), '_blank');
  assert.deepEqual(await page.locator('[data-tk-tabs] .tab').allInnerTexts(), ['Meine Tickets', 'Bekannte Probleme']);
  const rows = list.locator('tbody tr');
  assert.equal(await rows.count(), 2);
  const first = await rows.first().locator('td').allInnerTexts();
  assert.match(first[0], /^PHP-Seite zeigt Fehler 502 neue Antwort\n#1001 · Websites$/);
  assert.equal(first[1], 'beantwortet');
  assert.equal(first[2], '2');
  const heads = (await list.locator('thead th').allInnerTexts()).map((t) => t.replace(/\s*[↑↓]$/, ''));
  assert.deepEqual(heads, ['Betreff', 'Status', 'Nachrichten', 'Aktualisiert']);
  assert.equal(await list.locator('thead th[aria-sort=descending]').innerText().then((t) => t.replace(/\s*↓$/, '')), 'Aktualisiert', 'newest first');
  assert.equal(await rows.nth(1).locator('td').nth(1).innerText(), 'geschlossen');
  await page.screenshot({ path: screenshotPath('support.png') });

  await page.click('[data-tk-tabs] .tab[data-tab=public]');
  await list.locator('thead th', { hasText: 'Betroffen' }).waitFor();
  assert.deepEqual(await list.locator('tbody tr td:first-child b').allInnerTexts(), ['Zertifikate verlängern sich nicht', 'Alter Fehler']);
  assert.equal(await list.locator('tbody tr').first().locator('td').nth(1).innerText(), 'offen');
  await list.locator('input.dt-q').fill('901');
  await list.locator('tbody tr', { hasText: 'Alter Fehler' }).waitFor();
  assert.equal(await list.locator('tbody tr').count(), 1);
  assert.equal(last('list').body.product, 'hosting');
  assert.equal(last('list').body.contact, undefined);

  const full = () => ok({ mine: tickets.filter((t) => t.own).map(summary), public: tickets.filter((t) => t.public).map(summary), categories: CATEGORIES });
  vendor.answer('/api/v1/tickets/list', () => ok({ mine: [], public: [], categories: CATEGORIES }));
  try {
    await page.reload();
    await list.locator('.empty', { hasText: 'Noch keine Tickets.' }).waitFor();
    assert.equal(await list.locator('.empty a').getAttribute('href'), '#/support/neu');
    assert.equal(await list.locator('.empty a').innerText(), 'Problem melden →');
    await page.click('[data-tk-tabs] .tab[data-tab=public]');
    await list.locator('.empty', { hasText: 'Zurzeit sind keine Probleme bekannt.' }).waitFor();
  } finally {
    vendor.answer('/api/v1/tickets/list', full);
  }
  problems.assertNone();
  await context.close();
});

test('a new ticket carries the form and the contact and opens its thread', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await go(page, '#/support/neu');
  const form = page.locator('[data-tk-form]');
  await form.waitFor();
  assert.equal(await page.locator('main h1').innerText(), 'Neues Ticket');
  assert.deepEqual(await form.locator('select[name=category] option').allInnerTexts(), ['Websites', 'E-Mail', 'Sonstiges']);
  const side = page.locator('[data-tk-sent]');
  assert.match(await side.locator('.note.bad').innerText(), /^Bitte zuerst unter Konto Name und E-Mail hinterlegen/);
  assert.equal(await side.locator('.note.bad a').getAttribute('href'), '#/account');

  // With a contact stored the box shows it.
  const saved = await page.evaluate(() => api('POST', '/api/account/contact', { name: 'Eva Beispiel', email: 'eva@example.org', phone: '+49 30 123' }));
  assert.equal(saved.email, 'eva@example.org');
  await page.reload();
  await form.waitFor();
  assert.match(await side.innerText(), /Eva Beispiel\neva@example\.org\n\+49 30 123/);

  await form.locator('button[type=submit]').click();
  assert.match(await form.locator('[data-err]').innerText(), /Betreff/);
  await form.locator('select[name=category]').selectOption('mail');
  await form.locator('input[name=subject]').fill('Mails kommen nicht an');
  await form.locator('textarea[name=text]').fill('Seit heute früh.');
  await form.locator('button[type=submit]').click();
  await page.locator('.toast', { hasText: 'Ticket gesendet' }).waitFor();
  await page.locator('main h1', { hasText: 'Mails kommen nicht an' }).waitFor();
  assert.equal(new URL(page.url()).hash, '#/support/t-new');
  const sent = last('create').body;
  assert.deepEqual({ category: sent.category, subject: sent.subject, text: sent.text }, { category: 'mail', subject: 'Mails kommen nicht an', text: 'Seit heute früh.' });
  assert.equal(sent.contact.email, 'eva@example.org');
  assert.equal(sent.secret.length, 48);
  problems.assertNone();
  await context.close();
});

test('an own ticket: reply, close, and a closed one still takes a reply', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await go(page, '#/support/t-1');
  await page.locator('[data-thread] .msg').first().waitFor();
  assert.equal(await page.locator('main h1').innerText(), 'PHP-Seite zeigt Fehler 502');
  assert.match(await page.locator('main .hs').innerText(), /^#1001 · Websites · eröffnet /);
  assert.equal(await page.locator('[data-thread] .msg').first().locator('.txt').innerText(), 'Seit dem Update <b>502</b>.');
  assert.deepEqual(await page.locator('[data-thread] .msg').evaluateAll((els) => els.map((e) => e.className)), ['msg from-customer mine', 'msg from-support']);
  const form = page.locator('[data-reply]');
  assert.equal(await form.locator('.field span').innerText(), 'Antwort');
  assert.equal(await form.locator('[data-close-ticket]').innerText(), 'Ticket schließen');

  await form.locator('textarea').fill('Hat geholfen, danke!');
  await form.locator('button[type=submit]', { hasText: 'Antworten' }).click();
  await page.locator('.toast', { hasText: 'Gesendet' }).waitFor();
  await page.locator('[data-thread] .msg', { hasText: 'Hat geholfen, danke!' }).waitFor();
  assert.equal(last('reply').body.id, 't-1');

  await page.locator('[data-close-ticket]').click();
  const modal = page.locator('#modal');
  await modal.locator('h2', { hasText: 'Ticket schließen' }).waitFor();
  assert.match(await modal.locator('.mb').innerText(), /Ist das Problem gelöst\?/);
  await modal.locator('[data-ok]', { hasText: 'Schließen' }).click();
  await page.locator('main .ha .b', { hasText: 'geschlossen' }).waitFor();
  assert.equal(await page.locator('[data-close-ticket]').count(), 0);
  assert.equal(await page.locator('[data-reply] .hint').innerText(), 'Mit einer Antwort wird das Ticket wieder geöffnet.');
  problems.assertNone();
  await context.close();
});

test('known problems: "Betrifft mich auch" on an open one, no form on a closed one, and a refused ticket', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(404, /^\/api\/support\/gibt-es-nicht$/);
  await login(page, panel);
  await go(page, '#/support/k-1');
  const box = page.locator('[data-affected]');
  await box.waitFor();
  assert.equal(await page.locator('main .ha .b').first().innerText(), 'bekanntes Problem');
  assert.match(await box.innerText(), /^1 Kunde ist betroffen/);
  assert.equal(await page.locator('[data-reply] .field span').innerText(), 'Kommentar (für alle sichtbar, ohne deine Kontaktdaten)');
  await box.locator('[data-me]').check();
  await page.locator('[data-affected]', { hasText: '2 Kunden sind betroffen' }).waitFor();
  assert.equal(await page.locator('[data-me]').isChecked(), true);
  assert.equal(last('affected').body.on, true);
  assert.equal(last('affected').body.id, 'k-1');

  await go(page, '#/support/k-2');
  await page.locator('[data-closed]').waitFor();
  assert.equal(await page.locator('[data-closed]').innerText(), 'Dieses Ticket ist geschlossen.');
  assert.equal(await page.locator('[data-reply]').count(), 0);

  await go(page, '#/support/gibt-es-nicht');
  await page.locator('main .note.bad', { hasText: 'Ticket nicht gefunden' }).waitFor();
  // The vendor refusing the installation is no logout of the page.
  problems.allow(502, /^\/api\/support\/abgelehnt$/);
  vendor.answer('/api/v1/tickets/get', (b) =>
    b.id === 'abgelehnt' ? { status: 401, body: { error: 'Installation unbekannt' } } : find(b) ? ok(find(b)) : { status: 404, body: { error: 'Ticket nicht gefunden' } });
  await go(page, '#/support/abgelehnt');
  await page.locator('main .note.bad', { hasText: 'Installation unbekannt' }).waitFor();
  assert.equal(await page.locator('nav.side').count(), 1, 'still logged in');
  assert.equal(await page.locator('form.login-card').count(), 0);
  problems.assertNone();
  await context.close();
});
