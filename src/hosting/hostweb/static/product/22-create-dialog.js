/* -------------------------------------------------------- creation dialog */

function addDomainDialog(names, phps, reload) {
  const opts = phps.map((v, i) => `<option value="${esc(v)}"${i === phps.length - 1 ? ' selected' : ''}>PHP ${esc(v)}</option>`).join('');
  openModal(
    '<form class="mform" data-f novalidate><div class="mh"><h2>Domain hinzufügen</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>' +
      '<div class="mb">' +
      '<label class="field"><span>Domain oder Subdomain</span><input name="domain" placeholder="beispiel.de oder shop.beispiel.de" autocomplete="off" autocapitalize="off" spellcheck="false" required></label>' +
      `<label class="field"><span>PHP-Version</span><select name="php">${opts}</select></label>` +
      '<label class="check" data-wwwrow><input type="checkbox" name="www" checked><span data-wwwl>auch www.… bedienen</span></label>' +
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
      const wwwRow = $('[data-wwwrow]', f);
      const idle = 'Die DNS-Einträge werden beim Tippen geprüft.';
      let timer = null;
      let seq = 0;
      let shown = '';
      const value = () => input.value.trim().toLowerCase();
      // A name that is itself the www address has no www of its own to serve.
      const withWww = () => !wwwRow.hidden && www.checked;
      const check = async () => {
        clearTimeout(timer);
        const v = value();
        const mine = ++seq;
        if (!/^[a-z0-9.-]+\.[a-z]{2,}$/.test(v)) {
          dnsEl.textContent = idle;
          shown = '';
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
        shown = v;
        dnsEl.innerHTML = dnsBox(c, withWww()) +
          (dnsAllOk(c, withWww()) ? '' : '<div class="muted small">Anlegen ist trotzdem möglich – SSL klappt erst, wenn die Domain auf diesen Server zeigt.</div>');
      };
      input.addEventListener('input', () => {
        const v = value();
        // Whatever was said about the name before is about another name now.
        formError(err, '');
        if (shown !== v) {
          dnsEl.textContent = idle;
          shown = '';
        }
        $('[data-wwwl]', f).textContent = 'auch www.' + (v || '…') + ' bedienen';
        $('[data-root]', f).textContent = '/var/www/' + (v || '<domain>') + '/public';
        wwwRow.hidden = v.startsWith('www.');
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
        formError(err, '');
        btn.disabled = true;
        try {
          await api('POST', '/api/domains', { domain: input.value.trim(), php: f.elements.php.value, www: withWww() });
        } catch (e) {
          formError(err, e.message, /PHP-Version/.test(e.message) ? f.elements.php : input);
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
