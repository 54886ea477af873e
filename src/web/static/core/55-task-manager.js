/* ---------------------------------------------------------- task manager */

// A long list stays quick to draw: the rows beyond this are counted only.
const TASK_LIMIT = 300;

// Made when the task manager first sorts by name, not at every page's start
// (see dtCollator).
let taskCollator = null;

const TASK_SORTS = {
  name: (a, b) => (taskCollator || (taskCollator = new Intl.Collator(undefined))).compare(String(a.name || ''), String(b.name || '')),
  pid: (a, b) => a.pid - b.pid,
  rss: (a, b) => b.rss - a.rss,
  cpu: (a, b) => b.cpu - a.cpu || b.rss - a.rss,
};

const TASK_COLS = [
  ['Prozess', 'name'],
  ['Benutzer', ''],
  ['PID', 'pid', 'r'],
  ['CPU', 'cpu', 'r'],
  ['RAM', 'rss', 'r'],
  ['Aktion', '', 'r'],
];

function taskMatches(list, query) {
  const q = String(query || '').trim().toLowerCase();
  if (!q) return list.slice();
  return list.filter((p) => `${p.name || ''} ${p.user || ''} ${p.cmd || ''} ${p.pid}`.toLowerCase().includes(q));
}

function fmtCPU(v) {
  return String(Number(v) || 0).replace('.', ',') + ' %';
}

function taskTable(list, query, sort) {
  const rows = taskMatches(list, query).sort(TASK_SORTS[sort] || TASK_SORTS.cpu);
  const head = TASK_COLS.map(([label, key, cls]) => {
    const c = cls ? ` class="${cls}"` : '';
    if (!key) return `<th${c}>${label}</th>`;
    const on = key === sort;
    return `<th${c}${on ? ` aria-sort="${key === 'name' || key === 'pid' ? 'ascending' : 'descending'}"` : ''}>` +
      `<button type="button" class="sorter${on ? ' on' : ''}" data-sort="${key}">${label}</button></th>`;
  }).join('');
  const body = rows.slice(0, TASK_LIMIT).map((p) =>
    `<tr><td class="lead"><b>${esc(p.name)}</b>${p.cmd ? `<div class="small muted mono tcmd" title="${esc(p.cmd)}">${esc(p.cmd)}</div>` : ''}</td>` +
    `<td>${esc(p.user)}</td><td class="r mono">${esc(p.pid)}</td><td class="r">${esc(fmtCPU(p.cpu))}</td>` +
    `<td class="r">${esc(fmtBytes(p.rss))}</td>` +
    `<td class="r acts"><button type="button" class="sm" data-kill="${esc(p.pid)}">Beenden</button></td></tr>`).join('');
  const empty = `<tr class="none"><td colspan="${TASK_COLS.length}"><div class="empty">Keine Prozesse gefunden.</div></td></tr>`;
  // Sixty processes as cards would make a page of thousands of pixels on a
  // phone; compact rows keep each to a few lines.
  return `<div class="tw"><table class="compact"><thead><tr>${head}</tr></thead><tbody>${body || empty}</tbody></table></div>` +
    `<div class="pad small muted" data-count>${rows.length} Prozesse${rows.length > TASK_LIMIT ? ' – die ersten 300 werden angezeigt' : ''}</div>`;
}

function killDialog(p, onDone) {
  openModal(
    '<div class="mh"><h2>Prozess beenden</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>' +
      `<div class="mb"><p>${esc(p.name)} (PID ${esc(p.pid)}) beenden?</p>` +
      '<p class="muted">„Beenden“ bittet den Prozess, sich sauber zu schließen. „Erzwingen“ beendet ihn sofort – nur nutzen, wenn er nicht reagiert. ' +
      'Dienste besser unter „Dienste“ neu starten.</p></div>' +
      '<div class="mf"><button type="button" data-close>Abbrechen</button>' +
      '<button type="button" class="danger" data-signal="KILL">Erzwingen</button>' +
      '<button type="button" class="pri" data-signal="TERM">Beenden</button></div>',
    (d) => {
      const buttons = [...d.querySelectorAll('[data-signal]')];
      buttons.forEach((b) =>
        b.addEventListener('click', async () => {
          buttons.forEach((x) => (x.disabled = true));
          try {
            await api('POST', '/api/tasks/' + encodeURIComponent(p.pid) + '/kill', { signal: b.dataset.signal });
          } catch (e) {
            toast(e.message, true);
            buttons.forEach((x) => (x.disabled = false));
            return;
          }
          toast(p.name + ' beendet');
          d.close();
          setTimeout(onDone, 800);
        }),
      );
    },
  );
}

async function viewTasks() {
  shell('tasks', pageHead('Taskmanager', 'Alle laufenden Prozesse – CPU über eine Sekunde gemessen',
    '<input type="search" data-filter placeholder="Filtern (Name, Benutzer, Befehl) …" aria-label="Prozesse filtern">' +
      '<button type="button" data-refresh>Aktualisieren</button>') +
    '<div class="card" data-procs><div class="pad empty">Lade …</div></div>');
  const box = $('[data-procs]');
  const filter = $('[data-filter]');
  const refresh = $('[data-refresh]');
  let list = [];
  let sort = 'cpu';
  // Typing before the first list arrived, or after a failed load, keeps
  // what the card shows.
  let loaded = false;
  const draw = () => {
    if (loaded) box.innerHTML = taskTable(list, filter.value, sort);
  };
  const load = async () => {
    refresh.disabled = true;
    try {
      const r = await api('GET', '/api/tasks');
      loaded = true;
      list = (r && Array.isArray(r.procs) ? r.procs : []).map((p) => ({ ...p, pid: Number(p.pid) || 0, cpu: Number(p.cpu) || 0, rss: Number(p.rss) || 0 }));
      if (box.isConnected) draw();
    } catch (e) {
      loaded = false;
      if (box.isConnected) box.innerHTML = `<div class="pad"><div class="note bad">${esc(e.message)}</div></div>`;
    }
    refresh.disabled = false;
  };
  filter.addEventListener('input', draw);
  refresh.addEventListener('click', load);
  box.addEventListener('click', (ev) => {
    const s = ev.target.closest('[data-sort]');
    if (s) {
      sort = s.dataset.sort;
      draw();
      return;
    }
    const k = ev.target.closest('[data-kill]');
    if (!k) return;
    const p = list.find((x) => String(x.pid) === k.dataset.kill);
    if (p) killDialog(p, () => box.isConnected && load());
  });
  await load();
}
