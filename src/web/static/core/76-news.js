/* -------------------------------------------------------------- news page */

// The unread count beside "Neuigkeiten" in the navigation; none at 0.
function setNewsUnread(n) {
  state.newsUnread = Number(n) || 0;
  const link = document.querySelector('nav.side a[data-view=news]');
  if (!link) return;
  let badge = link.querySelector('[data-news-count]');
  if (state.newsUnread <= 0) {
    if (badge) badge.remove();
    return;
  }
  if (!badge) {
    badge = document.createElement('span');
    badge.className = 'cnt';
    badge.setAttribute('data-news-count', '');
    link.appendChild(badge);
  }
  badge.textContent = String(state.newsUnread);
}

function newsKind(item) {
  if (item.kind === 'problem') return item.resolved ? '<span class="b ok">behoben</span>' : '<span class="b bad">bekanntes Problem</span>';
  if (item.kind === 'image') return '<span class="b info">neues Image</span>';
  if (item.prio === 'high') return '<span class="b warn">wichtig</span>';
  return '<span class="b">Neuigkeit</span>';
}

function newsResolved(item) {
  return item.kind === 'problem' && item.resolved;
}

// The important unread items of the news reply that loadMe got, one
// dialog after the other; nothing when that request failed. The counter
// came from the same reply and is drawn already: set again here, after the
// page, it could undo what was read in the meantime.
function newsPopup(d) {
  if (!d) return;
  const queue = Array.isArray(d.popup) ? d.popup.slice() : [];
  const show = () => {
    const item = queue.shift();
    if (!item || !state.user) return;
    const more = queue.length ? ` · noch ${queue.length} weitere ${queue.length === 1 ? 'Meldung' : 'Meldungen'}` : '';
    openModal(
      `<div class="mh"><h2>${esc(item.title)}</h2>${newsKind(item)}<button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
        `<div class="mb news-pop"><div class="muted small">${esc(fmtDate(item.updated))}${more}</div><div class="txt">${esc(item.text)}</div></div>` +
        '<div class="mf"><a class="btn" href="#/news" data-close>Alle Neuigkeiten</a><button type="button" class="pri" data-read>Gelesen</button></div>',
      (dlg) => {
        dlg.classList.add('news-modal');
        const btn = dlg.querySelector('[data-read]');
        btn.focus();
        btn.addEventListener('click', async () => {
          btn.disabled = true;
          try {
            const r = await api('POST', '/api/news/read', { id: item.id });
            if (r) setNewsUnread(r.unread);
          } catch (e) {
            /* shown again at the next login */
          }
          closeModal();
          show();
        });
      },
    );
  };
  show();
}

function newsItemHTML(item, site) {
  const when = esc(fmtDate(item.updated)) + (newsResolved(item) ? ' · behoben ' + esc(fmtDate(item.resolved_at)) : '');
  const image = item.image_id
    ? ` · <a class="inl" href="${esc(site + '/images#i-' + encodeURIComponent(item.image_id))}" target="_blank" rel="noopener">Image ansehen ↗</a>`
    : '';
  return `<article class="news-item${item.read ? '' : ' unread'}" data-news-id="${esc(item.id)}">` +
    `<div class="nh"><b>${esc(item.title)}</b>${newsKind(item)}</div>` +
    `<div class="muted small">${when}</div><div class="txt">${esc(item.text)}</div>` +
    `<div class="small">${item.read ? '<span class="muted">gelesen</span>' : '<button type="button" class="linkbtn" data-read-one>Als gelesen markieren</button>'}${image}</div>` +
    '</article>';
}

async function viewNews() {
  const game = state.info.product === 'game';
  const kinds = game ? 'neue Versionen, neue Server-Images und bekannte Probleme' : 'neue Versionen und bekannte Probleme';
  const sub = `Meldungen von ${esc(state.info.name)}: ${kinds}`;
  shell('news', pageHead('Neuigkeiten', sub, '<button type="button" data-read-all>Alle als gelesen markieren</button>') +
    '<div data-news><div class="card pad empty">Lade …</div></div>');
  const box = $('[data-news]');
  const draw = (d) => {
    if (!box.isConnected) return;
    d = d || {};
    setNewsUnread(d.unread);
    const items = Array.isArray(d.items) ? d.items : [];
    const site = d.site || state.info.vendor || '';
    const news = items.filter((i) => i.kind !== 'problem');
    const problems = items.filter((i) => i.kind === 'problem');
    box.innerHTML = '<div class="row">' +
      '<section class="card col2" data-news-list><div class="ch pad"><h2>Neuigkeiten</h2></div><div class="pad">' +
      (news.length ? news.map((i) => newsItemHTML(i, site)).join('') : '<div class="empty">Keine Neuigkeiten.</div>') + '</div></section>' +
      '<section class="card col1" data-problem-list><div class="ch pad"><h2>Bekannte Probleme</h2>' +
      `<a href="${esc(site + '/status')}" target="_blank" rel="noopener">Systemstatus ↗</a></div><div class="pad">` +
      (problems.length ? problems.map((i) => newsItemHTML(i, site)).join('') : '<div class="empty">Zurzeit keine bekannten Probleme.</div>') +
      '</div></section></div>';
    box.querySelectorAll('[data-read-one]').forEach((b) =>
      b.addEventListener('click', () => mark({ id: b.closest('[data-news-id]').dataset.newsId })),
    );
  };
  const mark = async (body) => {
    try {
      draw(await api('POST', '/api/news/read', body));
    } catch (e) {
      toast(e.message, true);
    }
  };
  $('[data-read-all]').addEventListener('click', () => mark({ all: true }));
  try {
    draw(await api('GET', '/api/news'));
  } catch (e) {
    if (box.isConnected) box.innerHTML = `<div class="note bad">${esc(e.message)}</div>`;
  }
}
