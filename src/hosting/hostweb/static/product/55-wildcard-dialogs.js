/* ------------------------------------------- wildcard certificate dialogs */

// The wildcard request of a site and a DNS provider's key, opened from the
// certificate page; both call reload after a success.

function wildcardDialog(name, p, reload) {
  p = p || {};
  const ids = Object.keys(p.set || {});
  const pick = (p.domains || {})[name];
  const opts = ids.map((id) => `<option value="${esc(id)}"${id === pick ? ' selected' : ''}>${esc((p.names || {})[id] || id)}</option>`).join('');
  openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>${esc('Wildcard-Zertifikat für *.' + name)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      `<div class="mb"><p>Deckt <b>${esc(name)}</b> und alle Subdomains (<span class="mono">${esc('*.' + name)}</span>) ab. ` +
      'Let\'s Encrypt prüft das über einen DNS-Eintrag, den das Panel beim DNS-Anbieter setzt.</p>' +
      (ids.length
        ? `<label class="field"><span>DNS-Anbieter</span><select name="provider">${opts}</select></label>`
        : '<div class="note">Zuerst unten einen DNS-Anbieter mit API-Schlüssel einrichten.</div>') +
      '<label class="field"><span>E-Mail für Let\'s Encrypt</span><input type="email" name="email" placeholder="leer = wie bisher" autocomplete="email"></label>' +
      '<div class="err" data-err role="alert"></div></div>' +
      `<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri"${ids.length ? '' : ' disabled'}>Wildcard anfordern</button></div></form>`,
    (dlg) => {
      const f = $('[data-f]', dlg);
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        const err = $('[data-err]', f);
        err.textContent = '';
        btn.disabled = true;
        let r;
        try {
          r = await api('POST', '/api/domains/' + encodeURIComponent(name) + '/ssl/wildcard', {
            provider: f.elements.provider ? f.elements.provider.value : '',
            email: f.elements.email.value.trim(),
          });
        } catch (e) {
          err.textContent = e.message;
          btn.disabled = false;
          return;
        }
        jobModal(r.job, 'Wildcard-Zertifikat für *.' + name, () => setTimeout(reload, 1500));
      });
    },
  );
}

function dnsAPIDialog(id, label, reload) {
  openModal(
    `<form class="mform" data-f novalidate><div class="mh"><h2>${esc(label + ' einrichten')}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb"><label class="field"><span>API-Schlüssel</span><input name="key" class="mono" required autocomplete="off" spellcheck="false"></label>' +
      '<p class="hint">Der Schlüssel bleibt auf diesem Server; angezeigt werden danach nur seine ersten und letzten vier Zeichen.</p>' +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">Speichern</button></div></form>',
    (dlg) => {
      const f = $('[data-f]', dlg);
      f.elements.key.focus();
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        const err = $('[data-err]', f);
        err.textContent = '';
        btn.disabled = true;
        let r;
        try {
          // An empty key would remove the stored one: removing has its own button.
          const key = f.elements.key.value.trim();
          if (!key) throw new Error('Bitte den API-Schlüssel eingeben.');
          r = await api('POST', '/api/dnsapi', { provider: id, key });
        } catch (e) {
          err.textContent = e.message;
          btn.disabled = false;
          return;
        }
        closeModal();
        toast(label + ' eingerichtet – ' + (Array.isArray(r.zones) ? r.zones.length : 0) + ' Zone(n) gefunden');
        reload();
      });
    },
  );
}
