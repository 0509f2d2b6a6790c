// The "Deník HTTP" panel: the program's HTTP journal, newest first, with the
// error filter, each entry's detail (scrubbed headers and bodies, as the
// program recorded them), copying an entry as text or JSON, the export of
// all listed entries and clearing. Polled every 1500 ms while open. The
// texts and the export are made by journalfmt.js; everything from the
// journal goes into the page as text.
import { bridge } from './bridge.js';
import {
  answerText, durationText, entryClass, entryText, exportAll, exportContext, exportOne, headerText, reqBodyText,
  respBodyText, shownEntries, signature, statusText, timeText,
} from './journalfmt.js';
import { $, button, call, el, page, panelOpen, toast, togglePanel } from './ui.js';

const PANEL = 'panel-journal';
const POLL_MS = 1500;
const FILE = 'http-journal.jsonl';
const CLASS_STYLE = { error: 'st-err', warning: 'st-warn', success: 'st-ok' };

const J = {
  timer: null, // journalTimer
  open: new Set(), // journalOpen: IDs of unfolded entries
  json: new Set(), // journalJSON: IDs whose JSON export is shown
  list: [], // journalList: the last list received
  shown: [], // journalShown: listed after the filter, oldest first
  last: '', // journalLast: signature of the last drawn list
  server: null, // journalServer: ServerInfo, or none when unknown
  seq: 0, // number of the latest load; older answers are dropped
  loading: 0, // loads waiting for their answer
};

const errorsOnly = () => $('journal-errors').checked;
const byId = (id) => J.list.find((e) => String(e.id) === String(id));
const context = () => exportContext(page.settings, J.server, navigator.platform);

function stopTimer() {
  clearInterval(J.timer);
  J.timer = null;
}

// The header button: opens or closes the panel; while open the list is
// loaded again every 1500 ms until the panel is found closed.
export function toggleJournal() {
  stopTimer();
  if (!togglePanel(PANEL)) return;
  const dir = page.settings && page.settings.dir;
  $('journal-file').textContent = dir ? dir + '/' + FILE : FILE;
  loadJournal(true);
  J.server = null;
  bridge.call('ServerInfo').then((info) => { J.server = info || null; }, () => { J.server = null; });
  // A tick while a load waits for its answer asks nothing: a journal slower
  // to answer than the timer would otherwise have each answer dropped for
  // the next one, and never be drawn, while the requests pile up.
  J.timer = setInterval(() => {
    if (!panelOpen(PANEL)) stopTimer();
    else if (J.loading === 0) loadJournal();
  }, POLL_MS);
}

// The status bar's HTTP error item: the panel with only the errors.
export function openJournalErrors() {
  $('journal-errors').checked = true;
  if (panelOpen(PANEL)) loadJournal(true);
  else toggleJournal();
}

// Loads the list and redraws it when its signature changed; `fresh` redraws
// in any case. A failure is a toast and keeps the drawn list.
export async function loadJournal(fresh = false) {
  if (fresh) J.last = '';
  const seq = ++J.seq;
  J.loading++;
  let list;
  try {
    list = await call('Journal', 0);
  } finally {
    J.loading--;
  }
  if (list === undefined || seq !== J.seq) return;
  showJournal(Array.isArray(list) ? list : []);
}

// Draws `list` unless it has the signature of the drawn one.
export function showJournal(list) {
  const sig = signature(list);
  if (sig === J.last) return;
  J.last = sig;
  J.list = list;
  draw();
}

// The list is drawn in parts of 100 rows, newest first. The first parts are
// drawn at once; the others stand in as empty boxes of their height and get
// their rows when they come near the panel's scrolled view, so that opening
// the panel costs the same with 500 entries as with 50. Each row is a clone
// of one template. With 2,000 entries this took the drawing from about
// 800 ms (a table of all rows) to about 10 ms.
const PART = 100;
const EAGER_PARTS = 1;
const ROW_PX = 20; // a row's fixed height in style.css

const ROW = (() => {
  const r = el('div', 'jrow');
  r.setAttribute('role', 'row');
  for (const cls of ['', '', 'jurl', '', '', '']) {
    const c = el('span', cls || null);
    c.setAttribute('role', 'cell');
    r.append(c);
  }
  return r;
})();

const waiting = new WeakMap(); // part element -> its entries, until drawn
let partWatch = null;

function fillPart(box, entries) {
  box.style.height = '';
  const rows = document.createDocumentFragment();
  for (const e of entries) {
    rows.append(entryRow(e));
    if (J.open.has(String(e.id))) rows.append(detailRow(e));
  }
  box.append(rows);
}

function watchParts() {
  if (!partWatch) {
    partWatch = new IntersectionObserver((seen) => {
      for (const s of seen) {
        if (!s.isIntersecting || !waiting.has(s.target)) continue;
        partWatch.unobserve(s.target);
        fillPart(s.target, waiting.get(s.target));
        waiting.delete(s.target);
      }
    }, { root: $(PANEL), rootMargin: '800px 0px' });
  }
  return partWatch;
}

function draw() {
  J.shown = shownEntries(J.list, errorsOnly());
  const watch = watchParts();
  watch.disconnect();
  const newest = J.shown.slice().reverse();
  const body = document.createDocumentFragment();
  for (let p = 0; p * PART < newest.length; p++) {
    const entries = newest.slice(p * PART, (p + 1) * PART);
    const box = el('div', 'jpart');
    box.dataset.count = String(entries.length);
    if (p < EAGER_PARTS || entries.some((e) => J.open.has(String(e.id)))) {
      fillPart(box, entries);
    } else {
      box.style.height = entries.length * ROW_PX + 'px';
      waiting.set(box, entries);
      watch.observe(box);
    }
    body.append(box);
  }
  if (J.shown.length === 0) body.append(el('div', 'jempty muted', 'Zatím žádný požadavek.'));
  $('journal-rows').replaceChildren(body);
}

function entryRow(e) {
  const row = ROW.cloneNode(true);
  row.dataset.id = String(e.id);
  const [time, method, url, status, took, answer] = row.children;
  time.textContent = timeText(e.time);
  method.textContent = e.method;
  url.textContent = e.url;
  url.title = e.url;
  status.textContent = statusText(e);
  const cls = CLASS_STYLE[entryClass(e)];
  if (cls) status.className = cls;
  took.textContent = durationText(e);
  answer.textContent = answerText(e);
  if (e.error) answer.className = 'st-err';
  return row;
}

function block(title, text) {
  const d = el('div', 'jblock');
  d.append(el('h4', null, title), el('pre', null, text));
  return d;
}

function detailRow(e) {
  const id = String(e.id);
  const box = el('div', 'jdetail');
  box.dataset.id = id;
  const showJSON = J.json.has(id);
  const bar = el('div', 'jbar');
  bar.append(
    button(showJSON ? 'Skrýt JSON' : 'Zobrazit JSON', null, () => {
      if (J.json.has(id)) J.json.delete(id);
      else J.json.add(id);
      box.replaceWith(detailRow(byId(id) || e));
    }),
    button('Kopírovat JSON', null, () => copy(exportOne(context(), e), 'JSON záznamu')),
    button('Kopírovat jako text', null, () => copy(entryText(e), 'Záznam')),
  );
  box.append(bar);
  if (showJSON) box.append(el('pre', 'jjson', exportOne(context(), e)));
  const cols = el('div', 'jcols');
  const req = el('div');
  req.append(block('Požadavek — hlavičky', headerText(e.req_header)), block('Požadavek — tělo', reqBodyText(e)));
  const resp = el('div');
  resp.append(block('Odpověď — hlavičky', headerText(e.resp_header)), block('Odpověď — tělo', respBodyText(e)));
  cols.append(req, resp);
  box.append(cols);
  if (e.error) box.append(block('Chyba', e.error));
  return box;
}

// A click on an entry's row unfolds or folds its detail in place; clicks
// inside a detail leave it as it is.
function rowClicked(ev) {
  const row = ev.target.closest('.jrow');
  if (!row) return;
  const id = row.dataset.id;
  const next = row.nextElementSibling;
  if (J.open.has(id)) {
    J.open.delete(id);
    if (next && next.classList.contains('jdetail')) next.remove();
    return;
  }
  const e = byId(id);
  if (!e) return;
  J.open.add(id);
  row.after(detailRow(e));
}

const clipboardPresent = () => bridge.kind === 'window' ||
  !!(navigator.clipboard && typeof navigator.clipboard.writeText === 'function');

async function copy(text, what) {
  if (!clipboardPresent()) {
    toast('Schránka není k dispozici.');
    return;
  }
  if (!(await bridge.clipboard(text))) {
    toast('Schránka odmítla zápis.');
    return;
  }
  toast(what + ' je ve schránce.', 'ok');
}

function copyAll() {
  if (J.shown.length === 0) {
    toast('Deník je prázdný.');
    return;
  }
  copy(exportAll(context(), J.shown, errorsOnly()), 'JSON ' + J.shown.length + ' záznamů');
}

async function clearJournal() {
  await call('ClearJournal');
  J.open.clear();
  J.json.clear();
  await loadJournal(true);
}

export function bindJournal() {
  $('btn-journal').addEventListener('click', toggleJournal);
  $('journal-rows').addEventListener('click', rowClicked);
  $('journal-errors').addEventListener('change', () => loadJournal(true));
  $('journal-copy-all').addEventListener('click', copyAll);
  $('journal-clear').addEventListener('click', clearJournal);
}
