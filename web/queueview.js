// The upload tab: the totals and run controls, the list bar and the queue
// table, drawn from the "queue" event and from View after the page's own
// actions.
import { bridge } from './bridge.js';
import { arrival, clock, dur, duration, filesWord, human, pctText, speedText } from './format.js';
import {
  BUCKETS, KIND, Queue, bucketCounts, finished, groupRows, groupSummary, mergeOptions,
  sinceLabel, statusLabel, visibleRows,
} from './queue.js';
import { $, button, call, canUpload, el, page, readStoreJSON, toast, writeStore } from './ui.js';

export const ROW_STEP = 300;
const REDRAW_GAP_MS = 500;
const ARM_MS = 4000;
const LIST_KEY = 'kamvio.list';

// ---- the queue's state ----

export const state = {
  queue: new Queue(),
  rowLimit: ROW_STEP,
  liveSince: [],
  armedRemove: null, // { key, until }
  options: mergeOptions(readStoreJSON(LIST_KEY)),
};

// Other parts of the page hook in here: the file detail opens on a click on
// a file's name; the status bar redraws with every queue render.
export const hooks = { openDetail: null, totalsChanged: null };

function optionsChanged() {
  writeStore(LIST_KEY, state.options);
  state.rowLimit = ROW_STEP;
  redrawNow();
}

// ---- the "queue" event and rendering ----

export function onQueue(delta) {
  if (!delta || typeof delta !== 'object') return;
  state.queue.apply(delta);
  render(delta.totals || {}, delta.last_error || '');
}

// Reloads the queue after an action of the page. View carries no map of
// estimates: the ones last received stay until the next change record
// brings new ones (an item's own estimate, when View has one, wins).
export async function refresh() {
  const v = await call('View');
  if (!v) return;
  const eta = state.queue.estimates();
  for (const it of Array.isArray(v.items) ? v.items : []) if (it.eta_s > 0) eta[it.id] = it.eta_s;
  onQueue({ ...v, full: true, eta });
}

// Redraws the run button after a change of the sign-in (settings loaded).
export const renderControls = () => render(page.lastTotals || {}, '');

// A click handler that calls a bound method and then reloads the queue.
const callAndRefresh = (method, ...args) => async () => {
  await call(method, ...args);
  refresh();
};

function render(totals, lastError) {
  page.running = !!totals.running;
  const items = state.queue.items;

  const run = $('btn-run');
  run.textContent = page.running ? 'Pozastavit' : 'Spustit';
  run.disabled = !page.running && (!canUpload() || items.length === 0);
  $('btn-retry-failed').disabled = !(totals.failed > 0);
  $('btn-clear-done').disabled = !(totals.done > 0) && !(totals.skipped > 0);

  const bytes = totals.bytes || 0;
  const doneBytes = totals.bytes_done || 0;
  $('total-fill').style.width = (bytes > 0 ? ((doneBytes / bytes) * 100).toFixed(1) : '0') + '%';
  $('bytes-line').textContent = human(doneBytes) + ' z ' + human(bytes);

  let speedLine = '';
  const speed = totals.speed || 0;
  if (page.running && speed > 0) {
    const remaining = totals.eta_s > 0 ? totals.eta_s : (bytes - doneBytes) / speed;
    const d = duration(remaining);
    speedLine = d ? speedText(speed) + ' · zbývá ' + d + ' · vše hotovo kolem ' + arrival(remaining) : speedText(speed);
  }
  $('speed-line').textContent = speedLine;

  const parts = [
    'hotovo ' + ((totals.done || 0) + (totals.skipped || 0)),
    'běží ' + (totals.active || 0),
    'čeká na sync ' + (totals.waiting || 0),
    'počítá SHA ' + (totals.hashing || 0),
    'čeká ' + (totals.pending || 0),
  ];
  if (totals.failed > 0) parts.push('chyby ' + totals.failed);
  $('count-line').textContent = parts.join(' · ');

  if (lastError) toast(lastError);

  const empty = items.length === 0;
  $('empty').hidden = !empty;
  $('table').hidden = empty;
  $('listbar').hidden = empty;

  page.lastTotals = totals;
  scheduleRedraw();
  if (hooks.totalsChanged) hooks.totalsChanged(totals);
}

// ---- the throttled table ----

let redrawTimer = null;
let lastRedraw = -Infinity; // the first table is drawn at once

function scheduleRedraw() {
  if (redrawTimer !== null) return;
  const wait = Math.max(0, REDRAW_GAP_MS - (performance.now() - lastRedraw));
  redrawTimer = setTimeout(redrawNow, wait);
}

// Draws the table at once (a scheduled redraw is taken over).
export function redrawNow() {
  if (redrawTimer !== null) {
    clearTimeout(redrawTimer);
    redrawTimer = null;
  }
  lastRedraw = performance.now();
  drawTable();
}

function updateListBar(counts) {
  const o = state.options;
  for (const b of $('filters').querySelectorAll('button[data-status]')) {
    const s = b.dataset.status;
    if (!b.dataset.label) b.dataset.label = b.textContent;
    b.textContent = b.dataset.label + ' ' + (counts[s] || 0);
    b.classList.toggle('on', s === o.status);
  }
  const search = $('search');
  if (document.activeElement !== search) search.value = o.q;
  $('kind').value = o.kind;
  $('sort').value = o.sort;
  const dir = $('dir');
  dir.textContent = o.desc ? '↓' : '↑';
  dir.title = o.desc ? 'Sestupně (klepni pro vzestupně)' : 'Vzestupně (klepni pro sestupně)';
  $('group').checked = !!o.group;
}

function drawTable() {
  const items = state.queue.items;
  const o = state.options;
  state.liveSince = [];
  updateListBar(bucketCounts(items));

  const rows = visibleRows(items, state.queue.folders(), o);
  $('count-text').textContent = rows.length === items.length
    ? items.length + ' souborů'
    : 'zobrazeno ' + rows.length + ' z ' + items.length;

  const body = document.createDocumentFragment();
  if (items.length > 0 && rows.length === 0) {
    const tr = el('tr', 'note-row');
    const td = el('td', null, 'Filtru neodpovídá žádný soubor.');
    td.colSpan = 5;
    tr.append(td);
    body.append(tr);
  }
  const now = new Date();
  let drawn = 0;
  const limit = state.rowLimit;
  if (!o.group) {
    for (const i of rows) {
      if (drawn >= limit) break;
      body.append(fileRow(items[i], now));
      drawn++;
    }
    if (rows.length > drawn) body.append(moreRow(drawn, rows.length));
  } else {
    let full = false;
    const closed = new Set(o.closed);
    for (const g of groupRows(rows, state.queue.folders(), o)) {
      const isClosed = closed.has(g.key);
      body.append(groupRow(g, g.rows.map((i) => items[i]), isClosed, now));
      if (isClosed || full) continue;
      for (const i of g.rows) {
        if (drawn >= limit) {
          full = true;
          body.append(moreRow(drawn, rows.length));
          break;
        }
        body.append(fileRow(items[i], now));
        drawn++;
      }
    }
  }
  $('rows').replaceChildren(body);
}

function moreRow(drawn, matching) {
  const tr = el('tr', 'more-row');
  const td = el('td');
  td.colSpan = 5;
  td.append(el('span', null, 'Zobrazeno ' + drawn + ' z ' + matching + ' souborů. '));
  td.append(button('Zobrazit dalších ' + ROW_STEP, null, () => {
    state.rowLimit += ROW_STEP;
    redrawNow();
  }));
  td.append(button('Zobrazit vše', null, () => {
    state.rowLimit = Infinity;
    redrawNow();
  }, 'U tisíců souborů může okno při běhu fronty reagovat pomaleji'));
  tr.append(td);
  return tr;
}

function statusClass(it) {
  if (finished(it)) return 'st-ok';
  if (it.status === 'failed') return 'st-err';
  if (it.held || it.status === 'paused') return 'st-warn';
  return '';
}

function sinceText(it, now) {
  if (!it.since) return '';
  if (finished(it)) {
    let t = (it.status === 'done' ? 'nahráno' : 'přeskočeno') + ' ' + clock(it.since, now);
    if (it.hash_ms > 0) t += ' · SHA ' + dur(it.hash_ms);
    if (it.upload_ms > 0) t += ' · nahrávání ' + dur(it.upload_ms);
    if (it.stops > 0) t += ' · přerušeno ' + it.stops + '×';
    return t;
  }
  if (it.status === 'failed') return 'chyba ' + clock(it.since, now);
  return sinceLabel(it) + ' od ' + clock(it.since, now) + ' · ' + dur(now.getTime() - Date.parse(it.since));
}

function progressText(it) {
  if (it.status === 'failed' || it.status === 'queued') return '';
  let t = pctText(finished(it) ? 100 : it.percent || 0);
  if (it.status === 'hashing') t = 'SHA-256 ' + t;
  if (page.running && it.eta_s > 0 && !finished(it))
    t += ' · ' + (duration(it.eta_s) || '< 1 s') + ' · kolem ' + arrival(it.eta_s);
  return t;
}

function fileRow(it, now) {
  const tr = el('tr', 'file-row');
  tr.dataset.id = it.id;
  const tip = [it.path];
  if (it.hash_ms > 0) tip.push('SHA-256: ' + dur(it.hash_ms));
  if (it.upload_ms > 0) tip.push('nahrávání: ' + dur(it.upload_ms) + (it.stops > 0 ? ', přerušeno ' + it.stops + '×' : ''));
  tip.push('Klepni na název pro detail s celou časovou osou.');
  tr.title = tip.join('\n');

  const name = el('td', 'name');
  const link = el('span', 'file-name', it.name);
  link.title = 'Detail souboru: ' + it.path;
  link.addEventListener('click', () => { if (hooks.openDetail) hooks.openDetail(it.id, it.name); });
  name.append(link);
  const kind = KIND[it.kind] || it.kind || '';
  let note;
  let noteClass = 'sub';
  if (it.error) {
    note = it.error;
    noteClass += ' st-err';
  } else if (it.note) {
    note = it.note;
  } else if (it.target) {
    note = kind + ' → ' + (it.target === 'stream' ? 'Stream' : 'Kamvio');
  } else {
    note = kind;
  }
  if (it.dest && !it.error) note += ' · do ' + it.dest;
  name.append(el('div', noteClass, note));
  tr.append(name);

  tr.append(el('td', 'num', human(it.size)));
  tr.append(el('td', 'status ' + statusClass(it), statusLabel(it)));

  const prog = el('td', 'progress');
  const bar = el('div', 'bar');
  const fill = el('div', 'fill');
  fill.style.width = Math.min(100, finished(it) ? 100 : Math.max(0, it.percent || 0)) + '%';
  bar.append(fill);
  prog.append(bar);
  prog.append(el('div', 'ptext small', progressText(it)));
  const since = el('div', 'since small muted', sinceText(it, now));
  prog.append(since);
  if (it.since && !finished(it) && it.status !== 'failed') state.liveSince.push({ el: since, item: it });
  tr.append(prog);

  const act = el('td', 'row-actions');
  if (it.status === 'failed') {
    act.append(button('Znovu', null, callAndRefresh('Retry', it.id)));
  } else {
    if (it.held) {
      act.append(button('Pokračovat', null, callAndRefresh('ResumeItems', [it.id])));
    }
    act.append(button('Odebrat', null, callAndRefresh('Remove', it.id)));
  }
  tr.append(act);
  return tr;
}

function groupRow(g, items, isClosed, now) {
  const s = groupSummary(items);
  const tr = el('tr', 'group-row' + (isClosed ? ' closed' : ''));
  tr.dataset.key = g.key;
  tr.title = '/' + g.key;
  tr.addEventListener('click', () => {
    const closed = new Set(state.options.closed);
    if (closed.has(g.key)) closed.delete(g.key);
    else closed.add(g.key);
    state.options.closed = [...closed];
    optionsChanged();
  });
  const td = el('td');
  td.colSpan = 5;
  const head = el('div', 'group-head');
  head.append(el('span', 'caret', isClosed ? '▸' : '▾'));
  head.append(el('span', 'group-label', g.label));
  let sum = s.count + ' ' + filesWord(s.count) + ' · ' + human(s.size) + ' · hotovo ' + s.doneCount + '/' + s.count +
    ' (' + pctText(s.percent) + ')';
  if (s.hashed < s.count) sum += ' · SHA ' + s.hashed + '/' + s.count;
  if (page.running && s.maxEta > 0 && !s.allSettled) sum += ' · kolem ' + arrival(s.maxEta, now);
  if (s.held > 0) sum += ' · pozastaveno ' + s.held;
  head.append(el('span', 'group-sum muted small', sum));

  const acts = el('span', 'group-actions');
  if (s.failed > 0) {
    acts.append(el('span', 'st-err small', 'chyby ' + s.failed));
    acts.append(button('Znovu chyby ve složce', null, async () => {
      await Promise.all(s.failedIds.map((id) => call('Retry', id)));
      refresh();
    }));
  }
  if (s.holdIds.length > 0) {
    acts.append(button('Pozastavit', null, callAndRefresh('HoldItems', s.holdIds),
      'Pozastavit ' + s.holdIds.length + ' souborů této složky; rozpracované se zastaví a později navážou'));
  }
  if (s.resumeIds.length > 0) {
    acts.append(button('Pokračovat', null, callAndRefresh('ResumeItems', s.resumeIds),
      'Pokračovat v ' + s.resumeIds.length + ' pozastavených souborech této složky'));
  }
  const armed = state.armedRemove && state.armedRemove.key === g.key && Date.now() < state.armedRemove.until;
  const ids = items.map((it) => it.id);
  acts.append(button(armed ? 'Opravdu odebrat ' + ids.length + '?' : 'Odebrat', armed ? 'danger armed' : null,
    async () => {
      const a = state.armedRemove;
      if (a && a.key === g.key && Date.now() < a.until) {
        state.armedRemove = null;
        await call('RemoveItems', ids);
        refresh();
        return;
      }
      state.armedRemove = { key: g.key, until: Date.now() + ARM_MS };
      redrawNow();
      setTimeout(redrawNow, ARM_MS + 100);
    }, 'Odebrat soubory složky z fronty; na disku ani na serveru se nic nesmaže'));
  head.append(acts);
  td.append(head);
  tr.append(td);
  return tr;
}

export function tickSince() {
  const now = new Date();
  for (const { el: e, item } of state.liveSince) e.textContent = sinceText(item, now);
}

// ---- controls ----

export function bindQueueControls() {
  $('btn-add-files').addEventListener('click', callAndRefresh('PickFiles'));
  $('btn-add-folder').addEventListener('click', callAndRefresh('PickFolder'));
  $('btn-run').addEventListener('click', async () => {
    await call(page.running ? 'Pause' : 'Start');
    refresh();
  });
  $('btn-retry-failed').addEventListener('click', callAndRefresh('Retry', ''));
  $('btn-clear-done').addEventListener('click', callAndRefresh('ClearFinished'));

  // Without native dialogs (in a browser) paths are typed in.
  if (bridge.kind === 'browser') {
    const form = $('paths-form');
    form.hidden = false;
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const input = $('paths-input');
      const paths = input.value.split(/[;\n]/).map((s) => s.trim()).filter((s) => s !== '');
      if (paths.length === 0) return;
      const r = await call('AddPaths', paths);
      if (r !== undefined) input.value = '';
      refresh();
    });
  }

  const o = state.options;
  $('search').addEventListener('input', (ev) => {
    o.q = ev.target.value;
    optionsChanged();
  });
  for (const b of $('filters').querySelectorAll('button[data-status]')) {
    b.addEventListener('click', () => {
      if (!BUCKETS.includes(b.dataset.status)) return;
      o.status = b.dataset.status;
      optionsChanged();
    });
  }
  $('kind').addEventListener('change', (ev) => {
    o.kind = ev.target.value;
    optionsChanged();
  });
  $('sort').addEventListener('change', (ev) => {
    o.sort = ev.target.value;
    optionsChanged();
  });
  $('dir').addEventListener('click', () => {
    o.desc = !o.desc;
    optionsChanged();
  });
  $('group').addEventListener('change', (ev) => {
    o.group = ev.target.checked;
    optionsChanged();
  });
}

