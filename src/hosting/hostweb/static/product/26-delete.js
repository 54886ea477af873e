/* ---------------------------------------------------------------- delete */

async function deleteDomain(name, reload) {
  const ok = await confirmBox('Domain löschen',
    `<p><b>${esc(name)}</b> wird aus nginx und PHP entfernt. Die Dateien werden nicht gelöscht, sondern nach <span class="mono">/var/www/.deleted/</span> verschoben.</p>`,
    'Endgültig entfernen', true);
  if (!ok) return;
  try {
    await api('DELETE', '/api/domains/' + encodeURIComponent(name));
    toast(name + ' entfernt');
  } catch (e) {
    toast(e.message, true);
  }
  reload();
}
