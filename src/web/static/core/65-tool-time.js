/* ------------------------------------------------------------ system time */

function ntpState(t) {
  if (t.ntp && t.synced) return 'synchron';
  if (t.ntp) return 'läuft';
  return 'aus';
}

function timeForm(t, zones) {
  const current = t.timezone || '';
  // The current zone stays choosable when the list could not be read.
  const list = current && !zones.includes(current) ? [current, ...zones] : zones;
  const options = list.map((z) => `<option value="${esc(z)}"${z === current ? ' selected' : ''}>${esc(z)}</option>`).join('');
  return '<form class="card pad stack" data-time-form><h2>Ändern</h2>' +
    `<label class="field"><span>Zeitzone</span><select name="timezone">${options}</select></label>` +
    `<label class="check"><input type="checkbox" name="ntp"${t.ntp ? ' checked' : ''}><span>Uhrzeit automatisch über das Internet abgleichen (NTP)</span></label>` +
    '<div class="actions"><button type="submit" class="pri">Speichern</button></div></form>';
}

async function toolTime() {
  const box = toolPage(pageHead('Systemzeit', 'Zeitzone und automatischer Zeitabgleich (NTP)'), 'time');
  let info;
  let zones;
  try {
    [info, zones] = await Promise.all([
      api('GET', '/api/system/info'),
      api('GET', '/api/system/timezones').catch(() => []),
    ]);
  } catch (e) {
    loadFailed(box, e);
    return;
  }
  if (!box.isConnected) return;
  const t = (info && info.time) || {};
  const clock = serverClock(t.now);
  box.innerHTML = '<div class="grid3">' +
    keyFigure('Serverzeit', clock ? clock.hm : '–', clock ? clock.long : '') +
    keyFigure('Zeitzone', t.timezone || '–', 'gilt für Logs, Cronjobs und Backups') +
    keyFigure('Zeitabgleich', ntpState(t), t.ntp ? 'automatisch über NTP' : 'Uhr kann abweichen') +
    '</div>' + timeForm(t, Array.isArray(zones) ? zones.map(String) : []);
  const form = $('[data-time-form]', box);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const btn = $('button[type=submit]', form);
    btn.disabled = true;
    try {
      await api('POST', '/api/system/time', { timezone: form.elements.timezone.value, ntp: form.elements.ntp.checked });
    } catch (e) {
      toast(e.message, true);
      btn.disabled = false;
      return;
    }
    toast('Systemzeit gespeichert');
    if (box.isConnected) toolTime();
  });
}
