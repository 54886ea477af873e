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
}
