/* ------------------------------------------------------ charts and lists */

// Whole numbers with de-DE's grouping, written by hand for the reason given
// at fmtDate; beyond the exact integers the browser's formatting takes over.
function fmtNum(n) {
  const v = Math.round(Number(n) || 0);
  if (!Number.isSafeInteger(v)) return v.toLocaleString('de-DE');
  const digits = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  return v < 0 ? '-' + digits : digits;
}

function fmtRate(n) {
  return fmtBytes(n) + '/s';
}

const NICE_STEPS = [1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10];

function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of NICE_STEPS) {
    const c = Number((m * p).toPrecision(12));
    if (c >= v) return c;
  }
  return 10 * p;
}

// The top of an automatic scale: the nice value at least v whose five grid
// labels all read differently once formatted. Formatters round (whole
// numbers, whole bytes below a gigabyte), so a small top such as 1 would
// label its quarters "0, 0, 1, 1, 1"; the next nice values are tried until
// every label stands for its own value. A formatter that never tells the
// quarters apart ends the search after a few decades.
function axisTop(v, fmt) {
  fmt = fmt || fmtNum;
  let top = niceMax(v);
  for (let tries = 0; tries < 60; tries++) {
    const labels = [0, 1, 2, 3, 4].map((k) => String(fmt((top * k) / 4)));
    if (new Set(labels).size === labels.length) break;
    top = niceMax(top * (1 + 1e-9));
  }
  return top;
}

function chartWidth(el) {
  const w = el.clientWidth || el.getBoundingClientRect().width;
  return w ? Math.max(280, Math.floor(w)) : 600;
}

function fmtClock(t) {
  return new Date(t * 1000).toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' });
}

function fmtDayMonth(t) {
  return new Date(t * 1000).toLocaleDateString('de-DE', { day: '2-digit', month: '2-digit' });
}

function fmtDayMonthClock(t) {
  return fmtDayMonth(t) + ' ' + fmtClock(t);
}

function legendHtml(series) {
  return `<div class="legend">${series.map((s) => `<span class="lg ${esc(s.cls || '')}"><i></i>${esc(s.label)}</span>`).join('')}</div>`;
}

// Shows the chart's tooltip beside x (in view-box units), kept inside the chart.
function placeTip(el, svg, tip, x, W, top) {
  const r = svg.getBoundingClientRect();
  const scale = r.width / W || 1;
  const px = x * scale;
  tip.classList.remove('hid');
  const tw = tip.offsetWidth;
  let left = px + 12;
  if (left + tw > r.width) left = px - tw - 12;
  if (left < 0) left = Math.max(0, Math.min(r.width - tw, 0));
  tip.style.left = left + 'px';
  tip.style.top = svg.offsetTop + top * scale + 'px';
}

// Whether the axis labels of a drawn chart keep a gap between neighbours:
// labels that run together ("02:5102:54") are thinned by the charts until
// they do. A chart that is not laid out yet cannot be measured and counts
// as fitting.
function labelsApart(group) {
  const boxes = [...group.querySelectorAll('text')].map((t) => t.getBBox());
  if (boxes.some((b) => !b.width)) return true;
  return boxes.every((b, i) => i === 0 || b.x >= boxes[i - 1].x + boxes[i - 1].width + 8);
}

function lineChart(el, o) {
  const xs = o.xs || [];
  const series = o.series || [];
  el.classList.add('chart');
  if (!xs.length) {
    el.innerHTML = '<div class="chart-empty">Noch keine Messwerte – die erste Messung erfolgt nach einer Minute.</div>';
    return;
  }
  const W = chartWidth(el);
  const H = o.height || 190;
  const L = 58;
  const R = 10;
  const T = 10;
  const B = 24;
  const iw = W - L - R;
  const ih = H - T - B;
  const n = xs.length;
  const fmt = o.fmt || fmtNum;
  const xfmt = o.xfmt || fmtClock;
  const tipfmt = o.tipfmt || xfmt;
  let top = Number(o.max) > 0 ? Number(o.max) : 0;
  if (!top) {
    let m = 0;
    series.forEach((s) => (s.values || []).forEach((v) => (m = Math.max(m, Number(v) || 0))));
    top = axisTop(m * 1.05, fmt);
  }
  const X = (i) => L + (n === 1 ? 0 : (i * iw) / (n - 1));
  const Y = (v) => T + ih - (Math.min(Math.max(Number(v) || 0, 0), top) / top) * ih;
  const f1 = (v) => v.toFixed(1);
  let g = '';
  for (let k = 0; k <= 4; k++) {
    const v = (top * k) / 4;
    const y = f1(Y(v));
    g += `<line class="gl${k === 0 ? ' base' : ''}" x1="${L}" x2="${W - R}" y1="${y}" y2="${y}"/>` +
      `<text class="yl" x="${L - 8}" y="${f1(Y(v) + 4)}" text-anchor="end">${esc(fmt(v))}</text>`;
  }
  const timeLabels = (cnt) => {
    let out = '';
    for (let j = 0; j < cnt; j++) {
      const i = cnt === 1 ? 0 : Math.round((j * (n - 1)) / (cnt - 1));
      const anchor = j === 0 ? 'start' : j === cnt - 1 ? 'end' : 'middle';
      out += `<text class="xl" x="${f1(X(i))}" y="${H - 6}" text-anchor="${anchor}">${esc(xfmt(xs[i]))}</text>`;
    }
    return out;
  };
  let cnt = Math.min(6, n);
  g += `<g class="xls">${timeLabels(cnt)}</g>`;
  let paths = '';
  series.forEach((s, si) => {
    const vals = s.values || [];
    const d = xs.map((_, i) => (i ? 'L' : 'M') + f1(X(i)) + ',' + f1(Y(vals[i]))).join('');
    if (o.area && si === 0) {
      paths += `<path class="area ${esc(s.cls || '')}" d="${d}L${f1(X(n - 1))},${f1(Y(0))}L${f1(X(0))},${f1(Y(0))}Z"/>`;
    }
    paths += `<path class="ln ${esc(s.cls || '')}" d="${d}"/>`;
    if (n === 1) paths += `<circle class="pt ${esc(s.cls || '')}" cx="${f1(X(0))}" cy="${f1(Y(vals[0]))}" r="3"/>`;
  });
  el.innerHTML = legendHtml(series) +
    `<svg class="lc" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" role="img" aria-label="${esc(o.title || '')}">${g}${paths}` +
    `<line class="guide hid" x1="0" x2="0" y1="${T}" y2="${T + ih}"/>` +
    `<rect class="hit" x="${L}" y="${T}" width="${iw}" height="${ih}"/></svg><div class="tip hid" role="status"></div>`;
  const svg = $('svg', el);
  const xls = $('.xls', svg);
  while (cnt > 2 && !labelsApart(xls)) xls.innerHTML = timeLabels(--cnt);
  const guide = $('.guide', el);
  const tip = $('.tip', el);
  svg.addEventListener('mousemove', (ev) => {
    const r = svg.getBoundingClientRect();
    const x = ((ev.clientX - r.left) * W) / (r.width || W);
    const i = n === 1 ? 0 : Math.max(0, Math.min(n - 1, Math.round(((x - L) / iw) * (n - 1))));
    guide.setAttribute('x1', f1(X(i)));
    guide.setAttribute('x2', f1(X(i)));
    guide.classList.remove('hid');
    tip.innerHTML = `<div class="tt">${esc(tipfmt(xs[i]))}</div>` +
      series.map((s) => `<div class="tr"><span class="lg ${esc(s.cls || '')}"><i></i>${esc(s.label)}</span><b>${esc(fmt((s.values || [])[i] || 0))}</b></div>`).join('');
    placeTip(el, svg, tip, X(i), W, T);
  });
  svg.addEventListener('mouseleave', () => {
    guide.classList.add('hid');
    tip.classList.add('hid');
  });
}

function barChart(el, o) {
  const labels = o.labels || [];
  const series = o.series || [];
  el.classList.add('chart');
  if (!labels.length) {
    el.innerHTML = '<div class="chart-empty">Keine Daten</div>';
    return;
  }
  const W = chartWidth(el);
  const H = o.height || 200;
  const L = 50;
  const R = 6;
  const T = 10;
  const B = 24;
  const iw = W - L - R;
  const ih = H - T - B;
  const fmt = o.fmt || fmtNum;
  let m = 0;
  series.forEach((s) => (s.values || []).forEach((v) => (m = Math.max(m, Number(v) || 0))));
  const top = axisTop(m * 1.05, fmt);
  const slots = labels.length;
  const slot = iw / slots;
  const ns = Math.max(1, series.length);
  const bw = Math.max(2, Math.min(26, (slot * 0.78) / ns));
  const Y = (v) => T + ih - (Math.min(Math.max(Number(v) || 0, 0), top) / top) * ih;
  const f1 = (v) => v.toFixed(1);
  let g = '';
  for (let k = 0; k <= 4; k++) {
    const v = (top * k) / 4;
    g += `<line class="gl${k === 0 ? ' base' : ''}" x1="${L}" x2="${W - R}" y1="${f1(Y(v))}" y2="${f1(Y(v))}"/>` +
      `<text class="yl" x="${L - 8}" y="${f1(Y(v) + 4)}" text-anchor="end">${esc(fmt(v))}</text>`;
  }
  let every = slots <= 12 ? 1 : Math.max(1, Math.ceil(slots / Math.max(1, Math.floor((W - L) / 46))));
  const slotLabels = () =>
    labels.map((lab, k) => (k % every === 0 ? `<text class="xl" x="${f1(L + k * slot + slot / 2)}" y="${H - 6}" text-anchor="middle">${esc(lab)}</text>` : '')).join('');
  g += `<g class="xls">${slotLabels()}</g>`;
  let bars = '';
  let hits = '';
  labels.forEach((lab, k) => {
    const x0 = L + k * slot + (slot - bw * ns) / 2;
    series.forEach((s, si) => {
      const v = (s.values || [])[k] || 0;
      const y = Y(v);
      const h = T + ih - y;
      if (h > 0) bars += `<rect class="br ${esc(s.cls || '')}" x="${f1(x0 + si * bw)}" y="${f1(y)}" width="${f1(bw)}" height="${f1(h)}" rx="${f1(Math.min(3, bw / 2))}"/>`;
    });
    hits += `<rect class="hit" data-k="${k}" x="${f1(L + k * slot)}" y="${T}" width="${f1(slot)}" height="${ih}"/>`;
  });
  el.innerHTML = legendHtml(series) +
    `<svg class="bc" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" role="img" aria-label="${esc(o.title || '')}">${g}${bars}${hits}</svg>` +
    '<div class="tip hid" role="status"></div>';
  const svg = $('svg', el);
  const xls = $('.xls', svg);
  while (every < slots && !labelsApart(xls)) {
    every++;
    xls.innerHTML = slotLabels();
  }
  const tip = $('.tip', el);
  svg.addEventListener('mousemove', (ev) => {
    const h = ev.target.closest('.hit');
    if (!h) return;
    const k = Number(h.dataset.k);
    const tl = (o.tiplabels && o.tiplabels[k]) || labels[k];
    tip.innerHTML = `<div class="tt">${esc(tl)}</div>` +
      series.map((s) => `<div class="tr"><span class="lg ${esc(s.cls || '')}"><i></i>${esc(s.label)}</span><b>${esc(fmt((s.values || [])[k] || 0))}</b></div>`).join('');
    placeTip(el, svg, tip, L + k * slot + slot / 2, W, T);
  });
  svg.addEventListener('mouseleave', () => tip.classList.add('hid'));
}

function topList(items, fmt, empty) {
  fmt = fmt || fmtNum;
  if (!Array.isArray(items) || !items.length) return `<div class="empty">${esc(empty || 'Keine Daten')}</div>`;
  const max = items.reduce((m, i) => Math.max(m, Number(i.count) || 0), 0) || 1;
  return '<ol class="top">' +
    items
      .map((i) => {
        const w = Math.max(1, Math.round(((Number(i.count) || 0) / max) * 100));
        return `<li><div class="tl"><span class="tk mono" title="${esc(i.key)}">${esc(i.key)}</span><span class="tn">${esc(fmt(i.count))}</span></div>` +
          `<div class="tb"><i data-w="${w}"></i></div></li>`;
      })
      .join('') +
    '</ol>';
}

function paintTop(root) {
  (root || document).querySelectorAll('.top [data-w]').forEach((i) => (i.style.width = i.dataset.w + '%'));
}
