/* ------------------------------------------------ server-wide settings */

// MariaDB and PHP offer their settings as rows of one shape; each row
// becomes one field. Empty fields keep the server's own default.

function onOffValues(def) {
  return def === String(def).toUpperCase() ? ['ON', 'OFF'] : ['On', 'Off'];
}

function serverSettingField(s, current, showKey) {
  const cur = current === undefined || current === null ? '' : String(current);
  const def = s.default || '';
  let hint = s.hint || '';
  if (s.kind === 'int') hint = (hint ? hint + ' · ' : '') + (s.min || 0) + ' bis ' + s.max;
  let ctl;
  if (s.kind === 'onoff' || s.kind === 'choice') {
    const options = s.kind === 'choice' ? (s.choices || []).slice() : onOffValues(def);
    const same = (v) => (s.kind === 'onoff' ? v.toLowerCase() === cur.toLowerCase() : v === cur);
    // A value of the file that is not among the choices is shown, not lost.
    if (cur && !options.some(same)) options.push(cur);
    ctl = `<select data-set="${esc(s.key)}"><option value="">${esc('Standard (' + def + ')')}</option>` +
      options.map((v) => `<option value="${esc(v)}"${cur && same(v) ? ' selected' : ''}>${esc(v)}</option>`).join('') + '</select>';
  } else {
    ctl = `<input data-set="${esc(s.key)}" value="${esc(cur)}" placeholder="${esc('Standard: ' + def)}" autocomplete="off" spellcheck="false"${s.kind === 'int' ? ' inputmode="numeric"' : ''}>`;
  }
  const label = showKey
    ? `<span>${esc(s.label)} <span class="mono muted small">${esc(s.key)}</span></span>`
    : `<span class="mono">${esc(s.key)}</span>`;
  return `<label class="field">${label}${ctl}${hint ? `<span class="hint">${esc(hint)}</span>` : ''}</label>`;
}

function serverSettingFields(settings, values, showKey) {
  return (Array.isArray(settings) ? settings : []).map((s) => serverSettingField(s, (values || {})[s.key], showKey)).join('');
}

// The fields that are not empty after trimming.
function serverSettingValues(form) {
  const values = {};
  form.querySelectorAll('[data-set]').forEach((el) => {
    const v = el.value.trim();
    if (v) values[el.dataset.set] = v;
  });
  return values;
}

// Which field a refusal is about: a row by its label ("<label>: …") or
// key, the own lines for everything about them.
function serverSettingErrorField(form, settings, message) {
  const msg = String(message);
  const row = (settings || []).find((s) => msg.startsWith(s.label + ':') || msg === 'unbekannte Einstellung ' + s.key);
  if (row) return form.querySelector(`[data-set="${CSS.escape(row.key)}"]`);
  if (/^Zeile |ist aus Sicherheitsgründen|lehnt die Einstellungen ab|nicht akzeptiert/.test(msg)) return $('textarea[name=extra]', form);
  return null;
}

// Follows a job in the job dialog; the page is drawn again ms after the
// dialog has been closed.
function jobThenReload(id, title, ms, reload) {
  jobModal(id, title);
  const d = $('#modal');
  const closed = () => {
    d.removeEventListener('close', closed);
    setTimeout(reload, ms);
  };
  d.addEventListener('close', closed);
}
