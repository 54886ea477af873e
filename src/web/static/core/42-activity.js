/* --------------------------------------------------------- activity panel */

const ACT_TABS = [
  ['run', 'Laufend'],
  ['ok', 'Erfolg'],
  ['err', 'Fehler'],
];
const ACT_EMPTY = { run: 'Gerade läuft nichts im Hintergrund.', ok: 'Keine neuen Meldungen.', err: 'Keine Fehler.' };

const Act = {
  el: null,
  open: false,
  tab: 'run',
  polling: false,
  inflight: false,
  gen: 0,
  timer: null,
  redrawTimer: null,
  known: null,
  jobs: [],
  actions: [],
  byKey: {},

  st() {
    let s = null;
    try {
      s = JSON.parse(localStorage.getItem('act-state'));
    } catch (e) {
      s = null;
    }
    if (!s || typeof s !== 'object') s = {};
    if (!s.read || typeof s.read !== 'object') s.read = {};
    if (!s.gone || typeof s.gone !== 'object') s.gone = {};
    if (![2, 5, 10, 30, 60].includes(s.hide)) s.hide = 10;
    if (!s.since) {
      s.since = new Date().toISOString();
      this.save(s);
    }
    return s;
  },

  save(s) {
    const cut = (m) => {
      const keys = Object.keys(m);
      if (keys.length <= 300) return m;
      const out = {};
      keys.slice(-300).forEach((k) => (out[k] = m[k]));
      return out;
    };
    s.read = cut(s.read);
    s.gone = cut(s.gone);
    try {
      localStorage.setItem('act-state', JSON.stringify(s));
    } catch (e) {
      /* storage refused */
    }
  },

  errs() {
    try {
      const l = JSON.parse(localStorage.getItem('act-errs'));
      return Array.isArray(l) ? l : [];
    } catch (e) {
      return [];
    }
  },

  addError(text) {
    const l = this.errs();
    l.unshift({ time: new Date().toISOString(), text: String(text), page: location.hash || '#/' });
    try {
      localStorage.setItem('act-errs', JSON.stringify(l.slice(0, 40)));
    } catch (e) {
      /* storage refused */
    }
    if (this.el) this.draw();
  },

  build() {
    const root = document.createElement('div');
    root.className = 'act';
    root.innerHTML =
      '<section class="act-panel" id="act-panel" aria-label="Aktivitäten" hidden>' +
      '<div class="act-head"><h2>Aktivitäten</h2><button type="button" class="mx" data-act-close aria-label="Schließen" title="Schließen">×</button></div>' +
      '<div class="tabs act-tabs" role="tablist">' +
      ACT_TABS.map(([k, l]) => `<button type="button" class="tab" role="tab" data-tab="${k}">${l} <span class="tc"></span></button>`).join('') +
      '</div><ul class="act-list"></ul>' +
      '<div class="act-foot"><label class="small">Gelesene ausblenden nach <select data-hide>' +
      [2, 5, 10, 30, 60].map((n) => `<option value="${n}">${n} Min.</option>`).join('') +
      '</select></label><button type="button" class="linkbtn" data-allread>Alle gelesen</button></div>' +
      '</section>' +
      // The label is the button's name ("2 läuft"); the badge only repeats
      // its number, so a screen reader does not hear it twice.
      `<button type="button" class="act-btn" aria-expanded="false" aria-controls="act-panel">${icon('bell')}` +
      '<span class="act-lbl">Aktivitäten</span><span class="act-cnt" aria-hidden="true" hidden></span></button>';
    document.body.appendChild(root);
    this.el = root;
    $('.act-btn', root).addEventListener('click', () => this.toggle());
    $('[data-act-close]', root).addEventListener('click', () => this.toggle(false));
    $('.act-tabs', root).addEventListener('click', (ev) => {
      const b = ev.target.closest('[data-tab]');
      if (!b) return;
      this.tab = b.dataset.tab;
      this.draw();
    });
    $('[data-hide]', root).addEventListener('change', (ev) => {
      const s = this.st();
      s.hide = Number(ev.target.value) || 10;
      this.save(s);
      this.draw();
    });
    $('[data-allread]', root).addEventListener('click', () => {
      const s = this.st();
      const it = this.items();
      const now = new Date().toISOString();
      (this.tab === 'err' ? it.err : it.ok).forEach((e) => {
        delete s.read[e.key];
        s.read[e.key] = now;
      });
      this.save(s);
      this.draw();
    });
    $('.act-list', root).addEventListener('click', (ev) => {
      const li = ev.target.closest('li[data-key]');
      if (!li) return;
      const e = this.byKey[li.dataset.key];
      if (!e) return;
      const s = this.st();
      if (ev.target.closest('[data-gone]')) {
        s.gone[e.key] = 1;
        this.save(s);
        this.draw();
        return;
      }
      if (e.kind !== 'run') {
        if (!s.read[e.key]) {
          s.read[e.key] = new Date().toISOString();
          this.save(s);
        }
        this.draw();
      }
      if (e.job) jobModal(e.job.id, e.title);
    });
  },

  start() {
    if (!this.el) this.build();
    this.el.hidden = false;
    document.body.classList.add('act-shown');
    if (!this.redrawTimer) this.redrawTimer = setInterval(() => this.draw(), 30000);
    if (!this.polling) {
      this.polling = true;
      this.poll();
    }
  },

  stop() {
    this.polling = false;
    this.gen++;
    clearTimeout(this.timer);
    this.timer = null;
    this.known = null;
    if (this.redrawTimer) clearInterval(this.redrawTimer);
    this.redrawTimer = null;
    if (this.el) {
      this.toggle(false);
      this.el.hidden = true;
    }
    document.body.classList.remove('act-shown');
  },

  toggle(force) {
    if (!this.el) return;
    const open = typeof force === 'boolean' ? force : !this.open;
    this.open = open;
    $('.act-panel', this.el).hidden = !open;
    $('.act-btn', this.el).setAttribute('aria-expanded', String(open));
    document.body.classList.toggle('act-open', open);
    if (!open) {
      // The toasts the panel hid are shown again.
      keepClear();
      return;
    }
    const it = this.items();
    if (it.run.length) this.tab = 'run';
    else if (it.err.some((e) => e.isNew)) this.tab = 'err';
    else if (it.ok.some((e) => e.isNew)) this.tab = 'ok';
    this.draw();
    this.poll();
  },

  items() {
    const s = this.st();
    const now = Date.now();
    const since = Date.parse(s.since) || 0;
    const ts = (t) => {
      const d = parseTime(t);
      return d ? d.getTime() : 0;
    };
    const run = [];
    const ok = [];
    const err = [];
    for (const j of this.jobs) {
      const e = { key: 'j:' + j.id, job: j, title: j.title || j.type || j.id, mayNew: true };
      if (j.status === 'running') run.push({ ...e, kind: 'run', ts: ts(j.started) });
      else if (j.status === 'done') ok.push({ ...e, kind: 'ok', ts: ts(j.ended) || ts(j.started) });
      else err.push({ ...e, kind: 'err', ts: ts(j.ended) || ts(j.started), err: j.error || '' });
    }
    for (const a of this.actions) {
      const t = ts(a.time);
      const text = String(a.text || '');
      if (!t || now - t > 3600000 || text.startsWith('Anmeldung') || text.startsWith('Abmeldung')) continue;
      ok.push({ key: 'a:' + a.time + text, kind: 'ok', title: text, user: a.user, ts: t, mayNew: false });
    }
    for (const f of this.errs()) {
      err.push({ key: 'e:' + f.time, kind: 'err', title: f.text, page: f.page, ts: ts(f.time), mayNew: true });
    }
    const visible = (e) => {
      if (s.gone[e.key]) return false;
      const r = s.read[e.key];
      return !(r && now - Date.parse(r) > s.hide * 60000);
    };
    const finish = (list, cut) => {
      const out = list
        .filter(visible)
        .map((e) => ({ ...e, read: !!s.read[e.key], isNew: e.mayNew && !s.read[e.key] && e.ts > since }))
        .sort((a, b) => b.ts - a.ts);
      return cut ? out.slice(0, 40) : out;
    };
    return { run: finish(run, false), ok: finish(ok, true), err: finish(err, true), hide: s.hide };
  },

  async poll() {
    if (this.inflight) return;
    const gen = this.gen;
    clearTimeout(this.timer);
    this.timer = null;
    if (!state.user) {
      this.polling = false;
      return;
    }
    this.inflight = true;
    try {
      const d = await api('GET', '/api/activity/feed');
      if (gen !== this.gen) return;
      this.jobs = d && Array.isArray(d.jobs) ? d.jobs : [];
      this.actions = d && Array.isArray(d.actions) ? d.actions : [];
      const prev = this.known;
      this.known = {};
      this.jobs.forEach((j) => (this.known[j.id] = j.status));
      if (prev) {
        for (const j of this.jobs) {
          if (prev[j.id] !== 'running' || j.status === 'running') continue;
          const title = j.title || j.type || j.id;
          this.tab = j.status === 'done' ? 'ok' : 'err';
          if (!this.open) {
            if (j.status === 'done') toast('Fertig: ' + title);
            else toast(title + ' fehlgeschlagen: ' + (j.error || ''), true);
          }
        }
      }
      this.draw();
    } catch (e) {
      /* the feed is best effort; a 401 has already shown the login page */
    } finally {
      this.inflight = false;
    }
    if (gen !== this.gen || !this.polling) return;
    if (!state.user) {
      this.polling = false;
      return;
    }
    const running = this.jobs.some((j) => j.status === 'running');
    this.timer = setTimeout(() => this.poll(), running || this.open ? 3000 : 20000);
  },

  draw() {
    if (!this.el) return;
    const it = this.items();
    const nRun = it.run.length;
    const nErr = it.err.filter((e) => e.isNew).length;
    const nOk = it.ok.filter((e) => e.isNew).length;
    const btn = $('.act-btn', this.el);
    const cnt = $('.act-cnt', this.el);
    const n = nRun || nErr || nOk;
    cnt.hidden = !n;
    cnt.textContent = n ? String(n) : '';
    btn.classList.toggle('busy', nRun > 0);
    btn.classList.toggle('bad', !nRun && nErr > 0);
    btn.classList.toggle('good', !nRun && !nErr && nOk > 0);
    const label = nRun ? nRun + ' läuft' : nErr ? nErr + ' Fehler' : nOk ? nOk + ' fertig' : 'Aktivitäten';
    $('.act-lbl', btn).textContent = label;
    if (this.tab === 'run' && !nRun && (nErr || nOk)) this.tab = nErr ? 'err' : 'ok';
    const lists = { run: it.run, ok: it.ok, err: it.err };
    this.el.querySelectorAll('[data-tab]').forEach((b) => {
      const on = b.dataset.tab === this.tab;
      b.classList.toggle('on', on);
      b.setAttribute('aria-selected', String(on));
      $('.tc', b).textContent = lists[b.dataset.tab].length ? String(lists[b.dataset.tab].length) : '';
    });
    $('.act-foot', this.el).hidden = this.tab === 'run';
    $('[data-hide]', this.el).value = String(it.hide);
    this.byKey = {};
    const list = lists[this.tab];
    list.forEach((e) => (this.byKey[e.key] = e));
    const ul = $('.act-list', this.el);
    if (!list.length) {
      ul.innerHTML = `<li class="empty">${ACT_EMPTY[this.tab]}</li>`;
      return;
    }
    ul.innerHTML = list.map((e) => (e.kind === 'run' ? this.runItem(e) : this.doneItem(e))).join('');
    paintBars(ul);
  },

  runItem(e) {
    const j = e.job;
    const p = Number(j.progress);
    const name = 'Fortschritt: ' + e.title;
    const meter = p >= 0 ? bar(p, '', name) : `<div class="bar ind" role="progressbar" aria-label="${esc(name)}"><i></i></div>`;
    const meta = [j.detail ? esc(j.detail) : '', 'seit ' + esc(fmtSince(j.started)), '<span class="linklike">Protokoll ansehen</span>']
      .filter(Boolean)
      .join(' · ');
    return `<li class="ai run" data-key="${esc(e.key)}" tabindex="0"><div class="ab"><div class="at">${esc(e.title)}</div>${meter}` +
      `<div class="am">${meta}</div></div></li>`;
  },

  doneItem(e) {
    const meta = [esc(fmtAgo(new Date(e.ts).toISOString())), e.user ? esc(e.user) : '', e.page ? esc(e.page) : '', e.job ? '<span class="linklike">Protokoll ansehen</span>' : '']
      .filter(Boolean)
      .join(' · ');
    return `<li class="ai${e.isNew ? ' new' : ''}${e.read ? ' read' : ''}" data-key="${esc(e.key)}" tabindex="0">` +
      `<span class="dot ${e.kind === 'err' ? 'bad' : 'ok'}"></span><div class="ab"><div class="at">${esc(e.title)}</div>` +
      (e.err ? `<div class="ae">${esc(e.err)}</div>` : '') +
      `<div class="am">${meta}</div></div>` +
      '<button type="button" class="ax" data-gone aria-label="Ausblenden" title="Ausblenden">×</button></li>';
  },
};
