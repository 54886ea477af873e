// Wildcard certificates on the certificate page against the real routes and
// the agent in test mode (a key is never tried there, certbot only logs): a
// provider key through its dialog, the wildcard dialog with its job, and a
// subdomain switched to its parent's certificate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, eventually } from './harness.mjs';
import { call, createSite, site, go, actionToast, jobDialogEnd } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

function rowOf(page, name) {
  return page.locator('[data-certs] tbody tr', { has: page.locator(`td:first-child a[href="#/domain/${name}"]`) });
}

test('a key, a wildcard certificate through its dialog, and a subdomain on it', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'wild.example.org', false);
  await createSite(context, panel, 'shop.wild.example.org', false);
  await go(page, '#/ssl');
  const card = page.locator('[data-prov] .card');
  await card.locator('.prow', { hasText: 'IONOS' }).waitFor();

  // Without a key the wildcard dialog cannot be sent.
  await rowOf(page, 'wild.example.org').locator('button', { hasText: 'Wildcard' }).click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'Wildcard-Zertifikat für *.wild.example.org' }).waitFor();
  assert.equal(await dlg.locator('button[type=submit]').isEnabled(), false);
  await dlg.locator('[data-close]', { hasText: 'Abbrechen' }).click();

  // The key dialog: empty is refused in place, a bad key by the agent.
  await card.locator('.prow', { hasText: 'IONOS' }).locator('button', { hasText: 'Einrichten' }).click();
  await dlg.locator('h2', { hasText: 'IONOS einrichten' }).waitFor();
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('[data-err]', { hasText: 'Bitte den API-Schlüssel eingeben.' }).waitFor();
  problems.allow(400, /\/api\/dnsapi$/);
  await dlg.locator('input[name=key]').fill('zu-kurz');
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('[data-err]', { hasText: 'der API-Schlüssel sieht nicht richtig aus' }).waitFor();
  await dlg.locator('input[name=key]').fill(' public.secret_0123456789abcd ');
  await actionToast(page, 'IONOS eingerichtet – 1 Zone(n) gefunden', () => dlg.locator('button[type=submit]').click());
  await card.locator('.prow', { hasText: 'IONOS' }).locator('text=publ…abcd').waitFor();
  assert.equal((await call(context, panel, 'GET', '/api/dnsapi')).json.set.ionos, 'publ…abcd');

  // The wildcard dialog offers the provider with a key and follows the job.
  await rowOf(page, 'wild.example.org').locator('button', { hasText: 'Wildcard' }).click();
  await dlg.locator('h2', { hasText: 'Wildcard-Zertifikat für *.wild.example.org' }).waitFor();
  assert.deepEqual(await dlg.locator('select[name=provider] option').allInnerTexts(), ['IONOS']);
  await dlg.locator('input[name=email]').fill('admin@example.org');
  await dlg.locator('button[type=submit]', { hasText: 'Wildcard anfordern' }).click();
  assert.equal(await jobDialogEnd(page, 'Wildcard-Zertifikat für *.wild.example.org'), 'erfolgreich');
  await page.locator('dialog#modal [data-close]', { hasText: 'Schließen' }).click();
  // The site record changes when the panel's own job watcher sees the job
  // end, which may come a moment after the dialog did: the list drawn after
  // that shows the new certificate.
  assert.ok(await eventually(async () => (await site(context, panel, 'wild.example.org')).domain.wildcard, 5000));
  await page.reload();
  await rowOf(page, 'wild.example.org').locator('text=Wildcard *.wild.example.org').waitFor({ timeout: 15000 });

  // The subdomain now offers its parent's certificate.
  const sub = rowOf(page, 'shop.wild.example.org');
  await actionToast(page, 'shop.wild.example.org nutzt jetzt *.wild.example.org', () =>
    sub.locator('button', { hasText: 'Wildcard von wild.example.org nutzen' }).click());
  await sub.locator('text=über *.wild.example.org').waitFor();
  assert.equal((await site(context, panel, 'shop.wild.example.org')).domain.cert_name, 'wild.example.org');
  problems.assertNone();
  await context.close();
});
