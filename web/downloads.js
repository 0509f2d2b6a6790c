// Downloads from the project tab: starting one, following its progress
// every 500 ms while it runs, cancelling it, and the download folder
// (choosing it, here and in the settings panel, and opening it).
import { bridge } from './bridge.js';
import { downloadPercent, downloadShown, downloadText } from './project.js';
import { drawChoices, setTab } from './tabs.js';
import { drawSelection, loadTree } from './tree.js';
import { $, call, errorText, toast } from './ui.js';
import { ws } from './wsstate.js';

const POLL_MS = 500;

let pollTimer = null;
let pollRun = 0; // the current following; an earlier one stops at its next answer

// ---- starting and following ----

export async function startDownload(req) {
  try {
    await bridge.call('DownloadStart', req);
  } catch (e) {
    toast(errorText(e));
    return;
  }
  if (req.scope === 'photos') {
    ws.sel = new Set();
    drawSelection();
  }
  pollDownload();
}

export function pollDownload() {
  clearTimeout(pollTimer);
  const run = ++pollRun;
  const step = async () => {
    let st;
    try {
      st = await bridge.call('DownloadStatus');
    } catch (_) {
      st = null;
    }
    if (run !== pollRun) return;
    if (st) drawDownload(st);
    if (st && !st.running) {
      // What is now on disk.
      if (ws.tree) loadTree(false);
      return;
    }
    pollTimer = setTimeout(step, POLL_MS);
  };
  step();
}

// At start-up: a download that runs is followed.
export async function followRunningDownload() {
  try {
    const st = await bridge.call('DownloadStatus');
    if (st && st.running) pollDownload();
  } catch (_) {
    // Nothing to follow.
  }
}

function drawDownload(st) {
  ws.lastDownload = st;
  ws.dlRunning = !!st.running;
  const box = $('ws-progress');
  box.hidden = !downloadShown(st);
  $('ws-progress-fill').style.width = downloadPercent(st).toFixed(1) + '%';
  const t = downloadText(st);
  const text = $('ws-progress-text');
  text.textContent = t.text;
  text.title = t.title;
  text.classList.toggle('st-err', t.error);
  $('ws-dl-cancel').hidden = !st.running;
  drawDownloadButtons();
}

// "Stáhnout vybrané" with the count, and both download buttons while a job runs.
export function drawDownloadButtons() {
  const n = ws.sel.size;
  const sel = $('ws-dl-selected');
  sel.textContent = n > 0 ? 'Stáhnout vybrané (' + n + ')' : 'Stáhnout vybrané';
  sel.disabled = n === 0 || ws.dlRunning;
  $('ws-sync').disabled = ws.dlRunning;
}

// ---- the download folder ----

// "Cíl:" with the project folder, else the download folder.
export function drawDownloadFolder() {
  const dir = (ws.tree && ws.tree.project_dir) || ws.downloadDir || '';
  $('ws-dir').textContent = dir;
  const set = $('set-dl-dir');
  if (set) set.textContent = ws.downloadDir || '—';
}

// A new download folder: shown, and a shown tree is reloaded, since its
// on-disk states change with the folder.
function folderChanged(dir) {
  ws.downloadDir = dir;
  drawChoices();
  if (ws.tree) loadTree(false);
}

// "Změnit…" here and in the settings panel. The browser bridge has no
// folder dialog: there the folder is typed into the tab's field.
export async function chooseDownloadDir() {
  if (bridge.kind === 'browser') {
    setTab('ws');
    const form = $('ws-dir-form');
    form.hidden = false;
    $('ws-dir-input').value = ws.downloadDir;
    $('ws-dir-input').focus();
    return;
  }
  const dir = await call('ChooseDownloadDir');
  if (dir) folderChanged(dir);
}

async function saveTypedDir(ev) {
  ev.preventDefault();
  const dir = $('ws-dir-input').value.trim();
  if (!dir) return;
  if ((await call('SetDownloadDir', dir)) === undefined) return;
  $('ws-dir-form').hidden = true;
  folderChanged(dir);
}

export function bindDownloads() {
  $('ws-sync').addEventListener('click', () => startDownload({ scope: 'project' }));
  $('ws-dl-selected').addEventListener('click', () => {
    if (ws.sel.size > 0) startDownload({ scope: 'photos', photo_ids: [...ws.sel] });
  });
  $('ws-dl-cancel').addEventListener('click', () => call('DownloadCancel'));
  $('ws-dir-change').addEventListener('click', chooseDownloadDir);
  $('ws-dir-form').addEventListener('submit', saveTypedDir);
  $('ws-dir-open').addEventListener('click', () => {
    const dir = (ws.tree && ws.tree.project_dir) || ws.downloadDir;
    if (dir) call('OpenFolder', dir);
  });
}
