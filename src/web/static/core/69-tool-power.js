/* ------------------------------------------------- restart and power-off */

function powerNote(p) {
  if (!p.scheduled) return '';
  const what = p.mode === 'poweroff' ? 'Herunterfahren' : 'Neustart';
  return `<div class="note bad power-note" data-power-note><span>${esc(what + ' angesetzt für ' + fmtDate(p.at) + '.')}</span>` +
    '<button type="button" class="sm" data-power="cancel">Abbrechen</button></div>';
}

function powerBody(p) {
  return powerNote(p) +
    '<div class="grid2">' +
    '<section class="card pad stack"><div><h2>Server neu starten</h2>' +
    '<p class="muted">Alle Websites sind etwa 1–3 Minuten nicht erreichbar. Nötig z. B. nach Kernel-Updates.</p></div>' +
    '<div class="actions start"><button type="button" class="pri" data-power="reboot">Neu starten</button></div></section>' +
    '<section class="card pad stack"><div><h2>Server herunterfahren</h2>' +
    '<p class="muted">Der Server bleibt aus, bis er beim Anbieter (z. B. in dessen Kundenmenü) wieder eingeschaltet wird.</p></div>' +
    '<div class="actions start"><button type="button" class="pri danger" data-power="poweroff">Herunterfahren</button></div></section>' +
    '</div>';
}

// Only scheduling asks first: cancelling takes nothing away.
function powerAsk(op) {
  if (op === 'reboot') return confirmBox('Neu starten', '<p>Der Server startet in einer Minute neu.</p>', 'Neu starten');
  if (op === 'poweroff') {
    return confirmBox('Herunterfahren',
      '<p>Der Server wird in einer Minute <b>ausgeschaltet</b> und muss danach beim Anbieter wieder eingeschaltet werden.</p>', 'Herunterfahren', true);
  }
  return Promise.resolve(true);
}

function drawPower(box, p) {
  box.innerHTML = powerBody(p || {});
  box.querySelectorAll('[data-power]').forEach((b) =>
    b.addEventListener('click', async () => {
      const op = b.dataset.power;
      if (!(await powerAsk(op))) return;
      let next;
      try {
        next = await api('POST', '/api/system/power', { op });
      } catch (e) {
        toast(e.message, true);
        return;
      }
      toast(op === 'cancel' ? 'Abgebrochen' : 'In einer Minute geht es los');
      if (box.isConnected) drawPower(box, next);
    }),
  );
}

async function toolPower() {
  const box = toolPage(pageHead('Neustart & Herunterfahren', 'Der Server wird nach einer Minute neu gestartet bzw. ausgeschaltet – bis dahin kann abgebrochen werden'), 'power');
  let info;
  try {
    info = await api('GET', '/api/system/info');
  } catch (e) {
    loadFailed(box, e);
    return;
  }
  if (box.isConnected) drawPower(box, (info && info.power) || {});
}
