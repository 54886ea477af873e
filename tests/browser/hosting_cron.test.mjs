// The cron jobs of a site, in the section of the site's page and on the
// Cronjobs page, against the real routes in test mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login } from './harness.mjs';
import { call, createSite, site, go, actionToast, jobDialogEnd } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

function rows(section) {
  return section.locator('#clist tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].slice(0, 4).map((td) => td.textContent)));
}

test('jobs are added, refused with the server\'s reason, changed, run, read and deleted in the site\'s section', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/domains\/[^/]+\/cron$/);
  await login(page, panel);
  await createSite(context, panel, 'takt.example.org', false);
  const user = (await site(context, panel, 'takt.example.org')).domain.sys_user;
  await go(page, '#/domain/takt.example.org/cron');
  const sec = page.locator('[data-sec=cron]');
  await sec.locator('#clist .empty', { hasText: 'Noch keine Cronjobs.' }).waitFor();
  assert.equal(await sec.locator('#crons').innerText(), `0 eingerichtet, 0 aktiv · laufen als ${user} mit PHP 8.2`);

  await sec.locator('#cadd').click();
  const dlg = page.locator('dialog#modal[open]');
  await dlg.locator('h2', { hasText: 'Cronjob anlegen' }).waitFor();
  assert.equal(await dlg.locator('[name=schedule]').inputValue(), '*/5 * * * *');
  assert.equal(await dlg.locator('[name=command]').getAttribute('placeholder'), 'php artisan schedule:run');
  await dlg.locator('[name=type]').selectOption('php');
  assert.equal(await dlg.locator('[name=command]').getAttribute('placeholder'), 'public/cron.php --quiet');
  assert.equal(await dlg.locator('[data-chint]').innerText(), 'Pfad relativ zum Domain-Ordner, Argumente dahinter.');

  // The server's rules speak for themselves in the dialog, which stays open.
  await dlg.locator('[name=schedule]').fill('99 * * * *');
  await dlg.locator('[name=command]').fill('php8.3 ./public/cron.php');
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('[data-err]', { hasText: 'ungültiger Zeitplan: Minute "99" – erlaubt sind 0–59' }).waitFor();
  assert.equal(await dlg.locator('button[type=submit]').isDisabled(), false);

  await dlg.locator('[name=schedule]').fill('30 2 * * mon-fri');
  await actionToast(page, 'Cronjob gespeichert', () => dlg.locator('button[type=submit]').click());
  await sec.locator('#clist tbody tr').first().waitFor();
  assert.deepEqual(await rows(sec), [['30 2 * * mon-fri', 'PHP-Skript', 'public/cron.php', 'aktiv']], 'stored as the server normalised it');
  assert.equal(await sec.locator('#crons').innerText(), `1 eingerichtet, 1 aktiv · laufen als ${user} mit PHP 8.2`);

  // Changed through the same dialog, prefilled.
  await sec.locator('button', { hasText: 'Bearbeiten' }).click();
  await dlg.locator('h2', { hasText: 'Cronjob bearbeiten' }).waitFor();
  assert.equal(await dlg.locator('[name=schedule]').inputValue(), '30 2 * * mon-fri');
  assert.equal(await dlg.locator('[name=type]').inputValue(), 'php');
  await dlg.locator('[name=type]').selectOption('url');
  await dlg.locator('[name=command]').fill('https://takt.example.org/cron?a=1&b=2');
  await dlg.locator('[name=enabled]').uncheck();
  await actionToast(page, 'Cronjob gespeichert', () => dlg.locator('button[type=submit]').click());
  await sec.locator('#clist tbody td', { hasText: 'Web-Adresse aufrufen' }).waitFor();
  assert.deepEqual(await rows(sec), [['30 2 * * mon-fri', 'Web-Adresse aufrufen', 'https://takt.example.org/cron?a=1&b=2', 'aus']]);
  assert.equal(await sec.locator('#crons').innerText(), `1 eingerichtet, 0 aktiv · laufen als ${user} mit PHP 8.2`);
  const listed = await call(context, panel, 'GET', '/api/domains/takt.example.org/cron');
  assert.equal(listed.json.crons.length, 1);
  assert.equal(listed.json.crons[0].enabled, false);

  // Run at once (a disabled job too) in the job view, then its log.
  await sec.locator('button', { hasText: 'Ausführen' }).click();
  assert.equal(await jobDialogEnd(page, 'Cronjob ausführen'), 'erfolgreich');
  await dlg.locator('[data-close]').first().click();
  await page.locator('dialog#modal[open]').waitFor({ state: 'hidden' });
  await sec.locator('button', { hasText: 'Protokoll' }).click();
  await dlg.locator('h2', { hasText: 'Protokoll' }).waitFor();
  assert.equal(await dlg.locator('pre.log').innerText(), 'Noch keine Ausgabe.');
  await dlg.locator('.mf [data-close]').click();
  await page.locator('dialog#modal[open]').waitFor({ state: 'hidden' });

  // Deleting asks first; cancelling keeps the job.
  await sec.locator('button', { hasText: 'Löschen' }).click();
  await dlg.locator('h2', { hasText: 'Cronjob löschen?' }).waitFor();
  await dlg.locator('button', { hasText: 'Abbrechen' }).click();
  await page.locator('dialog#modal[open]').waitFor({ state: 'hidden' });
  assert.equal(await sec.locator('#clist tbody tr').count(), 1);
  await sec.locator('button', { hasText: 'Löschen' }).click();
  await actionToast(page, 'Cronjob gelöscht', () => dlg.locator('button[data-ok]', { hasText: 'Löschen' }).click());
  await sec.locator('#clist .empty', { hasText: 'Noch keine Cronjobs.' }).waitFor();
  assert.equal((await call(context, panel, 'GET', '/api/domains/takt.example.org/cron')).json.crons.length, 0);
  problems.assertNone();
  await context.close();
});

test('the Cronjobs page picks a site and shows its jobs', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  await login(page, panel);
  await createSite(context, panel, 'plan-a.example.org', false);
  await createSite(context, panel, 'plan-b.example.org', false);
  const made = await call(context, panel, 'POST', '/api/domains/plan-b.example.org/cron', { schedule: '@hourly', type: 'cmd', command: 'echo b', enabled: true });
  assert.equal(made.status, 200, made.text);

  await go(page, '#/cron');
  await page.locator('main .hs', { hasText: 'Befehle, PHP-Skripte und Web-Aufrufe nach Zeitplan – Domain auswählen' }).waitFor();
  assert.equal(await page.locator('nav.side a.on').getAttribute('data-view'), 'cron');
  await page.locator('[data-dlist] tbody a.btn[href="#/cron/plan-b.example.org"]').click();
  await page.waitForFunction(() => location.hash === '#/cron/plan-b.example.org');
  const tool = page.locator('[data-tool]');
  await tool.locator('#clist tbody tr').first().waitFor();
  assert.deepEqual(await rows(tool), [['@hourly', 'Befehl', 'echo b', 'aktiv']]);
  assert.equal(await page.locator('main').getByText('noch nicht enthalten').count(), 0);

  await page.locator('[data-dsel]').selectOption('plan-a.example.org');
  await page.waitForFunction(() => location.hash === '#/cron/plan-a.example.org');
  await tool.locator('#clist .empty', { hasText: 'Noch keine Cronjobs.' }).waitFor();
  problems.assertNone();
  await context.close();
});
