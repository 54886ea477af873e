/* ---------------------------------------------------------- IP addresses */

// What the page sends for an interface is always its whole list of managed
// addresses, built from what the page shows.
function managedAddrs(iface) {
  return (iface.addrs || []).filter((a) => a.managed).map((a) => a.cidr);
}

function ipOrigin(a) {
  if (a.managed) return '<span class="b info">zusätzlich</span>';
  if (a.main) return '<span class="b">Haupt-IP vom Anbieter</span>';
  return '<span class="b">vom System</span>';
}

function ifaceCard(iface, i) {
  const addrs = Array.isArray(iface.addrs) ? iface.addrs : [];
  const rows = addrs.map((a, j) =>
    `<tr><td class="mono">${esc(a.cidr)}</td><td>${a.v6 ? 'IPv6' : 'IPv4'} · ${esc(a.scope)}</td><td>${ipOrigin(a)}</td>` +
    '<td class="r">' + (a.managed
      ? `<button type="button" class="sm" data-ip-edit="${i}:${j}">Ändern</button> <button type="button" class="sm danger" data-ip-remove="${i}:${j}">Entfernen</button>`
      : '') + '</td></tr>').join('');
  return `<section class="card" data-iface="${esc(iface.name)}"><div class="ch pad"><div><h2>${esc(iface.name)}</h2>` +
    `<div class="muted small mono">${esc(iface.mac || '–')}${iface.up ? '' : ' · ausgeschaltet'}</div></div>` +
    `<button type="button" class="pri sm" data-ip-add="${i}">+ IP-Adresse</button></div>` +
    '<div class="tw"><table><thead><tr><th>Adresse</th><th>Art</th><th>Herkunft</th><th class="r"></th></tr></thead>' +
    `<tbody>${rows || '<tr class="none"><td colspan="4"><div class="empty">Keine Adressen.</div></td></tr>'}</tbody></table></div></section>`;
}

function saveIfaceAddrs(iface, addrs) {
  return api('POST', '/api/system/ips', { iface: iface.name, addrs });
}

// old: the address being changed, or '' for a new one.
function ipDialog(iface, old, redraw) {
  formDialog({
    title: old ? 'IP-Adresse ändern' : 'IP-Adresse hinzufügen',
    fields:
      `<label class="field"><span>Adresse auf ${esc(iface.name)}</span>` +
      `<input name="addr" value="${esc(old)}" placeholder="z. B. 203.0.113.25 oder 2001:db8::25" autocomplete="off" spellcheck="false" required></label>` +
      '<p class="hint">Ohne Präfix wird /32 (IPv4) bzw. /128 (IPv6) verwendet – so vergibt es z. B. IONOS.</p>',
    okLabel: 'Speichern',
    checked: true,
    fieldFor: (form) => form.elements.addr,
    ready: focusFirstField,
    send: async (form) => {
      const list = managedAddrs(iface).filter((a) => a !== old);
      list.push(form.elements.addr.value.trim());
      await saveIfaceAddrs(iface, list);
      toast(old ? 'IP-Adresse geändert' : 'IP-Adresse hinzugefügt');
      redraw();
    },
  });
}

async function removeIP(iface, addr, redraw) {
  const ok = await confirmBox('IP-Adresse entfernen?',
    `<p><b>${esc(addr)}</b> wird von ${esc(iface.name)} entfernt. Websites oder Dienste, die genau diese Adresse nutzen, sind darüber nicht mehr erreichbar.</p>`,
    'Entfernen', true);
  if (!ok) return;
  try {
    await saveIfaceAddrs(iface, managedAddrs(iface).filter((a) => a !== addr));
  } catch (e) {
    toast(e.message, true);
    return;
  }
  toast('IP-Adresse entfernt');
  redraw();
}

async function toolIPs() {
  const box = toolPage(pageHead('IP-Adressen', 'Zusätzliche IP-Adressen hinzufügen und ändern'), 'ips');
  let r;
  try {
    r = await api('GET', '/api/system/ips');
  } catch (e) {
    loadFailed(box, e);
    return;
  }
  if (!box.isConnected) return;
  const ifaces = (r && Array.isArray(r.ifaces) ? r.ifaces : []).map((x) => ({ ...x, addrs: Array.isArray(x.addrs) ? x.addrs : [] }));
  box.innerHTML = (ifaces.length ? ifaces.map(ifaceCard).join('') : '<div class="card pad empty">Keine Netzwerkschnittstellen gefunden.</div>') +
    '<div class="note info">Zusätzliche IPs musst du vorher beim Anbieter buchen und dem Server zuweisen (z. B. bei IONOS unter Netzwerk → Öffentliche IP). ' +
    'Die Haupt-IP legt der Anbieter fest – sie wird hier nie verändert, damit du dich nicht aussperren kannst.</div>';
  const redraw = () => box.isConnected && toolIPs();
  const at = (key) => {
    const [i, j] = key.split(':').map(Number);
    return { iface: ifaces[i], addr: j === undefined ? '' : ifaces[i].addrs[j].cidr };
  };
  box.addEventListener('click', (ev) => {
    const add = ev.target.closest('[data-ip-add]');
    const edit = ev.target.closest('[data-ip-edit]');
    const del = ev.target.closest('[data-ip-remove]');
    if (add) ipDialog(at(add.dataset.ipAdd).iface, '', redraw);
    else if (edit) {
      const x = at(edit.dataset.ipEdit);
      ipDialog(x.iface, x.addr, redraw);
    } else if (del) {
      const x = at(del.dataset.ipRemove);
      removeIP(x.iface, x.addr, redraw);
    }
  });
}
