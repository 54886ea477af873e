/* ------------------------------------------------------- statistics page */

const STAT_RANGES = [
  ['1h', '1 Stunde'],
  ['24h', '24 Stunden'],
  ['7d', '7 Tage'],
  ['30d', '30 Tage'],
];

const STAT_CHARTS = [
  ['cpu', 'CPU'],
  ['mem', 'Arbeitsspeicher'],
  ['net', 'Netzwerk'],
  ['io', 'Festplatte (Lesen/Schreiben)'],
  ['load', 'Systemlast (Load)'],
  ['disk', DISK_LABEL],
];

function statsRange() {
  try {
    const r = localStorage.getItem('stats-range');
    if (STAT_RANGES.some((x) => x[0] === r)) return r;
  } catch (e) {
    /* storage refused */
  }
  return '24h';
}

function fmtPctComma(v) {
  return (Number(v) || 0).toFixed(1).replace('.', ',') + ' %';
}

function statTile(label, val, meter, sub) {
  return `<div class="card stat"><div class="lbl">${esc(label)}</div><div class="val">${val}</div>${meter}<div class="sub">${sub}</div></div>`;
}

function statsTiles(d) {
  const s = d.now || {};
  const pts = d.points || [];
  const lastP = pts.length ? pts[pts.length - 1] : {};
  return statTile('CPU', esc(Math.round(Number(s.cpu_pct) || 0) + ' %'), bar(s.cpu_pct, '', 'CPU-Auslastung'), esc(plural(s.cpus, 'Kern', 'Kerne') + ' · Load ' + (s.load || '–'))) +
    statTile('Arbeitsspeicher', esc(fmtBytes(s.mem_used)), bar(pct(s.mem_used, s.mem_total), '', 'Arbeitsspeicher belegt'), esc('von ' + fmtBytes(s.mem_total) + ' · Swap ' + fmtBytes(s.swap_used))) +
    statTile(DISK_LABEL, esc(fmtBytes(s.disk_used)), bar(pct(s.disk_used, s.disk_total), '', 'Speicherplatz belegt'),
      esc('von ' + fmtBytes(s.disk_total) + ' · ' + fmtBytes(Math.max(0, (s.disk_total || 0) - (s.disk_used || 0))) + ' frei')) +
    statTile('Netzwerk (letzte Minute)', esc(fmtRate(lastP.tx || 0)), '', esc('gesendet · empfangen ' + fmtRate(lastP.rx || 0)));
}

function statsCharts(root, d, range) {
  const pts = d.points || [];
  const tot = d.totals || {};
  const xs = pts.map((p) => p.t);
  const col = (k) => pts.map((p) => Number(p[k]) || 0);
  const short = range === '7d' || range === '30d';
  const xfmt = short ? fmtDayMonth : fmtClock;
  const base = { xs, xfmt, tipfmt: fmtDayMonthClock };
  const one = (v) => (Number(v) || 0).toFixed(1).replace('.', ',');
  const spec = {
    cpu: { series: [{ label: 'CPU', cls: 's1', values: col('cpu') }], max: 100, area: true, fmt: (v) => Math.round(v) + ' %' },
    mem: { series: [{ label: 'belegt', cls: 's1', values: col('mem') }, { label: 'Swap', cls: 's3', values: col('swap') }], max: tot.mem || 0, area: true, fmt: fmtBytes },
    net: { series: [{ label: 'gesendet', cls: 's1', values: col('tx') }, { label: 'empfangen', cls: 's2', values: col('rx') }], fmt: fmtRate },
    io: { series: [{ label: 'schreiben', cls: 's1', values: col('wr') }, { label: 'lesen', cls: 's2', values: col('rd') }], fmt: fmtRate },
    load: { series: [{ label: 'Load (1 min)', cls: 's1', values: col('load') }, { label: 'Kerne', cls: 's4', values: pts.map(() => Number(tot.cpus) || 0) }], fmt: one },
    disk: { series: [{ label: 'belegt', cls: 's1', values: col('disk') }], max: tot.disk || 0, area: true, fmt: fmtBytes },
  };
  STAT_CHARTS.forEach(([k, title]) => {
    const el = $(`[data-chart="${k}"]`, root);
    if (el) lineChart(el, { ...base, ...spec[k], title });
  });
}

function procTable(procs) {
  if (!procs.length) return '<div class="pad empty">Keine Prozesse</div>';
  return '<div class="tw"><table class="compact"><thead><tr><th>Prozess</th><th>Benutzer</th><th class="r">PID</th><th class="r">CPU</th><th class="r">RAM</th></tr></thead><tbody>' +
    procs
      .map((p) => `<tr><td class="lead"><b class="mono"${p.cmd ? ` title="${esc(p.cmd)}"` : ''}>${esc(p.name)}</b></td><td><span class="mono">${esc(p.user)}</span></td>` +
        `<td class="r mono">${esc(p.pid)}</td><td class="r">${esc(fmtPctComma(p.cpu))}</td><td class="r">${esc(fmtBytes(p.rss))}</td></tr>`)
      .join('') +
    '</tbody></table></div>';
}

async function viewStats() {
  let range = statsRange();
  const seg = STAT_RANGES.map(([k, l]) => `<button type="button" data-range="${k}" class="${k === range ? 'on' : ''}" aria-pressed="${k === range}">${l}</button>`).join('');
  shell('stats',
    pageHead('Statistik', '<span data-host>Server-Auslastung und Verlauf</span>', `<div class="seg" role="group" aria-label="Zeitraum">${seg}</div>`) +
      '<div class="stack" data-stats>' +
      `<div class="grid4 tiles4" data-tiles>${STAT_CHARTS.slice(0, 4).map(() => '<div class="card stat ph"></div>').join('')}</div>` +
      '<div class="charts">' +
      STAT_CHARTS.map(([k, t]) => `<div class="card pad"><h2 class="cht">${esc(t)}</h2><div class="cv" data-chart="${k}"><div class="chart-empty">Lade …</div></div></div>`).join('') +
      '</div>' +
      '<div class="card"><div class="ch pad"><div><h2>Prozesse</h2><div class="muted small">Die größten Verbraucher gerade jetzt (CPU über 1 Sekunde gemessen)</div></div>' +
      '<button type="button" class="sm" data-procs-reload>Aktualisieren</button></div><div data-procs><div class="pad empty">Lade …</div></div></div>' +
      '<div data-product></div></div>');
  const root = $('[data-stats]');
  let last = null;
  let seq = 0;
  const draw = () => {
    if (!last) return;
    const s = last.now || {};
    $('[data-host]').textContent = (s.hostname || '–') + ' · ' + (s.os || 'Linux') + ' · läuft seit ' + fmtUptime(s.uptime_sec);
    $('[data-tiles]', root).innerHTML = statsTiles(last);
    paintBars(root);
    statsCharts(root, last, range);
  };
  const load = async () => {
    const mine = ++seq;
    const want = range;
    let d;
    try {
      d = await api('GET', '/api/stats/server?range=' + encodeURIComponent(want));
    } catch (e) {
      return;
    }
    if (!root.isConnected || mine !== seq) return;
    last = d;
    draw();
  };
  $('.seg').addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-range]');
    if (!b || b.dataset.range === range) return;
    range = b.dataset.range;
    try {
      localStorage.setItem('stats-range', range);
    } catch (e) {
      /* storage refused: the choice lasts for this page only */
    }
    document.querySelectorAll('.seg [data-range]').forEach((x) => {
      x.classList.toggle('on', x === b);
      x.setAttribute('aria-pressed', String(x === b));
    });
    load();
  });
  const procBox = $('[data-procs]', root);
  const procBtn = $('[data-procs-reload]', root);
  const loadProcs = async () => {
    procBtn.disabled = true;
    try {
      const r = await api('GET', '/api/stats/top');
      if (procBox.isConnected) procBox.innerHTML = procTable(r && Array.isArray(r.procs) ? r.procs : []);
    } catch (e) {
      if (procBox.isConnected) procBox.innerHTML = `<div class="pad"><div class="note bad">${esc(e.message)}</div></div>`;
    }
    procBtn.disabled = false;
  };
  procBtn.addEventListener('click', loadProcs);
  let resizeTimer = null;
  const onResize = () => {
    if (!root.isConnected) {
      window.removeEventListener('resize', onResize);
      return;
    }
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => last && statsCharts(root, last, range), 150);
  };
  window.addEventListener('resize', onResize);
  await load();
  if (!root.isConnected) return;
  state.timer = setInterval(load, 60000);
  loadProcs();
  if (typeof Panel.statsSection === 'function') await Panel.statsSection($('[data-product]', root));
}
