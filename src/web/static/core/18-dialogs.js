/* ---------------------------------------------------------------- dialogs */

// What the current dialog needs done when it closes or is replaced: the job
// dialog's poll stops, a pending confirmBox answers false.
let modalEnd = null;

function endModal() {
  const f = modalEnd;
  modalEnd = null;
  if (f) f();
}

function openModal(html, onReady) {
  endModal();
  const d = $('#modal');
  d.className = '';
  d.innerHTML = html;
  if (!d.open) d.showModal();
  d.querySelectorAll('[data-close]').forEach((el) => el.addEventListener('click', () => d.close()));
  if (onReady) onReady(d);
  return d;
}

function closeModal() {
  const d = $('#modal');
  if (d && d.open) d.close();
  endModal();
}

// A confirmation of something that destroys or overwrites (danger, or
// keepSafe for one whose button is not red) starts on "Abbrechen", so that
// Enter cannot confirm it by accident.
function confirmBox(title, text, okLabel, danger, keepSafe) {
  return new Promise((resolve) => {
    let ok = false;
    openModal(
      `<div class="mh"><h2>${esc(title)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
        `<div class="mb">${text || ''}</div>` +
        `<div class="mf"><button type="button" data-close data-cancel>Abbrechen</button>` +
        `<button type="button" class="${danger ? 'pri danger' : 'pri'}" data-ok>${esc(okLabel || 'OK')}</button></div>`,
      (d) => {
        const okBtn = d.querySelector('[data-ok]');
        okBtn.addEventListener('click', () => {
          ok = true;
          d.close();
        });
        const safe = keepSafe === undefined ? !!danger : !!keepSafe;
        (safe ? d.querySelector('[data-cancel]') : okBtn).focus();
      },
    );
    modalEnd = () => resolve(ok);
  });
}

// A form in the dialog for a change the server may refuse. fields is the
// HTML between the title and the error line (stacked spaces it out); the
// submit button reads okLabel, red with danger, disabled with okDisabled.
// With checked the browser's own check of the fields comes first. send
// (form) sends what the form holds; while it runs the button is disabled,
// and what it throws stands in the error line, and under the field that
// fieldFor (form, message) names, the form staying open to be mended. done
// gets what send returned, with the dialog still open: it closes it, or
// shows the outcome in it (a new dialog, the job's log); without done the
// dialog closes. ready (form) runs once the form stands, to set its focus.
function formDialog({ title, fields, okLabel, danger, okDisabled, stacked, checked, fieldFor, ready, send, done }) {
  openModal(
    `<form class="dform" data-f novalidate><div class="mh"><h2>${esc(title)}</h2><button type="button" class="mx" data-close aria-label="Schließen">×</button></div>` +
      `<div class="${stacked ? 'mb stack' : 'mb'}">${fields}<div class="err" data-err role="alert"></div></div>` +
      `<div class="mf"><button type="button" data-close>Abbrechen</button>` +
      `<button type="submit" class="${danger ? 'pri danger' : 'pri'}"${okDisabled ? ' disabled' : ''}>${esc(okLabel)}</button></div></form>`,
    (dlg) => {
      const f = $('[data-f]', dlg);
      const btn = $('button[type=submit]', f);
      const line = $('[data-err]', f);
      f.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        if (checked && !f.reportValidity()) return;
        formError(line, '');
        btn.disabled = true;
        let result;
        try {
          result = await send(f);
        } catch (e) {
          btn.disabled = false;
          formError(line, e.message, fieldFor ? fieldFor(f, e.message) : null);
          return;
        }
        if (done) done(result);
        else closeModal();
      });
      if (ready) ready(f);
    },
  );
}

// The focus of a form that opens: its first field.
function focusFirstField(form) {
  const first = $('input, select', form);
  if (first) first.focus();
}

function jobModal(id, title, onDone) {
  let timer = null;
  let live = true;
  openModal(
    `<div class="mh"><h2>${esc(title)}</h2><span class="b info" data-badge>läuft …</span></div>` +
      '<div class="mb"><div class="jprog" data-prog hidden><div class="bar big" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-label="Fortschritt"><i></i></div>' +
      '<span class="jpct" data-pct></span><span class="muted small jdetail" data-detail></span></div>' +
      logPane('Protokoll', 'Starte …', '', 'data-log') + '</div>' +
      '<div class="mf"><button type="button" data-close>Schließen</button></div>',
    (d) => {
      const pane = d.querySelector('[data-log]');
      const badge = d.querySelector('[data-badge]');
      const prog = d.querySelector('[data-prog]');
      // A job that reports its progress (0 to 100; below 0 it does not)
      // shows it as a bar with the percentage above its log.
      const showProgress = (job) => {
        const p = Number(job.progress);
        const has = job.progress !== undefined && job.progress !== null && p >= 0;
        prog.hidden = !has;
        if (!has) return;
        const v = job.status === 'done' ? 100 : Math.max(0, Math.min(100, Math.round(p)));
        const meter = prog.querySelector('.bar');
        meter.setAttribute('aria-valuenow', String(v));
        meter.firstElementChild.style.width = v + '%';
        prog.querySelector('[data-pct]').textContent = v + ' %';
        prog.querySelector('[data-detail]').textContent = job.detail || '';
      };
      const tick = async () => {
        timer = null;
        let job;
        try {
          job = await api('GET', '/api/jobs/' + encodeURIComponent(id));
        } catch (e) {
          if (!live) return;
          live = false;
          pane.textContent += '\n' + e.message;
          return;
        }
        if (!live) return;
        job = job || {};
        const atEnd = pane.scrollHeight - pane.scrollTop - pane.clientHeight <= 20;
        pane.textContent = job.log || '…';
        if (atEnd) pane.scrollTop = pane.scrollHeight;
        showProgress(job);
        if (job.status !== 'running') {
          live = false;
          const ok = job.status === 'done';
          badge.className = 'b ' + (ok ? 'ok' : 'bad');
          badge.textContent = ok ? 'erfolgreich' : 'fehlgeschlagen';
          if (onDone) onDone(job);
          return;
        }
        timer = setTimeout(tick, 1500);
      };
      tick();
    },
  );
  modalEnd = () => {
    live = false;
    if (timer) clearTimeout(timer);
    timer = null;
  };
}
