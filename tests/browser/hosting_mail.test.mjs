// The mail pages against the real routes in test mode: the server page
// before and after the installation (settings, jobs, queue, journal) and the
// mail of one site (switch, mailboxes with their one-time passwords,
// aliases, DNS records).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePanel, openContext, login, startPanel, screenshotPath } from './harness.mjs';
import { call, createSite, go, actionToast, jobDialogEnd } from './hosting_helpers.mjs';

let panel;
let browser;

usePanel((p, b) => {
  panel = p;
  browser = b;
});

const dialog = (page) => page.locator('dialog#modal[open]');

async function mailState(context, p, name) {
  const r = await call(context, p, 'GET', '/api/mail/domains/' + encodeURIComponent(name));
  assert.equal(r.status, 200, r.text);
  return r.json;
}

function rows(page, sel, cols) {
  return page.locator(sel + ' tbody tr').evaluateAll((trs, n) => trs.map((tr) => [...tr.querySelectorAll('td')].slice(0, n).map((td) => td.innerText.trim())), cols);
}

test('before the installation: the steps, the settings and the installation job', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/mail\/settings$/);
  await login(page, panel);
  await createSite(context, panel, 'post.example.org', false);
  await go(page, '#/mail');
  const srv = page.locator('[data-msrv]');
  await srv.locator('.ch .b', { hasText: 'nicht installiert' }).waitFor();
  assert.equal(await srv.locator('[data-minstall]').isDisabled(), true, 'no installation before a host name is stored');
  assert.equal(await srv.locator('ol.steps li.done').count(), 0);
  assert.deepEqual(await rows(page, '[data-mdoms]', 4), [['post.example.org', 'aus', '0', '0']]);

  const form = page.locator('[data-mset]');
  assert.equal(await form.locator('[name=spam_level]').inputValue(), 'medium');
  assert.equal(await form.locator('[name=greylist]').isChecked(), true);
  assert.equal(await form.locator('[name=max_size_mb]').inputValue(), '50');
  await form.locator('[name=hostname]').fill('Mail.Example.org');
  await form.locator('[name=max_size_mb]').fill('600');
  await form.locator('button[type=submit]').click();
  await form.locator('[data-err]', { hasText: 'Mailgröße zwischen 1 und 500 MB' }).waitFor();
  assert.equal(await form.locator('[name=max_size_mb]').getAttribute('aria-invalid'), 'true');

  await form.locator('[name=max_size_mb]').fill('25');
  await form.locator('[name=spam_level]').selectOption('high');
  await actionToast(page, 'Einstellungen gespeichert', () => form.locator('button[type=submit]').click());
  await srv.locator('ol.steps li.done', { hasText: 'mail.example.org' }).waitFor();
  const saved = (await call(context, panel, 'GET', '/api/mail')).json.settings;
  assert.deepEqual(saved, { hostname: 'mail.example.org', email: '', spam_level: 'high', greylist: true, antivirus: false, max_size_mb: 25 });
  await page.screenshot({ path: screenshotPath('mail-setup.png'), fullPage: true });

  await srv.locator('[data-minstall]').click();
  await dialog(page).locator('h2', { hasText: 'Mailserver installieren?' }).waitFor();
  assert.match(await dialog(page).locator('.mb').innerText(), /25, 465, 587, 993, 995, 143, 110 und 4190/);
  await dialog(page).locator('button', { hasText: 'Installieren' }).click();
  assert.equal(await jobDialogEnd(page, 'Mailserver installieren'), 'erfolgreich');
  assert.match(await dialog(page).locator('[data-log]').innerText(), /apt-get/);
  await dialog(page).locator('button', { hasText: 'Schließen' }).click();
  problems.assertNone();
  await context.close();
});

test('the mail of one site: switch, mailboxes with their password shown once, aliases and DNS records', async () => {
  const { context, page, problems } = await openContext(browser, panel);
  problems.allow(400, /^\/api\/mail\/domains\/shop\.example\.org(\/boxes|\/aliases)?$/);
  await login(page, panel);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: panel.url });
  await createSite(context, panel, 'shop.example.org', false);
  // Without a host name of its own the site's records name mail.<site>.
  const cleared = await call(context, panel, 'POST', '/api/mail/settings', { hostname: '', email: '', spam_level: 'medium', greylist: true, max_size_mb: 50 });
  assert.equal(cleared.status, 200, cleared.text);
  await go(page, '#/mail/shop.example.org');
  await page.locator('[data-mdom] .b', { hasText: 'aus' }).waitFor();
  await page.locator('.note.info', { hasText: 'Der Mailserver ist noch nicht installiert.' }).waitFor();
  assert.equal(await page.locator('[data-dsel]').inputValue(), 'shop.example.org');
  // Four records while mail is off, none of them DKIM.
  assert.deepEqual((await rows(page, '[data-mdns]', 2)).map((r) => r.join(' ')), [
    'MX shop.example.org', 'TXT shop.example.org', 'TXT _dmarc.shop.example.org', 'CNAME autoconfig.shop.example.org',
  ]);
  assert.equal(await page.locator('[data-mdns] [data-dval]').first().innerText(), '10 mail.shop.example.org.');

  // A mailbox prepared while mail is off; the password it was made with is
  // shown once and is what the server took.
  await page.locator('[data-mbadd]').click();
  const dlg = dialog(page);
  await dlg.locator('h2', { hasText: 'Postfach anlegen' }).waitFor();
  const made = await dlg.locator('[name=password]').inputValue();
  assert.match(made, /^[a-km-zA-HJ-NP-Z2-9]{16}$/);
  await dlg.locator('[name=password]').fill('kurz');
  await dlg.locator('[name=local]').fill('Info');
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('[data-err]', { hasText: 'Passwort mindestens 8 Zeichen' }).waitFor();
  await dlg.locator('[data-pwgen]').click();
  const password = await dlg.locator('[name=password]').inputValue();
  assert.notEqual(password, made);
  await dlg.locator('[name=forward]').fill('chef@example.net; buero@example.net');
  await dlg.locator('[name=ar_on]').check();
  await dlg.locator('[name=ar_subject]').fill('Betriebsferien');
  await dlg.locator('[name=ar_text]').fill('Wir sind ab dem 2. Januar wieder da.');
  await dlg.locator('[name=ar_until]').fill('2027-01-01');
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('h2', { hasText: 'Zugangsdaten' }).waitFor();
  assert.equal(await dlg.locator('[data-pw]').innerText(), password);
  assert.equal(await dlg.locator('.kv', { hasText: 'Server' }).locator('.mono').innerText(), 'mail.shop.example.org');
  await dlg.locator('button', { hasText: 'Fertig' }).click();
  await page.locator('[data-mboxes] tbody tr').first().waitFor();
  assert.deepEqual(await rows(page, '[data-mboxes]', 4), [['info@shop.example.org', '0 B · unbegrenzt', 'chef@example.net, buero@example.net', 'an bis 01.01.2027']]);
  let stored = await mailState(context, panel, 'shop.example.org');
  assert.deepEqual(stored.boxes[0].autoreply, { on: true, subject: 'Betriebsferien', text: 'Wir sind ab dem 2. Januar wieder da.', until: '2027-01-01' });
  assert.equal(stored.boxes[0].hash, undefined);

  // A change without a password keeps it and shows none.
  await page.locator('[data-mbedit="0"]').click();
  await dlg.locator('h2', { hasText: 'Postfach info@shop.example.org' }).waitFor();
  assert.equal(await dlg.locator('[name=password]').inputValue(), '');
  assert.equal(await dlg.locator('[name=ar_until]').inputValue(), '2027-01-01');
  await dlg.locator('[name=quota_mb]').fill('2048');
  await dlg.locator('[name=disabled]').check();
  await actionToast(page, 'Postfach gespeichert', () => dlg.locator('button[type=submit]').click());
  await page.locator('[data-mboxes] td', { hasText: 'gesperrt' }).waitFor();
  assert.equal((await rows(page, '[data-mboxes]', 2))[0][1], '0 B von 2,0 GB');

  // Switching on with a catch-all: now the DKIM record is there too.
  const sw = page.locator('[data-mdom]');
  await sw.locator('[name=on]').check();
  await sw.locator('[name=catch_all]').fill('kaputt');
  await sw.locator('button[type=submit]').click();
  await sw.locator('[data-err]', { hasText: 'ungültige Sammeladresse für shop.example.org' }).waitFor();
  await sw.locator('[name=catch_all]').fill('Info@Shop.Example.org');
  await actionToast(page, 'E-Mail eingeschaltet', () => sw.locator('button[type=submit]').click());
  await page.locator('[data-mdom] .b', { hasText: 'an' }).waitFor();
  assert.equal(await page.locator('[data-mdom] [name=catch_all]').inputValue(), 'info@shop.example.org');
  await page.locator('[data-mdns] td', { hasText: 'mail._domainkey.shop.example.org' }).waitFor();
  const dkim = await page.locator('[data-mdns] tbody tr').nth(2).locator('[data-dval]').innerText();
  assert.match(dkim, /^v=DKIM1; k=rsa; p=/);
  await actionToast(page, 'Wert kopiert', () => page.locator('[data-dcopy="2"]').click());
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), dkim);

  // An alias, refused where a mailbox is, changed and deleted.
  await page.locator('[data-maadd]').click();
  await dlg.locator('h2', { hasText: 'Weiterleitung anlegen' }).waitFor();
  await dlg.locator('[name=local]').fill('info');
  await dlg.locator('[name=targets]').fill('a@example.net');
  await dlg.locator('button[type=submit]').click();
  await dlg.locator('[data-err]', { hasText: 'info@shop.example.org ist ein Postfach – Weiterleitung dort im Postfach einstellen' }).waitFor();
  await dlg.locator('[name=local]').fill('kontakt');
  await dlg.locator('[name=targets]').fill('a@example.net, b@example.net');
  await actionToast(page, 'Weiterleitung gespeichert', () => dlg.locator('button[type=submit]').click());
  await page.locator('[data-maliases] tbody tr').first().waitFor();
  assert.deepEqual(await rows(page, '[data-maliases]', 2), [['kontakt@shop.example.org', 'a@example.net, b@example.net']]);
  await page.screenshot({ path: screenshotPath('mail-domain.png'), fullPage: true });
  await page.locator('[data-maedit="0"]').click();
  await dlg.locator('[name=targets]').fill('c@example.net');
  await actionToast(page, 'Weiterleitung gespeichert', () => dlg.locator('button[type=submit]').click());
  await page.locator('[data-maliases] td', { hasText: 'c@example.net' }).waitFor();
  await page.locator('[data-madel="0"]').click();
  await actionToast(page, 'Weiterleitung gelöscht', () => dlg.locator('button', { hasText: 'Löschen' }).click());
  await page.locator('[data-maliases] .empty', { hasText: 'Noch keine Weiterleitungen.' }).waitFor();

  // The mailbox goes with its mail.
  const deletes = [];
  page.on('request', (req) => req.method() === 'DELETE' && deletes.push(new URL(req.url()).pathname + new URL(req.url()).search));
  await page.locator('[data-mbdel="0"]').click();
  await dlg.locator('h2', { hasText: 'Postfach löschen?' }).waitFor();
  await actionToast(page, 'Postfach gelöscht', () => dlg.locator('button', { hasText: 'Löschen' }).click());
  await page.locator('[data-mboxes] .empty', { hasText: 'Noch keine Postfächer.' }).waitFor();
  assert.deepEqual(deletes, ['/api/mail/boxes/info%40shop.example.org?purge=1']);
  stored = await mailState(context, panel, 'shop.example.org');
  assert.deepEqual([stored.on, stored.boxes, stored.aliases, stored.catch_all], [true, [], [], 'info@shop.example.org']);

  await go(page, '#/mail');
  await page.locator('[data-mdoms] tbody tr').first().waitFor();
  assert.deepEqual((await rows(page, '[data-mdoms]', 4)).find((r) => r[0] === 'shop.example.org'), ['shop.example.org', 'an', '0', '0']);
  problems.assertNone();
  await context.close();
});

test('a running mail server: its state, certificate, webmail and virus scanner, the queue and the journal', async () => {
  const running = await startPanel({ PANEL_TEST_MAIL: '1' });
  try {
    const { context, page, problems } = await openContext(browser, running);
    await login(page, running);
    // Postfix and Dovecot are there, but the panel never set them up: no
    // host name yet, so nothing to install them for.
    await go(page, '#/mail');
    const srv = page.locator('[data-msrv]');
    await srv.locator('.ch .b', { hasText: 'läuft' }).waitFor();
    assert.equal(await srv.locator('[data-minstall]').isDisabled(), true, 'no new installation without a host name');
    await srv.locator('.hint', { hasText: 'Mail-Hostnamen unten in den Einstellungen speichern (z. B. mail.beispiel.de)' }).waitFor();

    const form = page.locator('[data-mset]');
    await form.locator('[name=hostname]').fill('mail.example.org');
    await form.locator('[name=email]').fill('admin@example.org');
    await actionToast(page, 'Einstellungen gespeichert', () => form.locator('button[type=submit]').click());
    await srv.locator('.kv .mono', { hasText: 'mail.example.org' }).waitFor();
    assert.equal(await srv.locator('.hint', { hasText: 'Mail-Hostnamen unten' }).count(), 0);
    await srv.locator('[data-minstall]').click();
    await dialog(page).locator('h2', { hasText: 'Mailserver installieren?' }).waitFor();
    assert.match(await dialog(page).locator('.mb').innerText(), /für mail\.example\.org eingerichtet/);
    await dialog(page).locator('button', { hasText: 'Abbrechen' }).click();
    await dialog(page).waitFor({ state: 'detached' });
    const kv = await srv.locator('.kv').evaluateAll((els) => els.map((e) => [...e.children].map((c) => c.innerText.trim())));
    assert.deepEqual(kv.map((k) => k[0]), ['Mail-Hostname', 'Dienste', 'Zertifikat', 'Webmail', 'Virenscanner']);
    assert.equal(kv[0][1], 'mail.example.org');
    assert.match(kv[1][1], /postfix\s+läuft/);
    assert.match(kv[2][1], /^gültig bis \d\d\.\d\d\.\d{4}$/);
    assert.equal(kv[3][1], 'https://mail.example.org:8445/ ↗');
    assert.equal(kv[4][1], 'aus');

    // The sample queue holds one deferred message.
    const queue = page.locator('[data-mqueue]');
    await queue.locator('tbody tr').first().waitFor();
    const [item] = await rows(page, '[data-mqueue]', 5);
    assert.equal(item[0], 'vor 40 Min.');
    assert.equal(item[3], '2 KB');
    assert.match(item[4], /203\.0\.113\.5/);
    await actionToast(page, 'Zustellung angestoßen', () => queue.locator('[data-qflush]').click());
    await queue.locator('[data-qdel="0"]').click();
    await dialog(page).locator('h2', { hasText: 'Mail löschen?' }).waitFor();
    assert.match(await dialog(page).locator('.mb').innerText(), /4Xyz12AbC/);
    await actionToast(page, 'Mail gelöscht', () => dialog(page).locator('button', { hasText: 'Löschen' }).click());
    const logged = (await call(context, running, 'GET', '/api/activity')).text;
    assert.match(logged, /Mail-Warteschlange: delete 4Xyz12AbC/);
    assert.match(logged, /Mail-Warteschlange: flush /);
    await page.locator('[data-mlog] [data-log]', { hasText: 'Relay access denied' }).waitFor();
    await page.screenshot({ path: screenshotPath('mail-server.png'), fullPage: true });

    await srv.locator('[data-mcertreq]').click();
    assert.equal(await jobDialogEnd(page, 'Zertifikat für mail.example.org'), 'erfolgreich');
    await dialog(page).locator('button', { hasText: 'Schließen' }).click();
    await srv.locator('[data-mwebmail]').click();
    assert.equal(await jobDialogEnd(page, 'Webmail einrichten'), 'erfolgreich');
    assert.match(await dialog(page).locator('[data-log]').innerText(), /Webmail ist erreichbar unter https:\/\/mail\.example\.org:8445/);
    await dialog(page).locator('button', { hasText: 'Schließen' }).click();

    // The switch follows the job: drawn anew once the server stored it.
    await srv.locator('[data-mav]', { hasText: 'Virenscanner einschalten' }).click();
    await dialog(page).locator('button', { hasText: 'Einschalten' }).click();
    assert.equal(await jobDialogEnd(page, 'Virenscanner einschalten'), 'erfolgreich');
    await dialog(page).locator('button', { hasText: 'Schließen' }).click();
    await page.locator('[data-mav]', { hasText: 'Virenscanner ausschalten' }).waitFor({ timeout: 15000 });
    assert.equal((await call(context, running, 'GET', '/api/mail')).json.settings.antivirus, true);
    problems.assertNone();
    await context.close();
  } finally {
    await running.stop();
  }
});
