/* ----------------------------------------------------- certificate dialog */

function sslDialog(name, reload) {
  openModal(
    `<form class="mform" data-f><div class="mh"><h2>${esc('SSL für ' + name)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      '<div class="mb"><p>Es wird ein kostenloses Zertifikat von Let\'s Encrypt ausgestellt und automatisch verlängert. ' +
      'Die Domain muss dafür schon per DNS (A/AAAA) auf diesen Server zeigen.</p>' +
      '<div class="dnsarea muted small" data-dns>Prüfe DNS …</div>' +
      '<label class="field"><span>E-Mail für Ablauf-Hinweise</span><input type="email" name="email" autocomplete="email" required></label>' +
      '<label class="check" data-force hidden><input type="checkbox" name="force"><span>Trotzdem versuchen (z. B. bei Cloudflare-Proxy)</span></label>' +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">Zertifikat anfordern</button></div></form>',
    (dlg) => {
      const f = $('[data-f]', dlg);
      const dnsEl = $('[data-dns]', f);
      const err = $('[data-err]', f);
      f.elements.email.focus();
      (async () => {
        try {
          const det = await api('GET', '/api/domains/' + encodeURIComponent(name));
          const www = !!(det.domain && det.domain.www);
          const c = await dnsCheck(name);
          if (!dnsEl.isConnected) return;
          dnsEl.innerHTML = dnsBox(c, www);
          $('[data-force]', f).hidden = dnsAllOk(c, www);
        } catch (e) {
          if (dnsEl.isConnected) dnsEl.textContent = '';
        }
      })();
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        if (!f.reportValidity()) return;
        const btn = $('button[type=submit]', f);
        err.textContent = '';
        btn.disabled = true;
        let r;
        try {
          r = await api('POST', '/api/domains/' + encodeURIComponent(name) + '/ssl', { email: f.elements.email.value.trim(), force: f.elements.force.checked });
        } catch (e) {
          err.textContent = e.message;
          btn.disabled = false;
          return;
        }
        jobModal(r.job, 'SSL für ' + name, () => setTimeout(reload, 3500));
      });
    },
  );
}
