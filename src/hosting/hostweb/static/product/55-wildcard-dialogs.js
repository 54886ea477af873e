/* ------------------------------------------- wildcard certificate dialogs */

// The wildcard request of a site and a DNS provider's key, opened from the
// certificate page; both call reload after a success.

function wildcardDialog(name, p, reload) {
  p = p || {};
  const ids = Object.keys(p.set || {});
  const pick = (p.domains || {})[name];
  const opts = ids.map((id) => `<option value="${esc(id)}"${id === pick ? ' selected' : ''}>${esc((p.names || {})[id] || id)}</option>`).join('');
  formDialog({
    title: 'Wildcard-Zertifikat für *.' + name,
    fields:
      `<p>Deckt <b>${esc(name)}</b> und alle Subdomains (<span class="mono">${esc('*.' + name)}</span>) ab. ` +
      'Let\'s Encrypt prüft das über einen DNS-Eintrag, den das Panel beim DNS-Anbieter setzt.</p>' +
      (ids.length
        ? `<label class="field"><span>DNS-Anbieter</span><select name="provider">${opts}</select></label>`
        : '<div class="note">Zuerst unten einen DNS-Anbieter mit API-Schlüssel einrichten.</div>') +
      '<label class="field"><span>E-Mail für Let\'s Encrypt</span><input type="email" name="email" placeholder="leer = wie bisher" autocomplete="email"></label>',
    okLabel: 'Wildcard anfordern',
    okDisabled: !ids.length,
    send: (f) => api('POST', '/api/domains/' + encodeURIComponent(name) + '/ssl/wildcard', {
      provider: f.elements.provider ? f.elements.provider.value : '',
      email: f.elements.email.value.trim(),
    }),
    done: (r) => jobModal(r.job, 'Wildcard-Zertifikat für *.' + name, () => setTimeout(reload, 1500)),
  });
}

function dnsAPIDialog(id, label, reload) {
  formDialog({
    title: label + ' einrichten',
    fields:
      '<label class="field"><span>API-Schlüssel</span><input name="key" class="mono" required autocomplete="off" spellcheck="false"></label>' +
      '<p class="hint">Der Schlüssel bleibt auf diesem Server; angezeigt werden danach nur seine ersten und letzten vier Zeichen.</p>',
    okLabel: 'Speichern',
    ready: (f) => f.elements.key.focus(),
    send: (f) => {
      // An empty key would remove the stored one: removing has its own button.
      const key = f.elements.key.value.trim();
      if (!key) throw new Error('Bitte den API-Schlüssel eingeben.');
      return api('POST', '/api/dnsapi', { provider: id, key });
    },
    done: (r) => {
      closeModal();
      toast(label + ' eingerichtet – ' + (Array.isArray(r.zones) ? r.zones.length : 0) + ' Zone(n) gefunden');
      reload();
    },
  });
}
