/* ---------------------------------------------------------- settings hub */

// The tile maker, also handed to the edition's hooks: a link to href, or,
// with soon set, an inactive tile for a page that is not there yet.
function toolTile(href, ic, label, text, soon) {
  const inner = `<span class="kt-name"><span class="tic">${icon(ic)}</span><b>${esc(label)}</b>` +
    `${soon ? '<span class="b">bald</span>' : ''}</span><span class="muted">${esc(text)}</span>`;
  if (soon) return `<div class="ktile2 soon" aria-disabled="true">${inner}</div>`;
  return `<a class="ktile2" href="${esc(href)}">${inner}</a>`;
}

function editionTiles(hook) {
  return typeof hook === 'function' ? hook(toolTile) || '' : '';
}

function toolGroup(title, tiles) {
  return `<section class="sec"><h2 class="h2s">${esc(title)}</h2><div class="ktiles2">${tiles}</div></section>`;
}

const TOOL_PAGES = {
  time: toolTime,
  ips: toolIPs,
  firewall: toolFirewall,
  dns: toolDNS,
  power: toolPower,
};

async function viewTools() {
  const sub = hashParts()[1] || '';
  if (Object.prototype.hasOwnProperty.call(TOOL_PAGES, sub)) return TOOL_PAGES[sub]();
  const t = toolTile;
  shell('tools', pageHead('Einstellungen', 'Werkzeuge, Dienste und Einstellungen des Servers an einem Ort') +
    '<div class="stack hub" data-hub>' +
    toolGroup('Server',
      t('#/sysinfo', 'sysinfo', 'Server-Info', 'Hardware, System, Laufzeit') +
      t('#/tools/ips', 'ip', 'IP-Adressen', 'IPs hinzufügen, ändern') +
      t('#/tools/firewall', 'shield', 'Firewall', 'Ports freigeben, IPs sperren') +
      t('#/tools/time', 'clock', 'Systemzeit', 'Zeitzone, Zeitabgleich') +
      t('#/tools/dns', 'dns', 'DNS', 'Nameserver des Servers') +
      t('#/tools/power', 'power', 'Neustart', 'Neu starten, ausschalten') +
      t('#/tasks', 'tasks', 'Taskmanager', 'Prozesse ansehen, beenden')) +
    toolGroup('Dienste & Software',
      t('#/services', 'services', 'Dienste', 'Status, Probleme, Konfig') +
      t('#/components', 'components', 'Komponenten', 'Installierte Versionen') +
      t('#/updates', 'updates', 'Updates', 'Panel und Systempakete') +
      editionTiles(Panel.toolTiles)) +
    toolGroup('Auswertung',
      t('#/stats', 'stats', 'Statistik', 'Auslastung im Verlauf') +
      editionTiles(Panel.toolTilesInfo) +
      t('#/changelog', 'news', 'Änderungen', 'Changelog, geplant')) +
    '</div>');
}
