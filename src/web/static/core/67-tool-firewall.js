/* -------------------------------------------------------------- firewall */

function fwActionBadge(action) {
  if (action === 'ALLOW') return '<span class="b ok">erlaubt</span>';
  if (action === 'LIMIT') return '<span class="b warn">begrenzt</span>';
  return '<span class="b bad">gesperrt</span>';
}

// A need is met by a rule that lets everyone reach its port.
function fwNeedMet(need, rules) {
  return rules.some((r) => r.action === 'ALLOW' && r.to === need.port && String(r.from || '').startsWith('Anywhere'));
}

function fwFigures(st, rules) {
  const allows = rules.filter((r) => r.action === 'ALLOW').length;
  return '<div class="grid4 tiles4">' +
    keyFigure('Firewall', st.active ? 'an' : 'aus', st.active ? 'unbekannte Zugriffe werden abgewiesen' : 'alle Ports sind von außen erreichbar') +
    keyFigure('Freigaben', String(allows), 'Regeln „erlauben“') +
    keyFigure('Sperren', String(rules.length - allows), 'gesperrte IPs oder Ports') +
    keyFigure('SSH-Port', String(st.ssh_port || ''), 'bleibt immer offen') +
    '</div>';
}

function fwRulesCard(rules) {
  const rows = rules.map((r, i) =>
    `<tr><td class="mono">${esc(r.num)}</td><td class="mono">${esc(r.to)}${r.v6 ? ' <span class="small muted">IPv6</span>' : ''}</td>` +
    `<td>${fwActionBadge(r.action)}</td><td class="mono">${esc(String(r.from || '').replace('Anywhere', 'überall'))}</td>` +
    `<td>${esc(r.comment)}</td><td class="r">` +
    (r.guard ? '<span class="muted" title="hält den Zugang offen">geschützt</span>' : `<button type="button" class="sm danger" data-fw-delete="${i}">Löschen</button>`) +
    '</td></tr>').join('');
  return '<section class="card" data-fw-rules><div class="ch pad"><div><h2>Regeln</h2>' +
    '<div class="muted small">Sperren stehen vorne und gelten vor Freigaben</div></div>' +
    '<div class="actions"><button type="button" class="sm" data-fw-block>IP sperren</button><button type="button" class="sm pri" data-fw-add>+ Regel</button></div></div>' +
    '<div class="tw"><table><thead><tr><th>Nr.</th><th>Port</th><th>Aktion</th><th>Von</th><th>Bemerkung</th><th class="r"></th></tr></thead>' +
    `<tbody>${rows || '<tr class="none"><td colspan="6"><div class="empty">Noch keine Regeln.</div></td></tr>'}</tbody></table></div></section>`;
}

function fwNeedsCard(st, needs, rules) {
  const rows = needs.map((n) => {
    let status;
    if (fwNeedMet(n, rules)) status = '<span class="b ok">frei</span>';
    else if (st.active) status = '<span class="b warn">fehlt</span>';
    else status = '<span class="b">wird freigegeben</span>';
    return `<tr><td class="mono">${esc(n.port)}</td><td>${esc(n.comment)}</td><td>${status}</td></tr>`;
  }).join('');
  return '<section class="card" data-fw-needs><div class="ch pad"><div><h2>Das braucht der Server</h2>' +
    '<div class="muted small">Wird beim Einschalten automatisch freigegeben</div></div></div>' +
    // Three short columns fit a phone as they are.
    '<div class="tw"><table class="cols"><thead><tr><th>Port</th><th>Wofür</th><th>Status</th></tr></thead>' +
    `<tbody>${rows}</tbody></table></div></section>`;
}

// Which field of a rule dialog the agent's refusal is about.
function fwErrorField(form, message) {
  const m = String(message);
  const el = (n) => form.elements[n] || null;
  if (/^Bemerkung/.test(m)) return el('comment');
  if (/^Port|Bereich|Port oder|dieser Port/.test(m)) return el('port');
  if (/Protokoll/.test(m)) return el('proto');
  if (/Adresse/.test(m)) return el('from');
  return null;
}

const FW_PORT_HINT = 'Port als Zahl (z. B. 8080) oder Bereich (z. B. 30000:30100)';

// The agent's own rule: a port from 1 to 65535, or a range low:high.
function fwPortValid(text) {
  const m = /^([0-9]{1,5})(?::([0-9]{1,5}))?$/.exec(text);
  if (!m) return false;
  const lo = Number(m[1]);
  const hi = m[2] === undefined ? lo : Number(m[2]);
  return lo >= 1 && hi <= 65535 && lo <= hi;
}

function fwCommentField(placeholder) {
  return `<label class="field"><span>Bemerkung</span><input name="comment" maxlength="60" placeholder="${esc(placeholder)}" autocomplete="off"></label>`;
}

function fwRuleDialog(redraw) {
  formDialog({
    title: 'Regel hinzufügen',
    fields:
      '<div class="form">' +
      '<label class="field"><span>Aktion</span><select name="action"><option value="allow">Freigeben</option><option value="deny">Sperren</option></select></label>' +
      '<label class="field"><span>Protokoll</span><select name="proto"><option value="tcp" selected>TCP</option><option value="udp">UDP</option><option value="">TCP und UDP</option></select></label>' +
      '</div>' +
      '<label class="field"><span>Port</span><input name="port" placeholder="z. B. 8080 oder 30000:30100" autocomplete="off" spellcheck="false"></label>' +
      '<label class="field"><span>Nur von (optional)</span><input name="from" placeholder="leer = von überall" autocomplete="off" spellcheck="false"></label>' +
      fwCommentField('z. B. Node-App'),
    okLabel: 'Hinzufügen',
    checked: true,
    fieldFor: fwErrorField,
    ready: focusFirstField,
    send: async (form) => {
      const v = (n) => form.elements[n].value.trim();
      if (v('port') && !fwPortValid(v('port'))) throw new ApiError(FW_PORT_HINT, 400);
      await api('POST', '/api/firewall/rules', { action: v('action'), port: v('port'), proto: v('proto'), from: v('from'), comment: v('comment') });
      toast('Regel hinzugefügt');
      redraw();
    },
  });
}

function fwBlockDialog(redraw) {
  formDialog({
    title: 'IP-Adresse sperren',
    fields:
      '<label class="field"><span>IP-Adresse oder Netz</span><input name="from" placeholder="z. B. 203.0.113.7 oder 203.0.113.0/24" autocomplete="off" spellcheck="false" required></label>' +
      '<p class="hint">Alle Verbindungen von dieser Adresse werden abgewiesen – auch zu Websites und E-Mail.</p>' +
      fwCommentField('z. B. Angriffe auf Login'),
    okLabel: 'Sperren',
    danger: true,
    checked: true,
    fieldFor: fwErrorField,
    ready: focusFirstField,
    send: async (form) => {
      await api('POST', '/api/firewall/rules', { action: 'deny', from: form.elements.from.value.trim(), comment: form.elements.comment.value.trim() });
      toast('IP-Adresse gesperrt');
      redraw();
    },
  });
}

async function fwSwitch(st, needs, redraw) {
  const on = !st.active;
  const ok = on
    ? await confirmBox('Firewall einschalten?',
      `<p>Zuerst werden freigegeben: ${esc(needs.map((n) => n.port).join(', '))}. Danach wird alles andere von außen abgewiesen.</p>`, 'Einschalten')
    : await confirmBox('Firewall ausschalten?', '<p>Danach sind wieder alle Ports von außen erreichbar.</p>', 'Ausschalten', true);
  if (!ok) return;
  let r;
  try {
    r = await api('POST', '/api/firewall/enable', { on });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  jobModal(r && r.job, on ? 'Firewall einschalten' : 'Firewall ausschalten', () => setTimeout(redraw, 500));
}

async function fwDelete(rule, redraw) {
  const ok = await confirmBox('Regel löschen?', `<pre class="code">${esc(rule.raw)}</pre>`, 'Löschen', true);
  if (!ok) return;
  try {
    await api('POST', '/api/firewall/rules/delete', { num: rule.num, raw: rule.raw });
    toast('Regel gelöscht');
  } catch (e) {
    toast(e.message, true);
  }
  redraw();
}

async function toolFirewall() {
  const box = toolPage(pageHead('Firewall', 'Eingehende Verbindungen nur auf freigegebene Ports – alles andere wird abgewiesen', '<span data-fw-switch-slot></span>'), 'fw');
  let st;
  try {
    st = await api('GET', '/api/firewall');
  } catch (e) {
    loadFailed(box, e);
    return;
  }
  if (!box.isConnected) return;
  st = st || {};
  const rules = Array.isArray(st.rules) ? st.rules : [];
  const needs = Array.isArray(st.needs) ? st.needs : [];
  const switchBtn = st.active
    ? '<button type="button" data-fw-switch>Ausschalten</button>'
    : '<button type="button" class="pri" data-fw-switch>Einschalten</button>';
  $('[data-fw-switch-slot]').innerHTML = switchBtn;
  box.innerHTML =
    fwFigures(st, rules) +
    (st.active ? '' : '<div class="note">Die Firewall ist aus. Beim Einschalten werden zuerst alle unten genannten Ports freigegeben – so bleiben SSH, das Panel und deine Dienste erreichbar.</div>') +
    fwRulesCard(rules) + fwNeedsCard(st, needs, rules);
  const redraw = () => box.isConnected && toolFirewall();
  $('[data-fw-switch]').addEventListener('click', () => fwSwitch(st, needs, redraw));
  $('[data-fw-add]', box).addEventListener('click', () => fwRuleDialog(redraw));
  $('[data-fw-block]', box).addEventListener('click', () => fwBlockDialog(redraw));
  box.querySelectorAll('[data-fw-delete]').forEach((b) => b.addEventListener('click', () => fwDelete(rules[Number(b.dataset.fwDelete)], redraw)));
}
