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
  watchWhileToasts();
}

// A page often draws its list again just after the toast that tells of the
// change (the saved row appears at the end); while toasts are shown, every
// change of the page checks again that they cover none of its buttons.
const toastWatch = { obs: null, queued: false };

function watchWhileToasts() {
  const main = $('#main');
  if (!main) return;
  if (!toastWatch.obs) {
    toastWatch.obs = new MutationObserver(() => {
      if (toastWatch.queued) return;
      toastWatch.queued = true;
      requestAnimationFrame(() => {
        toastWatch.queued = false;
        if ($('#toasts').children.length) keepClear();
        else toastWatch.obs.disconnect();
      });
    });
  }
  toastWatch.obs.observe(main, { childList: true, subtree: true });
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
// page jump), and a main button, a button of a list's last row (where a new
// entry appears) or the one just pressed that would sit under them is
// scrolled up above them.
function keepClear() {
  const main = $('#main');
  const corner = main && floatingCorner();
  if (!corner) return;
  const room = Math.ceil(window.innerHeight - corner.top) + 24;
  if (room > (Number(main.dataset.room) || 0)) {
    main.dataset.room = String(room);
    main.style.setProperty('--float-room', room + 'px');
  }
  const guarded = [...main.querySelectorAll('.actions button, .actions .btn, tbody > tr:last-child button, tbody > tr:last-child .btn')];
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
