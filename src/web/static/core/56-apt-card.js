/* ------------------------------------------- system packages (updates page) */

function aptTable(apt) {
  const pk = Array.isArray(apt.packages) ? apt.packages : [];
  if (!pk.length) return '<div class="note ok">Alles aktuell.</div>';
  const rows = pk.map((p) => `<tr><td><b>${esc(p.name)}</b></td><td class="mono">${esc(p.from)}</td><td class="mono">${esc(p.to)}</td>` +
    `<td>${p.security ? '<span class="b bad">Sicherheit</span>' : '<span class="b">Update</span>'}</td></tr>`).join('');
  return '<div class="tw"><table><thead><tr><th>Paket</th><th>Installiert</th><th>Neu</th><th>Typ</th></tr></thead>' +
    `<tbody>${rows}</tbody></table></div>`;
}

// Starts one package job and follows it; the updates page is drawn again
// 3.5 s after the job has ended, when the stored result has been updated.
async function aptJobStart(path, title, box, reload) {
  let r;
  try {
    r = await api('POST', path, {});
  } catch (e) {
    toast(e.message, true);
    return;
  }
  jobModal(r && r.job, title, () => setTimeout(() => box.isConnected && reload(), 3500));
}

// apt: the stored result of the last check, or nothing before the first.
function aptCard(box, apt, reload) {
  const has = !!apt && typeof apt === 'object';
  const pk = has && Array.isArray(apt.packages) ? apt.packages : [];
  box.innerHTML =
    '<section class="card pad stack" data-apt><div class="ch"><div><h2>Systempakete (apt)</h2>' +
    `<div class="muted small" data-apt-checked>${has ? 'zuletzt geprüft ' + esc(fmtDate(apt.checked)) : 'noch nicht geprüft'}</div></div>` +
    '<div class="actions"><button type="button" data-apt-check>Jetzt prüfen</button>' +
    `<button type="button" class="pri" data-apt-upgrade${pk.length ? '' : ' disabled'}>Alle aktualisieren</button></div></div>` +
    (has && apt.reboot_required ? '<div class="note">Ein Neustart des Servers ist erforderlich, um alle Updates zu aktivieren.</div>' : '') +
    (has ? aptTable(apt) : '<p class="muted">Klicke auf „Jetzt prüfen“.</p>') +
    '</section>';
  $('[data-apt-check]', box).addEventListener('click', () => aptJobStart('/api/updates/apt-check', 'Paketquellen prüfen', box, reload));
  $('[data-apt-upgrade]', box).addEventListener('click', async () => {
    const ok = await confirmBox('Systempakete aktualisieren',
      'Alle verfügbaren Paket-Updates werden installiert. Dienste können dabei kurz neu starten.', 'Aktualisieren');
    if (ok) aptJobStart('/api/updates/apt-upgrade', 'Systempakete aktualisieren', box, reload);
  });
}
