// The project tab's state, shared by its modules (tabs.js, tree.js,
// thumbs.js, downloads.js, grants.js, dest.js), and its options kept in
// local storage under "kamvio.ws".
import { readStoreJSON, writeStore } from './ui.js';

const WS_KEY = 'kamvio.ws';

function loadOptions() {
  const saved = readStoreJSON(WS_KEY);
  const o = { tab: 'upload', view: 'tiles', status: 'open', missing: false, closed: [] };
  if (saved && typeof saved === 'object' && !Array.isArray(saved)) {
    for (const k of Object.keys(o)) if (typeof saved[k] === typeof o[k]) o[k] = saved[k];
  }
  if (!Array.isArray(o.closed)) o.closed = [];
  return o;
}

export const ws = {
  view: null, // the last WorkspaceView, or none
  tree: null, // the last ProjectTree, or none
  sel: new Set(), // wsSel: selected photo IDs
  dlRunning: false, // a download is running
  lastDownload: null, // the last DownloadStatus drawn
  grantOpen: new Set(), // grants whose upload list is unfolded
  downloadDir: '', // the download folder, as the view or a choice gave it
  thumbnails: false, // the automatic thumbnail download is on
  dest: null, // the last DestView
  q: '', // the photo search text
  options: loadOptions(),
};

export function saveOptions() {
  writeStore(WS_KEY, ws.options);
}
