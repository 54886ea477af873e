/* ------------------------------------------------- overview and preview */

// onData gets each overview that arrives, or false when the first load
// fails; a later failure keeps the figures of the last good answer.
function domainOverview(name, root, d, onData) {
  const shotEl = $('[data-shot]', root);
  let got = false;
  const load = async () => {
    if (!shotEl.isConnected) return;
    let ov;
    let failed = '';
    try {
      ov = await api('GET', '/api/domains/' + encodeURIComponent(name) + '/overview');
      if (!withMember(ov, 'name', 'string')) failed = errNote('Übersicht nicht verfügbar');
    } catch (e) {
      failed = errNote(e.message);
    }
    if (!shotEl.isConnected) return;
    if (failed) {
      shotEl.innerHTML = `<div class="shotph">${failed}</div>`;
      if (!got) onData(false);
      return;
    }
    got = true;
    drawShot(shotEl, name, d, ov, load);
    const day = lastDay(ov);
    const fig = (k, v) => {
      const el = $(`[data-fig="${k}"]`, root);
      if (el) el.textContent = v;
    };
    fig('visitors', fmtNum(day.visitors));
    fig('pageviews', fmtNum(day.pageviews));
    fig('bytes', fmtBytes(day.bytes));
    fig('s5', fmtNum(day.s5));
    onData(ov);
    if (ov.shot && ov.shot.busy) setTimeout(load, 6000);
  };
  load();
  return load;
}

function drawShot(el, name, d, ov, reload) {
  const s = ov.shot || {};
  const base = '/api/domains/' + encodeURIComponent(name);
  if (s.at) {
    el.innerHTML = `<a class="shotimg" href="${esc(siteURL(d))}" target="_blank" rel="noopener">` +
      `<img src="${esc(base + '/shot.jpg?t=' + encodeURIComponent(s.at))}" width="640" height="400" alt="${esc('Vorschau der Startseite von ' + name)}"></a>` +
      `<div class="shotbar"><span>Aufgenommen ${esc(fmtAgo(s.at))}</span>` +
      (s.busy ? '<span class="muted">wird aktualisiert …</span>' : '<button type="button" class="linkbtn" data-shoot>Neu aufnehmen</button>') +
      '</div>';
  } else if (s.available) {
    el.innerHTML = '<div class="shotph">' +
      (s.busy ? '<span>Vorschau wird erstellt …</span>' : '<span>Noch keine Vorschau</span><button type="button" class="sm" data-shoot>Jetzt aufnehmen</button>') +
      '</div>';
  } else {
    el.innerHTML = '<div class="shotph"><span>Für die Vorschau der Startseite wird ein kleines Werkzeug (Headless-Browser) gebraucht.</span>' +
      '<button type="button" class="sm" data-setup>Vorschau einrichten</button></div>';
  }
  const shoot = $('[data-shoot]', el);
  if (shoot) {
    shoot.addEventListener('click', async () => {
      shoot.disabled = true;
      shoot.textContent = 'wird aktualisiert …';
      try {
        await api('POST', base + '/shot', {});
      } catch (e) {
        /* the next overview shows whether a picture came */
      }
      setTimeout(reload, 8000);
    });
  }
  const setup = $('[data-setup]', el);
  if (setup) {
    setup.addEventListener('click', async () => {
      setup.disabled = true;
      try {
        const r = await api('POST', '/api/shot/setup', {});
        jobModal(r.job, 'Vorschau-Werkzeug installieren', () => setTimeout(reload, 1000));
      } catch (e) {
        toast(e.message, true);
        setup.disabled = false;
      }
    });
  }
}
