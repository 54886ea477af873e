/* -------------------------------------------------------- creation dialog */

function addDomainDialog(names, phps, reload) {
  const opts = phps.map((v, i) => `<option value="${esc(v)}"${i === phps.length - 1 ? ' selected' : ''}>PHP ${esc(v)}</option>`).join('');
  openModal(
    '<form class="mform" data-f novalidate><div class="mh"><h2>Domain hinzufügen</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>' +
      '<div class="mb">' +
      '<label class="field"><span>Domain oder Subdomain</span><input name="domain" placeholder="beispiel.de oder shop.beispiel.de" autocomplete="off" autocapitalize="off" spellcheck="false" required></label>' +
      `<label class="field"><span>PHP-Version</span><select name="php">${opts}</select></label>` +
      '<label class="check"><input type="checkbox" name="www" checked><span data-wwwl>auch www.… bedienen</span></label>' +
      '<div class="note info" data-sub hidden></div>' +
      '<div class="dnsarea muted small" data-dns>Die DNS-Einträge werden beim Tippen geprüft.</div>' +
      '<p class="muted small">Die Website bekommt einen eigenen Systembenutzer, einen eigenen PHP-FPM-Pool und eine eigene nginx-Seite und liegt unter <span class="mono" data-root>/var/www/&lt;domain&gt;/public</span>.</p>' +
      '<div class="err" data-err role="alert"></div></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button><button type="submit" class="pri">Anlegen</button></div></form>',
    (dlg) => {
      const f = $('[data-f]', dlg);
      const input = f.elements.domain;
      const www = f.elements.www;
      const dnsEl = $('[data-dns]', f);
      const subEl = $('[data-sub]', f);
      const err = $('[data-err]', f);
      let timer = null;
      let seq = 0;
      const value = () => input.value.trim().toLowerCase();
      const check = async () => {
        clearTimeout(timer);
        const v = value();
        const mine = ++seq;
        if (!/^[a-z0-9.-]+\.[a-z]{2,}$/.test(v)) {
          dnsEl.textContent = 'Die DNS-Einträge werden beim Tippen geprüft.';
          return;
        }
        dnsEl.textContent = 'Prüfe DNS …';
        let c;
        try {
          c = await dnsCheck(v);
        } catch (e) {
          if (mine === seq && value() === v) dnsEl.textContent = e.message;
          return;
        }
        if (mine !== seq || value() !== v || !dnsEl.isConnected) return;
        dnsEl.innerHTML = dnsBox(c, www.checked) +
          (dnsAllOk(c, www.checked) ? '' : '<div class="muted small">Anlegen ist trotzdem möglich – SSL klappt erst, wenn die Domain auf diesen Server zeigt.</div>');
      };
      input.addEventListener('input', () => {
        const v = value();
        $('[data-wwwl]', f).textContent = 'auch www.' + (v || '…') + ' bedienen';
        $('[data-root]', f).textContent = '/var/www/' + (v || '<domain>') + '/public';
        www.checked = v.split('.').length <= 2;
        const p = parentOf(v, names);
        subEl.hidden = !p;
        if (p) {
          subEl.innerHTML = `<b>Subdomain von ${esc(p)}</b><br>Die Subdomain bekommt einen eigenen Ordner <span class="mono">/var/www/${esc(v)}</span>, ` +
            'eigene PHP-Einstellungen und ein eigenes Zertifikat. Ihr Name muss per A-Eintrag auf diesen Server zeigen.';
        }
        seq++;
        clearTimeout(timer);
        timer = setTimeout(check, 600);
      });
      www.addEventListener('change', check);
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const btn = $('button[type=submit]', f);
        err.textContent = '';
        btn.disabled = true;
        try {
          await api('POST', '/api/domains', { domain: input.value.trim(), php: f.elements.php.value, www: www.checked });
        } catch (e) {
          err.textContent = e.message;
          btn.disabled = false;
          return;
        }
        clearTimeout(timer);
        closeModal();
        toast('Domain angelegt');
        reload();
      });
      input.focus();
    },
  );
}
