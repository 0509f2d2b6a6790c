// Watched folders: their list in the settings panel (add, remove, the
// "start uploading by itself" switch) and their line in the status bar.
// The service watches; the page only shows its state, read every few seconds.
import { bridge } from './bridge.js';
import { $, call } from './ui.js';
import { watchLine } from './watchfmt.js';

const WATCH_EVERY_MS = 2000;

let last = null; // the last WatchView

function drawStatus(v) {
  const e = $('sb-watch');
  const text = watchLine(v);
  e.hidden = !text;
  e.textContent = text;
  e.title = v && v.last_error ? v.last_error : v && v.added ? 'přidáno ze složek: ' + v.added : '';
  e.classList.toggle('st-err', !!(v && v.last_error));
}

function drawList(v) {
  const list = $('watch-list');
  list.textContent = '';
  const folders = (v && v.folders) || [];
  $('watch-empty').hidden = folders.length > 0;
  for (const f of folders) {
    const li = document.createElement('li');
    li.className = 'row';
    const path = document.createElement('span');
    path.className = 'path';
    path.textContent = f.path;
    const info = document.createElement('span');
    info.className = 'muted small';
    const parts = ['→ ' + (f.dest_label || f.project_id)];
    if (f.auto_start) parts.push('nahrává sama');
    if (!f.present) parts.push('složka teď chybí');
    if (f.waiting > 0) parts.push('čeká ' + f.waiting);
    info.textContent = parts.join(' · ');
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = 'Nesledovat';
    remove.addEventListener('click', async () => {
      const r = await call('WatchRemove', f.path);
      if (r) draw(r);
    });
    li.append(path, info, remove);
    list.append(li);
  }
  const err = $('watch-error');
  err.hidden = !(v && v.last_error);
  err.textContent = (v && v.last_error) || '';
}

function draw(v) {
  last = v;
  drawStatus(v);
  drawList(v);
}

export async function loadWatch() {
  let v;
  try {
    v = await bridge.call('Watch');
  } catch (_) {
    return; // the last state stays
  }
  if (v) draw(v);
}

export function bindWatch() {
  $('watch-pick').addEventListener('click', async () => {
    const r = await call('WatchAdd', $('watch-auto').checked);
    if (r) draw(r);
  });
  $('watch-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const path = $('watch-path').value.trim();
    if (!path) return;
    const r = await call('WatchAddPath', path, $('watch-auto').checked);
    if (!r) return;
    $('watch-path').value = '';
    draw(r);
  });
  loadWatch();
  setInterval(loadWatch, WATCH_EVERY_MS);
}

// For tests: the last state drawn.
export function watchState() {
  return last;
}
