/* ------------------------------------------------------------------ cron */

const CRON_TYPES = [
  ['cmd', 'Befehl'],
  ['php', 'PHP-Skript'],
  ['url', 'Web-Adresse aufrufen'],
];

// What the command field takes, by type: placeholder and hint.
const CRON_HINTS = {
  cmd: ['php artisan schedule:run', 'Läuft mit /bin/sh im Domain-Ordner; „php“ ist die PHP-Version der Domain.'],
  php: ['public/cron.php --quiet', 'Pfad relativ zum Domain-Ordner, Argumente dahinter.'],
  url: ['https://example.org/cron?key=…', 'Wird mit curl aufgerufen; das Protokoll zeigt den HTTP-Status.'],
};

function cronSection(d) {
  const countEl = document.getElementById('crons');
  const list = document.getElementById('clist');
  const add = document.getElementById('cadd');
  if (!countEl || !list || !add) return;
  const base = '/api/domains/' + encodeURIComponent(d.name) + '/cron';
  let jobs = [];
  const load = async () => {
    let r;
    try {
      r = await api('GET', base);
    } catch (e) {
      if (list.isConnected) list.innerHTML = errNote(e.message);
      countEl.textContent = '';
      return;
    }
    if (!list.isConnected) return;
    jobs = Array.isArray(r.crons) ? r.crons : [];
    const active = jobs.filter((j) => j.enabled).length;
    countEl.textContent = `${jobs.length} eingerichtet, ${active} aktiv · laufen als ${r.user || d.sys_user} mit PHP ${r.php || d.php}`;
    if (!jobs.length) {
      list.innerHTML = '<div class="empty">Noch keine Cronjobs.</div>';
      return;
    }
    list.innerHTML = '<div class="tw"><table><thead><tr><th>Zeitplan</th><th>Art</th><th>Befehl</th><th>Status</th><th class="r">Aktionen</th></tr></thead><tbody>' +
      jobs.map((j) => `<tr><td class="mono nowrap">${esc(j.schedule)}</td><td>${esc((CRON_TYPES.find((t) => t[0] === j.type) || [j.type, j.type])[1])}</td>` +
        `<td class="mono cmd">${esc(j.command)}</td><td>${j.enabled ? '<span class="b ok">aktiv</span>' : '<span class="b">aus</span>'}</td>` +
        `<td class="r nowrap"><button type="button" class="sm" data-crun="${esc(j.id)}">Ausführen</button> <button type="button" class="sm" data-clog="${esc(j.id)}">Protokoll</button> ` +
        `<button type="button" class="sm" data-cedit="${esc(j.id)}">Bearbeiten</button> <button type="button" class="sm danger" data-cdel="${esc(j.id)}">Löschen</button></td></tr>`).join('') +
      '</tbody></table></div>';
  };
  add.addEventListener('click', () => cronDialog(base, null, load));
  list.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    const id = b.dataset.crun || b.dataset.clog || b.dataset.cedit || b.dataset.cdel;
    const job = jobs.find((j) => j.id === id);
    if (!job) return;
    const path = base + '/' + encodeURIComponent(id);
    if (b.dataset.cedit) return cronDialog(base, job, load);
    if (b.dataset.crun) {
      try {
        const r = await api('POST', path + '/run', {});
        jobModal(r.job, 'Cronjob ausführen');
      } catch (e) {
        toast(e.message, true);
      }
      return;
    }
    if (b.dataset.clog) {
      try {
        const r = await api('GET', path + '/log');
        openModal(`<div class="mh"><h2>Protokoll</h2><span class="muted small">${esc(r.modified ? fmtDate(r.modified) : '')}</span><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
          `<div class="mb">${logPane('Ausgabe', r.log || 'Noch keine Ausgabe.')}</div><div class="mf"><button type="button" data-close>Schließen</button></div>`);
      } catch (e) {
        toast(e.message, true);
      }
      return;
    }
    const ok = await confirmBox('Cronjob löschen?', `<p class="mono">${esc(job.schedule)} ${esc(job.command)}</p>`, 'Löschen', true);
    if (!ok) return;
    try {
      await api('DELETE', path);
      toast('Cronjob gelöscht');
    } catch (e) {
      toast(e.message, true);
    }
    load();
  });
  load();
}

function cronDialog(base, job, reload) {
  const j = job || { schedule: '*/5 * * * *', type: 'cmd', command: '', enabled: true };
  formDialog({
    title: job ? 'Cronjob bearbeiten' : 'Cronjob anlegen',
    fields:
      `<label class="field"><span>Zeitplan</span><input name="schedule" class="mono" value="${esc(j.schedule)}" required spellcheck="false" autocomplete="off">` +
      '<span class="hint">Fünf Felder (Minute Stunde Tag Monat Wochentag) oder @hourly, @daily, @weekly, @monthly, @yearly, @reboot</span></label>' +
      `<label class="field"><span>Art</span><select name="type">${CRON_TYPES.map(([v, l]) => `<option value="${v}"${v === j.type ? ' selected' : ''}>${l}</option>`).join('')}</select></label>` +
      `<label class="field"><span>Befehl, Skript oder Adresse</span><input name="command" class="mono" value="${esc(j.command)}" required spellcheck="false" autocomplete="off">` +
      '<span class="hint" data-chint></span></label>' +
      `<label class="check"><input type="checkbox" name="enabled"${j.enabled ? ' checked' : ''}><span>aktiv</span></label>`,
    okLabel: 'Speichern',
    ready: (f) => {
      const hint = () => {
        const [ph, text] = CRON_HINTS[f.elements.type.value] || ['', ''];
        f.elements.command.placeholder = ph;
        $('[data-chint]', f).textContent = text;
      };
      f.elements.type.addEventListener('change', hint);
      hint();
      f.elements.schedule.focus();
    },
    send: (f) => {
      const body = { schedule: f.elements.schedule.value.trim(), type: f.elements.type.value, command: f.elements.command.value.trim(), enabled: f.elements.enabled.checked };
      return api('POST', job ? base + '/' + encodeURIComponent(job.id) : base, body);
    },
    done: () => {
      closeModal();
      toast('Cronjob gespeichert');
      reload();
    },
  });
}
