// The project tab's content: loading the project tree, the tools bar, the
// folder bar, one fold-out per collection with its photos as tiles or tree
// rows, and the selection of photos for a download.
import { bridge } from './bridge.js';
import { setDest } from './dest.js';
import { drawDownloadFolder, drawDownloadButtons, startDownload } from './downloads.js';
import { human } from './format.js';
import {
  collectionKey, collectionSummary, diskState, fetchedText, isCollectionDest, keepSelected, notDownloadable,
  photoShown, roles, searchKey, tileTitle, treeSummary,
} from './project.js';
import { message } from './tabs.js';
import { thumbsBegin, watchTile } from './thumbs.js';
import { $, button, el, errorText, page, toast } from './ui.js';
import { saveOptions, ws } from './wsstate.js';

// What the drawn body shows, rebuilt with every drawing.
let photos = new Map(); // photo ID -> PhotoView
let shown = new Map(); // photo ID -> its drawn tiles or rows
let colls = []; // [CollectionView, its section element]

// ---- loading ----

let treeLoad = 0; // the latest loadTree; an answer to an earlier one is dropped

export async function loadTree(refresh) {
  if (refresh) message('Načítám obsah zakázky ze serveru (jen metadata)…');
  // The tree answered is the project the program had chosen when it was
  // asked: once another load began, the project was chosen anew or the
  // view was forgotten (tenant, instance or sign-in change), it is not ours.
  const load = ++treeLoad;
  const view = ws.view;
  const project = view ? view.project : undefined;
  const stale = () => load !== treeLoad || ws.view !== view || (view ? view.project : undefined) !== project;
  let t;
  try {
    t = await bridge.call('ProjectTree', !!refresh);
  } catch (e) {
    if (stale()) return;
    ws.tree = null;
    drawTree();
    message(errorText(e), true);
    return;
  }
  if (stale()) return;
  message('');
  showTree(t);
}

// Draws a ProjectTree as if it had just been loaded.
export function showTree(t) {
  ws.tree = t;
  ws.sel = keepSelected(ws.sel, t);
  drawTree();
}

// ---- drawing ----

export function drawTree() {
  const t = ws.tree;
  $('ws-fetched').textContent = t ? fetchedText(t.fetched_at) : '';
  for (const id of ['ws-tools', 'ws-folder', 'ws-body']) $(id).hidden = !t;
  drawDownloadFolder();
  if (!t) {
    $('ws-body').replaceChildren();
    photos = new Map();
    shown = new Map();
    colls = [];
    return;
  }
  for (const b of $('ws-tools').querySelectorAll('button[data-view]')) {
    b.classList.toggle('on', b.dataset.view === ws.options.view);
  }
  const search = $('ws-search');
  if (document.activeElement !== search) search.value = ws.q;
  $('ws-missing').checked = ws.options.missing;
  $('ws-summary').textContent = treeSummary(t);
  drawDownloadButtons();
  drawBody();
}

// Collections that begin within this distance of the body's top are drawn
// at once; the photos of the others when they come within NEAR of the view.
// With 10,000 photos in 50 collections this keeps the first drawing to a
// few hundred tiles: about 55 ms instead of about 570 ms for all of them.
const EAGER_PX = 2000;
const NEAR = '1000px 0px';
const HEAD_PX = 36;

let builder = null; // draws the photos of a collection when it comes near the view
let pending = new Map(); // placeholder -> [CollectionView, section]

function drawBody() {
  const t = ws.tree;
  const body = $('ws-body');
  photos = new Map();
  shown = new Map();
  colls = [];
  pending = new Map();
  thumbsBegin();
  if (builder) builder.disconnect();
  builder = new IntersectionObserver(buildNear, { root: body, rootMargin: NEAR });
  const list = Array.isArray(t.collections) ? t.collections : [];
  if (list.length === 0) {
    body.replaceChildren(el('p', 'muted', 'Zakázka zatím nemá žádné fotky.'));
    return;
  }
  for (const c of list) for (const ph of c.photos || []) photos.set(ph.id, ph);
  const frag = document.createDocumentFragment();
  const closed = new Set(ws.options.closed);
  const width = body.clientWidth || 1000;
  let y = 0;
  for (const c of list) {
    const open = !closed.has(collectionKey(c));
    const sec = collectionEl(c, open, y < EAGER_PX, width);
    y += HEAD_PX + (open ? estimate(c, width) : 0);
    colls.push([c, sec]);
    frag.append(sec);
  }
  body.replaceChildren(frag);
  // Tiles are watched once they are in the document, where their place is known.
  for (const [, sec] of colls) if (sec.dataset.open === 'true') watchSection(sec);
  for (const ph of pending.keys()) builder.observe(ph);
}

// The height the photos of a collection will take, for its placeholder.
function estimate(c, width) {
  const q = searchKey(ws.q);
  let n = 0;
  for (const ph of c.photos || []) if (photoShown(ph, q, ws.options.missing)) n++;
  if (n === 0) return 30;
  if (ws.options.view !== 'tiles') return n * 41;
  const cols = Math.max(1, Math.floor((width + 8) / (132 + 8)));
  const tile = (width - (cols - 1) * 8) / cols;
  const rows = Math.ceil(n / cols);
  return 16 + rows * ((tile * 2) / 3 + 46) + (rows - 1) * 8;
}

function buildNear(entries) {
  for (const e of entries) {
    if (!e.isIntersecting || !pending.has(e.target)) continue;
    const [c, sec] = pending.get(e.target);
    pending.delete(e.target);
    builder.unobserve(e.target);
    e.target.replaceWith(photosEl(c));
    watchSection(sec);
  }
}

function collectionEl(c, open, eager, width) {
  const sec = el('section', 'coll');
  sec.dataset.key = collectionKey(c);
  const head = el('div', 'coll-head');
  head.append(el('span', 'fold', open ? '▾' : '▸'));
  head.append(el('b', 'coll-title', c.title || ''));
  head.append(el('span', 'muted small coll-sum', collectionSummary(c)));
  head.append(el('span', 'spacer'));
  if (!c.unassigned && page.settings && page.settings.logged_in) head.append(destButton(c));
  head.append(button(c.missing > 0 ? 'Stáhnout' : 'Zkontrolovat', 'small-btn coll-dl', () => startDownload({
    scope: 'collection', collection_id: c.id, unassigned: !!c.unassigned,
  }), 'Stáhnout originály této kolekce do cílové složky (shodné přeskočí)'));
  head.addEventListener('click', () => fold(c, sec));
  sec.append(head);
  sec.dataset.open = String(open);
  if (open && eager) {
    sec.append(photosEl(c));
  } else if (open) {
    const ph = el('div', 'coll-pending');
    ph.style.height = Math.round(estimate(c, width)) + 'px';
    pending.set(ph, [c, sec]);
    sec.append(ph);
  }
  return sec;
}

function destButton(c) {
  const t = ws.tree;
  const b = button('', 'small-btn coll-dest', () => setDest({
    project_id: t.project_id, collection_id: c.id, label: (t.title || '') + ' › ' + (c.title || ''),
  }), 'Nová nahrávání půjdou do této kolekce (video hned, fotky po zpracování ve Studiu)');
  b.dataset.id = c.id;
  markDest(b);
  return b;
}

function markDest(b) {
  const here = isCollectionDest(ws.dest, ws.tree && ws.tree.project_id, b.dataset.id);
  b.textContent = here ? 'Nahrává se sem' : 'Nahrávat sem';
  b.disabled = here;
}

// The collections' destination buttons after the destination changed.
export function drawDestButtons() {
  for (const b of $('ws-body').querySelectorAll('button.coll-dest')) markDest(b);
}

function fold(c, sec) {
  const key = collectionKey(c);
  const open = sec.dataset.open !== 'true';
  const closed = new Set(ws.options.closed);
  if (open) closed.delete(key);
  else closed.add(key);
  ws.options.closed = [...closed];
  saveOptions();
  sec.dataset.open = String(open);
  sec.querySelector('.fold').textContent = open ? '▾' : '▸';
  const old = sec.querySelector('.coll-photos, .coll-empty, .coll-pending');
  if (old) {
    for (const node of old.querySelectorAll('[data-pid]')) forget(node);
    pending.delete(old);
    builder.unobserve(old);
    old.remove();
  }
  if (open) {
    sec.append(photosEl(c));
    watchSection(sec);
  }
}

function forget(node) {
  const list = shown.get(node.dataset.pid);
  if (list) shown.set(node.dataset.pid, list.filter((x) => x !== node));
}

function watchSection(sec) {
  if (ws.options.view !== 'tiles') return;
  for (const tile of sec.querySelectorAll('.ptile[data-thumb]')) watchTile(tile);
}

function photosEl(c) {
  const q = searchKey(ws.q);
  const tiles = ws.options.view === 'tiles';
  const box = el('div', tiles ? 'coll-photos tiles' : 'coll-photos rows');
  for (const ph of c.photos || []) {
    if (!photoShown(ph, q, ws.options.missing)) continue;
    const node = tiles ? tileEl(ph) : rowEl(ph);
    const list = shown.get(ph.id);
    if (list) list.push(node);
    else shown.set(ph.id, [node]);
    box.append(node);
  }
  if (!box.firstChild) return el('p', 'muted small coll-empty', 'Nic neodpovídá filtru.');
  return box;
}

function tileEl(ph) {
  const tile = document.createElement('div');
  tile.className = ws.sel.has(ph.id) ? 'ptile sel' : 'ptile';
  tile.dataset.pid = ph.id;
  if (ph.thumb_id) tile.dataset.thumb = ph.thumb_id;
  tile.title = tileTitle(ph);
  const pic = document.createElement('div');
  pic.className = 'pic';
  if (!ph.thumb_id && ph.kind === 'video') pic.textContent = 'video';
  const name = document.createElement('div');
  name.className = 'tname';
  name.textContent = ph.name || '';
  tile.append(pic, el('span', 'tick', '✓'), name);
  const st = diskState(ph);
  if (!st.missing) tile.append(el('span', 'badge ' + st.tone, st.text));
  return tile;
}

function rowEl(ph) {
  const row = document.createElement('div');
  row.className = ws.sel.has(ph.id) ? 'prow sel' : 'prow';
  row.dataset.pid = ph.id;
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = ws.sel.has(ph.id);
  box.disabled = !ph.downloadable;
  const name = el('div', 'pname', ph.name || '');
  name.append(el('div', 'sub', roles(ph).join(' · ')));
  const st = diskState(ph);
  row.append(box, name, el('span', 'num', human(ph.size)), el('span', 'pstate' + (st.tone ? ' st-' + st.tone : ''), st.text));
  return row;
}

// ---- selection ----

function toggle(id) {
  const ph = photos.get(id);
  if (!ph) return;
  if (!ph.downloadable) {
    toast(notDownloadable(ph));
    markSelected(id);
    return;
  }
  if (ws.sel.has(id)) ws.sel.delete(id);
  else ws.sel.add(id);
  markSelected(id);
  drawDownloadButtons();
}

function markSelected(id) {
  const on = ws.sel.has(id);
  for (const node of shown.get(id) || []) {
    node.classList.toggle('sel', on);
    const box = node.querySelector('input[type="checkbox"]');
    if (box) box.checked = on;
  }
}

// Every drawn photo shows the selection (after a download cleared it).
export function drawSelection() {
  for (const id of shown.keys()) markSelected(id);
  drawDownloadButtons();
}

// ---- binding ----

export function bindTree() {
  // One listener for all tiles and rows: with thousands of photos, one per
  // element would cost more than drawing them.
  $('ws-body').addEventListener('click', (ev) => {
    const node = ev.target.closest('[data-pid]');
    if (node) toggle(node.dataset.pid);
  });
  for (const b of $('ws-tools').querySelectorAll('button[data-view]')) {
    b.addEventListener('click', () => {
      ws.options.view = b.dataset.view === 'tree' ? 'tree' : 'tiles';
      saveOptions();
      drawTree();
    });
  }
  $('ws-search').addEventListener('input', (ev) => {
    ws.q = ev.target.value;
    if (ws.tree) drawBody();
  });
  $('ws-missing').addEventListener('change', (ev) => {
    ws.options.missing = ev.target.checked;
    saveOptions();
    if (ws.tree) drawBody();
  });
  $('ws-dest-project').addEventListener('click', () => {
    if (ws.tree) setDest({ project_id: ws.tree.project_id, label: ws.tree.title || '' });
  });
}
