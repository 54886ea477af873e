/* ----------------------------------------------------------------- toasts */

function toast(message, bad) {
  const text = message instanceof Error ? message.message : String(message === undefined ? '' : message);
  if (bad) Act.addError(text);
  const box = $('#toasts');
  if (!box) return;
  const t = document.createElement('div');
  t.className = 'toast' + (bad ? ' bad' : '');
  t.setAttribute('role', bad ? 'alert' : 'status');
  t.innerHTML = `<span class="tic">${icon(bad ? 'alert' : 'check')}</span><span class="tmsg">${esc(text)}</span>` +
    '<button type="button" class="tx" aria-label="Schließen" title="Schließen">×</button>';
  let timer = null;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    clearTimeout(timer);
    t.classList.add('out');
    setTimeout(() => t.remove(), 200);
  };
  const arm = (ms) => {
    clearTimeout(timer);
    timer = setTimeout(close, ms);
  };
  t.querySelector('.tx').addEventListener('click', close);
  t.addEventListener('mouseenter', () => clearTimeout(timer));
  t.addEventListener('mouseleave', () => arm(2500));
  box.appendChild(t);
  arm(bad ? 10000 : 4000);
  requestAnimationFrame(keepClear);
}

// The top left corner of what floats over the bottom right of the page: the
// shown toasts and the activity button; null when neither is shown.
function floatingCorner() {
  let top = Infinity;
  let left = Infinity;
  const add = (el) => {
    const r = el && el.getBoundingClientRect();
    if (!r || !r.width || !r.height) return;
    top = Math.min(top, r.top);
    left = Math.min(left, r.left);
  };
  const box = $('#toasts');
  if (box && box.children.length) add(box);
  if (Act.el && !Act.el.hidden) add($('.act-btn', Act.el));
  return top === Infinity ? null : { top, left };
}

// Toasts and the activity button must not cover the page's own buttons: the
// main area keeps room below its last card for everything that floats (the
// room only grows while a page is shown, so closing toasts does not make the
// page jump), and a main button, or the one just pressed, that would sit
// under them is scrolled up above them.
function keepClear() {
  const main = $('#main');
  const corner = main && floatingCorner();
  if (!corner) return;
  const room = Math.ceil(window.innerHeight - corner.top) + 24;
  if (room > (Number(main.dataset.room) || 0)) {
    main.dataset.room = String(room);
    main.style.setProperty('--float-room', room + 'px');
  }
  const guarded = [...main.querySelectorAll('.actions button, .actions .btn')];
  const active = document.activeElement;
  if (active && active !== main && main.contains(active)) guarded.push(active);
  let lift = 0;
  let headroom = Infinity;
  for (const el of guarded) {
    const r = el.getBoundingClientRect();
    if (!r.height || r.bottom <= corner.top || r.top >= window.innerHeight || r.right <= corner.left) continue;
    lift = Math.max(lift, r.bottom - corner.top + 8);
    headroom = Math.min(headroom, r.top);
  }
  if (lift > 0) window.scrollBy(0, Math.min(lift, Math.max(0, headroom)));
}
