/* ------------------------------------------- helpers of the system area */

// Time elapsed since t: "–" without a time; a time in the future counts as
// now.
function fmtDur(t) {
  const d = parseTime(t);
  if (!d) return '–';
  const min = Math.max(0, Math.floor((Date.now() - d.getTime()) / 60000));
  const days = Math.floor(min / 1440);
  const hours = Math.floor((min % 1440) / 60);
  if (days === 1) return '1 Tag, ' + hours + ' Std.';
  if (days > 1) return days + ' Tage, ' + hours + ' Std.';
  if (hours) return hours + ' Std., ' + (min % 60) + ' Min.';
  return min + ' Min.';
}

// The server's wall clock as its own time text carries it (RFC 3339 with
// the server's offset), not converted into the browser's zone: the page
// tells what the server's logs and cron jobs go by.
function serverClock(t) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(String(t || ''));
  if (!m || m[1] === '0001') return null;
  const day = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return {
    hm: m[4] + ':' + m[5],
    date: m[3] + '.' + m[2] + '.' + m[1],
    long: day.toLocaleDateString('de-DE', { timeZone: 'UTC', weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }),
  };
}

// The disk figures are those of the root file system, which "/" alone does
// not tell a newcomer.
const DISK_LABEL = 'Speicherplatz (Dateisystem /)';

// A point in time read on the server's clock, "TT.MM.JJJJ, hh:mm": in the
// server's time zone when the browser knows it, else at the offset that the
// server's own clock reading (time.now) carries, so that it stands beside
// the server time in the same zone, whatever zone the browser is in.
function fmtServerDate(t, time) {
  const d = parseTime(t);
  if (!d) return '–';
  const form = { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' };
  const zone = (time && time.timezone) || '';
  if (zone) {
    try {
      return d.toLocaleString('de-DE', { ...form, timeZone: zone });
    } catch (e) {
      /* a zone this browser does not know: the offset below */
    }
  }
  const off = /(?:([+-])(\d\d):(\d\d)|Z)$/.exec(String((time && time.now) || ''));
  if (!off) {
    const c = serverClock(t);
    return c ? c.date + ', ' + c.hm : '–';
  }
  const minutes = off[1] ? (off[1] === '-' ? -1 : 1) * (Number(off[2]) * 60 + Number(off[3])) : 0;
  return new Date(d.getTime() + minutes * 60000).toLocaleString('de-DE', { ...form, timeZone: 'UTC' });
}

// One key figure of a system page; every argument is text.
function keyFigure(title, main, sub) {
  return `<div class="card stat fig"><div class="lbl">${esc(title)}</div>` +
    `<div class="val">${esc(main)}</div><div class="sub">${esc(sub)}</div></div>`;
}

// A failed load of a system page: the error text in place of the page body.
function loadFailed(box, e) {
  if (box.isConnected) box.innerHTML = `<div class="note bad">${esc(e.message)}</div>`;
}

// Tool pages of the settings hub lead back to it.
const TOOLS_BACK = '<a class="back" href="#/tools">← Einstellungen</a>';

// A tool page: the way back, its heading and a box that says it is loading
// until the page fills it.
function toolPage(head, key) {
  shell('tools', TOOLS_BACK + head + `<div class="stack" data-tool-${key}><div class="card pad empty">Lade …</div></div>`);
  return $(`[data-tool-${key}]`);
}
