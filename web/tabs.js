// The two tabs, the row "Nahrávat do:" above the queue, and the project
// tab's view of the workspace: its message line and the partner projects
// reached through invites, each of which can become the upload destination.
import { bridge } from './bridge.js';
import { $, button, call, canUpload, el, page, readStoreJSON, toast, writeStore } from './ui.js';

const WS_KEY = 'kamvio.ws';

// The project tab's state: the last WorkspaceView, and what the settings
// panel shows of it.
export const ws = { view: null, downloadDir: '', thumbnails: false, dest: null, options: loadOptions() };

function loadOptions() {
  const saved = readStoreJSON(WS_KEY);
  const o = { tab: 'upload', view: 'tiles', status: 'open', missing: false, closed: [] };
  if (saved && typeof saved === 'object' && !Array.isArray(saved)) {
    for (const k of Object.keys(o)) if (typeof saved[k] === typeof o[k]) o[k] = saved[k];
  }
  return o;
}

// ---- tabs ----

export function setTab(tab) {
  const t = tab === 'ws' ? 'ws' : 'upload';
  ws.options.tab = t;
  writeStore(WS_KEY, ws.options);
  for (const b of $('tabs').querySelectorAll('button[data-tab]')) b.classList.toggle('on', b.dataset.tab === t);
  const onWs = t === 'ws';
  $('ws-section').hidden = !onWs;
  for (const id of ['totals', 'listbar', 'queue']) {
    const e = $(id);
    if (e) e.classList.toggle('tab-hidden', onWs);
  }
  if (onWs && !ws.view) loadWorkspace();
}

export function bindTabs() {
  for (const b of $('tabs').querySelectorAll('button[data-tab]')) b.addEventListener('click', () => setTab(b.dataset.tab));
  $('btn-dest-change').addEventListener('click', () => setTab('ws'));
  $('btn-dest-studio').addEventListener('click', () => setDest({}));
  setTab(ws.options.tab);
}

// ---- the workspace ----

function message(text, error = false) {
  const m = $('ws-message');
  m.textContent = text;
  m.hidden = !text;
  m.classList.toggle('st-err', error);
}

export async function loadWorkspace() {
  if (!canUpload()) {
    ws.view = null;
    drawGrants();
    message('Nejdřív se připoj k instanci Kamvio, nebo přidej zakázku kódem pozvánky od makléře.');
    return;
  }
  message('Načítám tenanty a zakázky…');
  let v;
  try {
    v = await bridge.call('Workspace', ws.options.status);
  } catch (e) {
    message(e && e.message ? e.message : String(e), true);
    return;
  }
  ws.view = v;
  ws.downloadDir = v.download_dir || '';
  ws.thumbnails = !!v.thumbnails;
  drawGrants();
  const grants = Array.isArray(v.grants) ? v.grants : [];
  if (v.available && !(page.settings && page.settings.logged_in)) {
    message(grants.length > 0 ? '' : 'Zatím žádná zakázka od partnera.');
  } else if (!v.available) {
    message(v.error || 'Server zakázky nenabízí.', true);
  } else if (!v.project) {
    message('Vyber zakázku.');
  } else {
    message('');
  }
}

// The download folder and the thumbnail switch for the settings panel,
// from the workspace view (loaded once when the tab has not loaded it yet).
export async function loadDownloadTarget() {
  if (ws.view) return;
  try {
    const v = await bridge.call('Workspace', ws.options.status);
    ws.downloadDir = v.download_dir || '';
    ws.thumbnails = !!v.thumbnails;
  } catch (_) {
    // Unknown: the panel shows "—".
  }
}

// After every instance or sign-in change: forget the view, load again when shown.
export function resetWorkspace() {
  ws.view = null;
  drawGrants();
  message('');
  if (ws.options.tab === 'ws') loadWorkspace();
}

const GRANT_STATUS = { active: ['aktivní', 'ok'], expired: ['vypršela', 'warn'], revoked: ['zrušená', 'warn'] };

function drawGrants() {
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
  const dest = ws.dest || {};
  for (const g of grants) {
    const isDest = !!dest.grant_id && dest.grant_id === g.id;
    const card = el('div', 'grant card' + (isDest ? ' dest' : ''));
    card.dataset.id = g.id;
    card.append(el('b', 'grant-label', g.label || ''));
    const [label, tone] = GRANT_STATUS[g.status] || [String(g.status || ''), ''];
    card.append(el('span', 'pill' + (tone ? ' ' + tone : ''), label));
    const coll = (g.collection && g.collection.title) || '';
    card.append(el('span', 'muted small', 'kolekce ' + coll +
      (g.valid_until ? ' · platí do ' + new Date(g.valid_until).toLocaleDateString('cs-CZ') : '')));
    const active = g.status === 'active';
    const b = button(isDest ? 'Nahrává se sem' : 'Nahrávat sem', null, () => setDest({
      project_id: g.project && g.project.id, collection_id: g.collection && g.collection.id,
      label: (g.label || '') + ' › ' + coll, supplier: true, grant_id: g.id,
    }), active ? '' : 'Pozvánka už neplatí — o novou požádej makléře');
    b.disabled = isDest || !active;
    card.append(b);
    frag.append(card);
  }
  box.replaceChildren(frag);
}

// ---- the upload destination ----

export async function loadDest() {
  let d;
  try {
    d = await bridge.call('UploadDest');
  } catch (_) {
    return;
  }
  ws.dest = d || {};
  const label = $('dest-label');
  label.textContent = ws.dest.label || 'schránka Studia (Nahráno z Media Sync)';
  label.classList.toggle('partner', !!ws.dest.supplier);
  label.title = ws.dest.supplier ? 'Zakázka od partnera — nahrává se do kolekce z pozvánky' : '';
  $('btn-dest-studio').hidden = !(ws.dest.label && page.settings && page.settings.logged_in);
  drawGrants();
}

export async function setDest(d) {
  if ((await call('SetUploadDest', d)) === undefined) return;
  await loadDest();
  toast('Nová nahrávání půjdou do: ' + (d.label || 'schránka Studia') + '. Soubory už ve frontě zůstanou, kam byly.',
    'ok');
}
