/* ------------------------------------------------- statistics of a site */

const DSTAT_PERIODS = [
  [1, 'Heute'],
  [7, '7 Tage'],
  [30, '30 Tage'],
];

function dstatDays() {
  try {
    const d = Number(localStorage.getItem('domainstats-days'));
    if (DSTAT_PERIODS.some((p) => p[0] === d)) return d;
  } catch (e) {
    /* storage refused */
  }
  return 7;
}

// "2024-03-09" as "09.03."
function fmtDateShort(date) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date || ''));
  return m ? `${m[3]}.${m[2]}.` : String(date || '');
}

function fmtDateLong(date) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date || ''));
  return m ? `${m[3]}.${m[2]}.${m[1]}` : String(date || '');
}

function dstatTiles(st, usage) {
  const t = st.total || {};
  const people = Math.max(0, (Number(t.requests) || 0) - (Number(t.bots) || 0));
  return statTile('Besucher', esc(fmtNum(t.visitors)), '', esc(plural(t.pageviews, 'Seitenaufruf', 'Seitenaufrufe'))) +
    statTile('Anfragen', esc(fmtNum(t.requests)), '', esc(fmtNum(people) + ' von Menschen · ' + fmtNum(t.bots) + ' von Bots')) +
    statTile('Traffic', esc(fmtBytes(t.bytes)), '', esc('ausgelieferte Daten')) +
    statTile('Serverfehler', esc(fmtNum(t.s5)), '', esc(fmtNum(t.s4) + ' Client-Fehler (4xx)')) +
    statTile('Speicherplatz', esc(fmtBytes(usage.total)), '', esc(plural(usage.files, 'Datei', 'Dateien')));
}

function dstatStatus(t) {
  return [
    { key: '2xx – erfolgreich', count: Number(t.s2) || 0 },
    { key: '3xx – umgeleitet', count: Number(t.s3) || 0 },
    { key: '4xx – Client-Fehler', count: Number(t.s4) || 0 },
    { key: '5xx – Serverfehler', count: Number(t.s5) || 0 },
  ].filter((x) => x.count > 0);
}

function dstatList(title, items, empty, hint) {
  return `<div class="card pad"><h2 class="cht">${esc(title)}</h2>${hint ? `<div class="muted small dsh">${esc(hint)}</div>` : ''}` +
    `${topList(items, fmtNum, empty)}</div>`;
}

function dstatUsage(u) {
  const rows = [
    ['Website-Dateien (public)', u.public],
    ['Logs', u.logs],
    ['Temporär (tmp)', u.tmp],
  ];
  return '<div class="kvs">' + rows.map(([l, v]) => `<div class="kv"><span>${esc(l)}</span><span>${esc(fmtBytes(v))}</span></div>`).join('') +
    `<div class="kv"><span>Gesamt</span><span><b>${esc(fmtBytes(u.total))}</b> · ${esc(plural(u.files, 'Datei', 'Dateien'))}</span></div></div>` +
    `<div class="ch dsu"><span class="muted small">Gemessen ${esc(fmtAgo(u.at))}</span><button type="button" class="sm" data-remeasure>Neu messen</button></div>`;
}

function dstatCharts(root, st, days) {
  const list = Array.isArray(st.days) ? st.days : [];
  const trend = $('[data-chart=days]', root);
  if (trend) {
    barChart(trend, {
      labels: list.map((d) => fmtDateShort(d.date)),
      tiplabels: list.map((d) => fmtDateLong(d.date)),
      series: [
        { label: 'Besucher', cls: 's1', values: list.map((d) => Number(d.visitors) || 0) },
        { label: 'Seitenaufrufe', cls: 's2', values: list.map((d) => Number(d.pageviews) || 0) },
      ],
      title: 'Besucher und Seitenaufrufe pro Tag',
    });
  }
  const hours = Array.isArray(st.hours) ? st.hours : [];
  const byHour = $('[data-chart=hours]', root);
  if (byHour) {
    barChart(byHour, {
      labels: hours.map((_, h) => String(h)),
      tiplabels: hours.map((_, h) => `${String(h).padStart(2, '0')}:00–${String(h).padStart(2, '0')}:59 Uhr`),
      series: [{ label: 'Anfragen', cls: 's1', values: hours.map((v) => Number(v) || 0) }],
      title: days === 1 ? 'Anfragen heute nach Uhrzeit' : 'Anfragen nach Uhrzeit',
    });
  }
}

function dstatBody(st, usage, days) {
  const t = st.total || {};
  const files = Number(st.log_files) || 0;
  const foot = files
    ? `${fmtNum(files)} Log-${files === 1 ? 'Datei' : 'Dateien'} gefunden` +
      (st.first_day ? ` · Daten ab ${fmtDateLong(st.first_day)}` : ' · keine Zugriffe im Zeitraum') +
      ` · berechnet ${fmtDate(st.generated)}`
    : 'Noch keine Zugriffs-Logs vorhanden – sie entstehen mit dem ersten Aufruf der Website.';
  return `<div class="grid4 dstiles" data-tiles>${dstatTiles(st, usage)}</div>` +
    '<div class="charts">' +
    (days > 1 ? '<div class="card pad"><h2 class="cht">Besucher und Seitenaufrufe pro Tag</h2><div class="cv" data-chart="days"></div></div>' : '') +
    `<div class="card pad"><h2 class="cht">${days === 1 ? 'Anfragen heute nach Uhrzeit' : 'Anfragen nach Uhrzeit'}</h2><div class="cv" data-chart="hours"></div></div>` +
    '</div>' +
    '<div class="dslists">' +
    dstatList('Beliebte Seiten', st.pages, 'Noch keine Seitenaufrufe', 'Seitenaufrufe von Menschen, ohne Bilder, Skripte und Bots') +
    dstatList('Verweise von anderen Websites', st.referrers, 'Keine Verweise') +
    dstatList('Browser', st.browsers, 'Keine Besucher') +
    dstatList('Geräte', st.devices, 'Keine Besucher') +
    dstatList('Antworten', dstatStatus(t), 'Keine Anfragen') +
    dstatList('Nicht gefunden (404)', st.not_found, 'Keine fehlenden Seiten') +
    dstatList('Serverfehler (5xx)', st.errors_5xx, 'Keine Serverfehler') +
    dstatList('Bots und Crawler', st.bot_names, 'Keine Bots') +
    `<div class="card pad"><h2 class="cht">Speicherplatz</h2><div data-usage>${dstatUsage(usage)}</div></div>` +
    '</div>' +
    `<div class="muted small" data-foot>${esc(foot)}</div>` +
    '<div class="card"><div class="ch pad"><div><h2>Letzte Zugriffe</h2><div class="muted small" data-acc-file></div></div>' +
    `<a class="btn sm" href="#/logs/${encodeURIComponent(st.domain || '')}">Alle Logs →</a></div>` +
    `<div class="pad dslog">${logPane('Letzte Zugriffe', 'Lade …', 'wide', 'data-acc')}</div></div>`;
}

async function domainStatsTool(site, area) {
  let days = dstatDays();
  const seg = DSTAT_PERIODS.map(([d, l]) => `<button type="button" data-days="${d}" class="${d === days ? 'on' : ''}" aria-pressed="${d === days}">${l}</button>`).join('');
  area.innerHTML = `<div class="ch dsbar"><div class="seg" role="group" aria-label="Zeitraum">${seg}</div></div>` +
    '<div class="stack" data-dstats><div class="card pad empty">Lade Statistik …</div></div>';
  const box = $('[data-dstats]', area);
  const base = '/api/domains/' + encodeURIComponent(site.name);
  let last = null;
  let seq = 0;
  const loadTail = async () => {
    const pre = $('[data-acc]', box);
    if (!pre) return;
    try {
      const r = await api('GET', base + '/logs/access?lines=300');
      if (!pre.isConnected) return;
      const fileEl = $('[data-acc-file]', box);
      if (fileEl) fileEl.textContent = r.file || '';
      pre.textContent = r.log || (r.size === undefined ? 'Die Datei existiert noch nicht.' : 'Noch keine Zugriffe.');
    } catch (e) {
      if (pre.isConnected) pre.textContent = e.message;
    }
  };
  const bindUsage = () => {
    const btn = $('[data-remeasure]', box);
    if (!btn) return;
    btn.addEventListener('click', async () => {
      btn.disabled = true;
      btn.textContent = 'Messe …';
      try {
        const r = await api('GET', `${base}/stats?days=${days}&fresh=1`);
        const u = $('[data-usage]', box);
        if (!u || !u.isConnected || !r.usage) return;
        last = r;
        u.innerHTML = dstatUsage(r.usage);
        $('[data-tiles]', box).innerHTML = dstatTiles(r.stats || {}, r.usage);
        bindUsage();
      } catch (e) {
        toast(e.message, true);
        btn.disabled = false;
        btn.textContent = 'Neu messen';
      }
    });
  };
  const load = async () => {
    const mine = ++seq;
    const want = days;
    let r;
    try {
      r = await api('GET', `${base}/stats?days=${want}`);
    } catch (e) {
      if (box.isConnected && mine === seq) box.innerHTML = errNote(e.message);
      return;
    }
    if (!box.isConnected || mine !== seq) return;
    if (!withMember(r, 'stats', 'object') || !r.stats) {
      box.innerHTML = errNote('Der Server hat keine Statistik geliefert.');
      return;
    }
    last = r;
    box.innerHTML = dstatBody(r.stats, r.usage || {}, want);
    paintTop(box);
    dstatCharts(box, r.stats, want);
    bindUsage();
    loadTail();
  };
  $('.seg', area).addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-days]');
    if (!b || Number(b.dataset.days) === days) return;
    days = Number(b.dataset.days);
    try {
      localStorage.setItem('domainstats-days', String(days));
    } catch (e) {
      /* storage refused: the choice lasts for this page only */
    }
    area.querySelectorAll('.seg [data-days]').forEach((x) => {
      x.classList.toggle('on', x === b);
      x.setAttribute('aria-pressed', String(x === b));
    });
    load();
  });
  let resizeTimer = null;
  const onResize = () => {
    if (!box.isConnected) {
      window.removeEventListener('resize', onResize);
      return;
    }
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => last && last.stats && dstatCharts(box, last.stats, days), 150);
  };
  window.addEventListener('resize', onResize);
  await load();
}

function viewDomainStats() {
  return domainTool('domainstats', 'Statistik', 'Besucher, Seitenaufrufe und Traffic aus den Zugriffs-Logs', domainStatsTool, { open: 'Statistik' });
}
