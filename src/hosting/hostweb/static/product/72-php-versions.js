/* ------------------------------------------------------- PHP versions page */

async function viewPHP() {
  const version = hashParts()[1];
  if (version) return viewPHPSettings(decodeURIComponent(version));
  const main = shell('php',
    pageHead('PHP-Versionen', 'Mehrere Versionen nebeneinander – jede Website wählt ihre eigene') +
      '<div class="stack" data-php><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-php]', main);
  let data = null;
  const load = async () => {
    let r;
    try {
      r = await api('GET', '/api/php/versions');
    } catch (e) {
      if (box.isConnected) box.innerHTML = `<div class="card pad">${errNote(e.message)}</div>`;
      return;
    }
    if (!box.isConnected) return;
    data = r || {};
    box.innerHTML = phpVersionsHTML(data);
  };
  const reload = () => {
    if (box.isConnected) load();
  };
  box.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button');
    if (!b || !data) return;
    if (b.dataset.remove) {
      const v = b.dataset.remove;
      const ok = await confirmBox('PHP ' + v + ' entfernen?',
        `<p>${esc('Alle Pakete von PHP ' + v + ' werden entfernt, mit ihrer Konfiguration und den Server-Einstellungen dieser Version.')}</p>`,
        'Entfernen', true);
      if (ok) startPHPJob(b, '/api/php/remove', { version: v }, 'PHP ' + v + ' entfernen', reload);
    } else if (b.dataset.install) {
      const v = b.dataset.install;
      startPHPJob(b, '/api/php/install', { version: v }, 'PHP ' + v + ' installieren', reload);
    } else if (b.hasAttribute('data-repo')) {
      startPHPJob(b, '/api/php/repo', {}, 'PHP-Repository einrichten', reload);
    }
  });
  await load();
}

async function startPHPJob(button, path, body, title, reload) {
  button.disabled = true;
  let r;
  try {
    r = await api('POST', path, body);
  } catch (e) {
    toast(e.message, true);
    button.disabled = false;
    return;
  }
  jobThenReload(r.job, title, 1500, reload);
}

function phpSitesCell(names) {
  if (!names.length) return '<span class="muted">keine</span>';
  const shown = names.slice(0, 3).map((n) => `<a class="inl" href="#/domain/${encodeURIComponent(n)}">${esc(n)}</a>`).join(', ');
  return shown + (names.length > 3 ? ` <span class="muted">${esc('und ' + (names.length - 3) + ' weitere')}</span>` : '');
}

function phpVersionsHTML(r) {
  const installed = Array.isArray(r.installed) ? r.installed : [];
  const available = Array.isArray(r.available) ? r.available : [];
  const usage = r.usage && typeof r.usage === 'object' ? r.usage : {};
  const have = installed.map((i) => i.version);
  const rows = installed
    .map((i) => {
      const sites = Array.isArray(usage[i.version]) ? usage[i.version] : [];
      const removable = !sites.length && installed.length > 1;
      return `<tr data-version="${esc(i.version)}"><td class="ver"><b>PHP ${esc(i.version)}</b></td>` +
        `<td>${i.active ? '<span class="b ok">läuft</span>' : '<span class="b">gestoppt</span>'}</td>` +
        `<td>${phpSitesCell(sites)}</td>` +
        `<td class="r nowrap"><a class="btn sm" href="#/php/${encodeURIComponent(i.version)}">Einstellungen</a>` +
        (removable ? ` <button type="button" class="sm danger" data-remove="${esc(i.version)}">Entfernen</button>` : '') + '</td></tr>';
    })
    .join('');
  const installedCard = '<section class="card"><div class="ch pad"><h2>Installiert</h2></div>' +
    (rows
      ? `<div class="tw"><table><thead><tr><th>Version</th><th>PHP-FPM</th><th>Websites</th><th class="r">Aktionen</th></tr></thead><tbody>${rows}</tbody></table></div>`
      : '<div class="empty">Keine PHP-Version installiert.</div>') +
    '</section>';
  const more = available.filter((v) => !have.includes(v));
  const offered = more.length
    ? `<div class="tw"><table><tbody>${more
        .map((v) => `<tr data-offer="${esc(v)}"><td class="ver"><b>PHP ${esc(v)}</b></td><td class="r"><button type="button" class="sm pri" data-install="${esc(v)}">Installieren</button></td></tr>`)
        .join('')}</tbody></table></div>`
    : '<div class="empty">Alle angebotenen Versionen sind installiert.</div>';
  return installedCard +
    `<section class="card"><div class="ch pad"><h2>Weitere Versionen</h2></div>${offered}<div class="pad stack">${phpRepoNote(r)}</div></section>`;
}

function phpRepoNote(r) {
  if (r.repo) return '<div class="note ok">Das PHP-Repository von Kopa ist eingerichtet – seine Versionen stehen oben zur Auswahl.</div>';
  const os = r.os || 'dieses System';
  if (r.repo_supported) {
    return `<div class="note info">${esc('Weitere PHP-Versionen für ' + os + ' gibt es aus dem PHP-Repository von Kopa.')}</div>` +
      '<div class="actions"><button type="button" data-repo>PHP-Repository einrichten</button></div>';
  }
  return `<div class="note">${esc('Das PHP-Repository von Kopa unterstützt ' + os + ' noch nicht – verfügbar sind nur die PHP-Versionen des Systems.')}</div>`;
}
