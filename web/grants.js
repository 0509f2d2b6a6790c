// Partner projects reached through invites (supplier grants): one card per
// grant with its state, making it the upload destination, and the list of
// what this supplier uploaded under it.
import { bridge } from './bridge.js';
import { setDest } from './dest.js';
import { human } from './format.js';
import { grantButton, grantDest, grantPill, uploadStatus } from './project.js';
import { $, button, el, errorText } from './ui.js';
import { ws } from './wsstate.js';

export function drawGrants() {
  const box = $('ws-grants');
  const v = ws.view;
  const grants = v && Array.isArray(v.grants) ? v.grants : [];
  if (!v || (grants.length === 0 && !v.grants_error)) {
    box.replaceChildren();
    return;
  }
  const frag = document.createDocumentFragment();
  frag.append(el('h3', null, 'Zakázky od partnerů'));
  if (v.grants_error) frag.append(el('p', 'st-err', 'Zakázky od partnerů nejde načíst: ' + v.grants_error));
  for (const g of grants) frag.append(card(g));
  box.replaceChildren(frag);
}

function card(g) {
  const b = grantButton(g, ws.dest);
  const box = el('div', 'grant card' + (b.isDest ? ' dest' : ''));
  box.dataset.id = g.id;
  const head = el('div', 'grant-head');
  head.append(el('b', 'grant-label', g.label || ''));
  const pill = grantPill(g.status);
  head.append(el('span', 'pill' + (pill.tone ? ' ' + pill.tone : ''), pill.text));
  const coll = (g.collection && g.collection.title) || '';
  head.append(el('span', 'muted small', 'kolekce ' + coll +
    (g.valid_until ? ' · platí do ' + new Date(g.valid_until).toLocaleDateString('cs-CZ') : '')));
  head.append(el('span', 'spacer'));
  const open = ws.grantOpen.has(g.id);
  head.append(button(open ? 'Skrýt nahraná' : 'Moje nahraná', 'small-btn grant-uploads', () => {
    if (ws.grantOpen.has(g.id)) ws.grantOpen.delete(g.id);
    else ws.grantOpen.add(g.id);
    drawGrants();
  }));
  const dest = button(b.text, 'small-btn grant-dest', () => setDest(grantDest(g)), b.title);
  dest.disabled = b.disabled;
  head.append(dest);
  box.append(head);
  if (open) {
    const list = el('div', 'grant-list muted small', 'Načítám…');
    box.append(list);
    loadUploads(g.id, list);
  }
  return box;
}

async function loadUploads(id, list) {
  let ups;
  try {
    ups = await bridge.call('SupplierUploads', id);
  } catch (e) {
    list.className = 'grant-list st-err small';
    list.textContent = errorText(e);
    return;
  }
  if (!Array.isArray(ups) || ups.length === 0) {
    list.textContent = 'Zatím nic nenahráno.';
    return;
  }
  const table = el('table', 'events');
  const body = el('tbody');
  for (const u of ups) {
    const tr = el('tr');
    tr.append(el('td', null, u.name || ''));
    tr.append(el('td', 'num', human(u.size)));
    tr.append(el('td', null, uploadStatus(u.status)));
    tr.append(el('td', null, u.uploaded_at ? new Date(u.uploaded_at).toLocaleString('cs-CZ') : ''));
    body.append(tr);
  }
  table.append(body);
  list.className = 'grant-list small';
  list.replaceChildren(table);
}
