// The file detail panel, opened by a click on a file's name: the item's state
// and times, the metadata read on this computer, its timeline of events and
// its transfers from the local database. Reloaded every second while open and
// while the item is in the queue; the rows are built by detailfmt.js.
import { eventRows, metaRows, stateRows, TRANSFER_COLUMNS, transferRows } from './detailfmt.js';
import { $, call, el, fillList, openPanel, panelOpen } from './ui.js';

let detailId = null;
let gone = false; // the item has left the queue; nothing more to load
let drawn = ''; // the answer last drawn, so that an unchanged one keeps a selection in place
let loading = 0; // loads waiting for their answer
let latest = 0; // number of the latest load; an older answer is not drawn over a newer one

export function openDetail(id) {
  detailId = id;
  gone = false;
  drawn = '';
  openPanel('panel-detail');
  loadDetail(true);
}

// The one-second timer calls this; it does nothing while the panel is closed,
// nor while a load waits for its answer (a detail slower to answer than the
// timer would pile up requests); `fresh` (a newly opened item) loads anyway.
export async function loadDetail(fresh = false) {
  if (!detailId || gone || !panelOpen('panel-detail')) return;
  if (loading > 0 && fresh !== true) return;
  const id = detailId;
  const n = ++latest;
  loading++;
  let d;
  try {
    d = await call('ItemDetail', id);
  } finally {
    loading--;
  }
  if (d === undefined || id !== detailId || n !== latest) return;
  if (!d) {
    gone = true;
    drawn = '';
    $('detail-title').textContent = 'Soubor už ve frontě není';
    $('detail-body').replaceChildren();
    return;
  }
  const text = JSON.stringify(d);
  if (text === drawn) return;
  drawn = text;
  draw(d);
}

function table(id, head, rows) {
  const t = el('table', 'events');
  if (id) t.id = id;
  const tr = el('tr');
  for (const h of head) tr.append(el('th', null, h));
  t.createTHead().append(tr);
  const body = t.createTBody();
  for (const r of rows) {
    const row = el('tr', r.cls || null);
    if (r.title) row.title = r.title;
    for (const c of r.cells) row.append(el('td', null, c));
    body.append(row);
  }
  return t;
}

function draw(d) {
  const now = new Date();
  $('detail-title').textContent = d.name || '';
  const out = document.createDocumentFragment();
  const list = el('dl', 'kv');
  list.id = 'detail-list';
  fillList(list, stateRows(d, now));
  out.append(list);

  const meta = metaRows(d.meta);
  if (meta.length > 0) {
    out.append(el('h3', null, 'Metadata (přečtená v tomto počítači, posílají se s ohlášením)'));
    const ml = el('dl', 'kv');
    ml.id = 'detail-meta';
    fillList(ml, meta);
    out.append(ml);
  }

  out.append(el('h3', null, 'Časová osa'));
  out.append(table('detail-events', ['Čas', '', 'Událost', 'Nahráno', 'Poznámka'], eventRows(d.events, now)));

  const transfers = transferRows(d.transfers, now);
  if (transfers.length > 0) {
    out.append(el('h3', null, 'Přenosy (uloženo v databázi klienta)'));
    out.append(table('detail-transfers', TRANSFER_COLUMNS, transfers));
  }
  $('detail-body').replaceChildren(out);
}
