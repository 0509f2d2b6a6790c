// The two tabs, and the project tab's workspace: its message line, the
// choices bar (tenant, project, project filter, loading the content) and
// what follows an instance change. The project content is drawn by tree.js,
// downloads by downloads.js, partner projects by grants.js and the row
// "Nahrávat do:" by dest.js.
import { bridge } from './bridge.js';
import { bindDest } from './dest.js';
import { bindDownloads, drawDownloadFolder } from './downloads.js';
import { drawGrants } from './grants.js';
import { projectOptions, projectTitle, tenantOptions } from './project.js';
import { loadSettings } from './settings.js';
import { resetThumbs, thumbQueue } from './thumbs.js';
import { bindTree, drawTree, loadTree, showTree } from './tree.js';
import { $, call, canUpload, el, errorText, page } from './ui.js';
import { saveOptions, ws } from './wsstate.js';

export { ws };

// ---- tabs ----

export function setTab(tab) {
  const t = tab === 'ws' ? 'ws' : 'upload';
  ws.options.tab = t;
  saveOptions();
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
  bindDest();
  $('ws-tenant').addEventListener('change', (ev) => chooseTenant(ev.target));
  $('ws-project').addEventListener('change', (ev) => chooseProject(ev.target.value));
  $('ws-status').addEventListener('change', (ev) => {
    ws.options.status = ev.target.value;
    saveOptions();
    loadWorkspace();
  });
  $('ws-load').addEventListener('click', () => loadTree(true));
  bindTree();
  bindDownloads();
  drawChoices();
  setTab(ws.options.tab);
}

// ---- the message line: hidden while empty, red for errors ----

export function message(text, error = false) {
  const m = $('ws-message');
  m.textContent = text;
  m.hidden = !text;
  m.classList.toggle('st-err', error);
}

// ---- loading the tab ----

const signedIn = () => !!(page.settings && page.settings.logged_in);

// Each load has its number: an answer is drawn only when no later load was
// started meanwhile (another tenant, filter or instance), so a slow answer
// for an earlier choice never replaces a newer view.
let wsLoads = 0;

export async function loadWorkspace() {
  const mine = ++wsLoads;
  if (!canUpload()) {
    ws.view = null;
    ws.tree = null;
    drawAll();
    message('Nejdřív se připoj k instanci Kamvio, nebo přidej zakázku kódem pozvánky od makléře.');
    return;
  }
  message('Načítám tenanty a zakázky…');
  let v;
  try {
    v = await bridge.call('Workspace', ws.options.status);
  } catch (e) {
    if (mine === wsLoads) message(errorText(e), true);
    return;
  }
  if (mine !== wsLoads) return;
  ws.view = v;
  ws.downloadDir = v.download_dir || '';
  ws.thumbnails = !!v.thumbnails;
  drawChoices();
  drawGrants();
  const grants = Array.isArray(v.grants) ? v.grants : [];
  if (v.available && !signedIn()) {
    ws.tree = null;
    drawTree();
    message(grants.length > 0 ? '' : 'Zatím žádná zakázka od partnera.');
  } else if (!v.available) {
    ws.tree = null;
    drawTree();
    message(v.error || 'Server zakázky nenabízí.', true);
  } else if (!v.project) {
    ws.tree = null;
    drawTree();
    message('Vyber zakázku.');
  } else {
    message('');
    await loadTree(false);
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

function drawAll() {
  drawChoices();
  drawGrants();
  drawTree();
}

// After every instance or sign-in change: forget the view, the tree, the
// selection and the thumbnails, and load again when the tab is shown.
export function resetWorkspace() {
  ws.view = null;
  ws.tree = null;
  ws.sel = new Set();
  resetThumbs();
  drawAll();
  message('');
  if (ws.options.tab === 'ws') loadWorkspace();
}

// ---- the choices bar ----

function fill(select, options) {
  const frag = document.createDocumentFragment();
  for (const o of options) {
    const opt = el('option', null, o.text);
    opt.value = o.value;
    opt.selected = o.selected;
    frag.append(opt);
  }
  select.replaceChildren(frag);
}

export function drawChoices() {
  const v = ws.view;
  const available = !!(v && v.available);
  const shown = available && signedIn();
  for (const id of ['ws-tenant-box', 'ws-project-box', 'ws-status', 'ws-load']) $(id).hidden = !shown;
  const tenants = tenantOptions(v);
  fill($('ws-tenant'), tenants);
  $('ws-tenant').disabled = tenants.length < 2;
  fill($('ws-project'), projectOptions(v));
  $('ws-project').disabled = !available;
  $('ws-status').value = ws.options.status;
  $('ws-load').disabled = !available || !(v && v.project);
  drawDownloadFolder();
}

async function chooseTenant(select) {
  const id = select.value;
  const name = select.selectedOptions[0] ? select.selectedOptions[0].textContent : '';
  if ((await call('SelectTenant', id, name)) === undefined) {
    drawChoices();
    return;
  }
  ws.tree = null;
  ws.sel = new Set();
  await loadWorkspace();
  loadSettings();
}

async function chooseProject(id) {
  const title = projectTitle(ws.view, id);
  if ((await call('SelectProject', id, title)) === undefined) {
    drawChoices();
    return;
  }
  ws.view.project = id;
  ws.view.project_title = title;
  ws.tree = null;
  ws.sel = new Set();
  drawChoices();
  if (id) {
    await loadTree(false);
  } else {
    drawTree();
    message('Vyber zakázku.');
  }
  loadSettings();
}

// Tests and benchmarks reach the tab's state through this handle.
window.__kmsProject = { ws, showTree, thumbQueue };
