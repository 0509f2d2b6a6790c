// The queue as the page keeps it: applying change records, status buckets,
// folder labels, filtering, sorting and grouping. No DOM here.

export const STATUS = {
  queued: { label: 'Čeká', bucket: 'open', rank: 5 },
  hashing: { label: 'Počítám SHA-256', bucket: 'hashing', rank: 1 },
  ready: { label: 'Čeká na sync', bucket: 'sync', rank: 4 },
  uploading: { label: 'Nahrávám', bucket: 'active', rank: 0 },
  completing: { label: 'Dokončuji', bucket: 'active', rank: 0 },
  paused: { label: 'Pozastaveno', bucket: 'open', rank: 3 },
  done: { label: 'Hotovo', bucket: 'done', rank: 7 },
  skipped: { label: 'Už na serveru', bucket: 'done', rank: 6 },
  failed: { label: 'Chyba', bucket: 'failed', rank: 2 },
};

export const KIND = { video: 'video', photo: 'foto' };

export const SINCE = {
  added: 've frontě',
  hash_start: 'SHA',
  hash_done: 'čeká na sync',
  checked: 'čeká na nahrání',
  upload_start: 'nahrává',
  upload_stop: 'přerušeno',
  expired: 'nový upload',
  completing: 'server ověřuje',
  held: 'pozastaveno',
  released: 'čeká',
  retry: 'čeká',
  hash_stopped: 'čeká',
  changed: 'čeká',
  interrupted: 'čeká',
  announced: 'ohlášeno',
};

export const BUCKETS = ['all', 'open', 'hashing', 'sync', 'active', 'done', 'failed'];

export const collator = new Intl.Collator('cs', { numeric: true });

export const finished = (it) => it.status === 'done' || it.status === 'skipped';

export function statusLabel(it) {
  if (it.held && !finished(it)) return 'Pozastaveno';
  const s = STATUS[it.status];
  return s ? s.label : String(it.status);
}

export function bucketOf(it) {
  if (it.status === 'paused') return it.hashed ? 'sync' : 'open';
  const s = STATUS[it.status];
  return s ? s.bucket : '';
}

export function rankOf(it) {
  const s = STATUS[it.status];
  return s ? s.rank : 9;
}

export function sinceLabel(it) {
  const key = it.held ? 'held' : it.since_kind;
  return key in SINCE ? SINCE[key] : String(key ?? '');
}

// The queue as last received, with an index from id to position.
export class Queue {
  constructor() {
    this.items = [];
    this.index = new Map();
    this.folderList = null; // folder key and label per position, made on first use after a full record
  }

  // { key, label } for each item, by position. Partial records never change
  // paths, so the list is kept until the next full record.
  folders() {
    if (!this.folderList) {
      const info = folderInfo(this.items);
      this.folderList = this.items.map(info);
    }
    return this.folderList;
  }

  // The estimates last received: item id -> seconds, for items that have one.
  estimates() {
    const eta = {};
    for (const it of this.items) if (it.eta_s > 0) eta[it.id] = it.eta_s;
    return eta;
  }

  // Applies one change record; returns whether the whole list was replaced.
  apply(delta) {
    const full = delta.full === undefined || delta.full === null || delta.full === true;
    const items = Array.isArray(delta.items) ? delta.items : [];
    if (full) {
      this.items = items.slice();
      this.folderList = null;
      this.index = new Map();
      for (let i = 0; i < this.items.length; i++) this.index.set(this.items[i].id, i);
    } else {
      for (const it of items) {
        const i = this.index.get(it.id);
        if (i !== undefined) this.items[i] = it;
      }
    }
    const eta = delta.eta || {};
    for (const it of this.items) it.eta_s = eta[it.id] || 0;
    return full;
  }
}

// ---- folders ----

const folderCache = new Map();

// The folder of a path: its parts (path split at "/" and "\", empty parts
// dropped, the file name left out) and its key (the parts joined by "/").
// Cached by the folder's text, which many files share.
function folderOf(path) {
  const p = String(path || '');
  const cut = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  const dir = cut < 0 ? '' : p.slice(0, cut);
  let f = folderCache.get(dir);
  if (f === undefined) {
    const parts = dir.split(/[\\/]/).filter((s) => s !== '');
    f = { parts, key: parts.join('/') };
    if (folderCache.size > 100000) folderCache.clear();
    folderCache.set(dir, f);
  }
  return f;
}

// Folder labels and keys of the items: labels start at the parent of the
// folder that all items share ("DCIM/100MSDCF" and "DCIM/101MSDCF" under a
// common ".../DCIM"); a single folder shows its own name; an empty label is "/".
// Returns a function from item to { key, label }.
export function folderInfo(items) {
  let common = null;
  let lastKey = null;
  for (const it of items) {
    const f = folderOf(it.path);
    if (f.key === lastKey) continue; // neighbours usually share their folder
    lastKey = f.key;
    if (common === null) {
      common = f.parts.slice();
      continue;
    }
    let n = 0;
    while (n < common.length && n < f.parts.length && common[n] === f.parts[n]) n++;
    if (n < common.length) common.length = n;
    if (n === 0) break;
  }
  const drop = common && common.length > 0 ? common.length - 1 : 0;
  const byKey = new Map();
  return (it) => {
    const f = folderOf(it.path);
    let r = byKey.get(f.key);
    if (!r) {
      const label = f.parts.slice(drop).join('/');
      r = { key: f.key, label: label === '' ? '/' : label };
      byKey.set(f.key, r);
    }
    return r;
  };
}

// ---- the list options ----

export const DEFAULT_OPTIONS = {
  q: '',
  status: 'all',
  kind: 'all',
  sort: 'added',
  desc: false,
  group: false,
  closed: [],
};

export function mergeOptions(saved) {
  const o = { ...DEFAULT_OPTIONS, closed: [] };
  if (saved && typeof saved === 'object' && !Array.isArray(saved)) {
    for (const k of Object.keys(DEFAULT_OPTIONS)) {
      if (!(k in saved)) continue;
      const v = saved[k];
      if (k === 'closed') {
        if (Array.isArray(v)) o.closed = v.filter((x) => typeof x === 'string');
      } else if (typeof v === typeof DEFAULT_OPTIONS[k]) {
        o[k] = v;
      }
    }
  }
  return o;
}

// ---- filtering, sorting, grouping ----

function mtimeOf(it) {
  const t = Date.parse(it.mod_time || '');
  return Number.isFinite(t) ? t : 0;
}

// The positions of the items shown with the options, in display order.
// `folders` gives each position's folder key and label (Queue.folders()).
export function visibleRows(items, folders, opt) {
  const q = String(opt.q || '').trim().toLocaleLowerCase('cs');
  const rows = [];
  const allStatus = opt.status === 'all', allKinds = opt.kind === 'all';
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    if (!allStatus && bucketOf(it) !== opt.status) continue;
    if (!allKinds && it.kind !== opt.kind) continue;
    if (q && !String(it.name || '').toLocaleLowerCase('cs').includes(q) &&
        !folders[i].label.toLocaleLowerCase('cs').includes(q))
      continue;
    rows.push(i);
  }
  const name = (i) => items[i].name || '';
  let cmp = null;
  switch (opt.sort) {
    case 'name':
      cmp = (a, b) => collator.compare(name(a), name(b));
      break;
    case 'size':
      cmp = (a, b) => (items[a].size || 0) - (items[b].size || 0);
      break;
    case 'status':
      cmp = (a, b) => rankOf(items[a]) - rankOf(items[b]);
      break;
    case 'mtime': {
      const t = new Map();
      for (const i of rows) t.set(i, mtimeOf(items[i]));
      cmp = (a, b) => t.get(a) - t.get(b);
      break;
    }
    case 'folder':
      cmp = (a, b) => collator.compare(folders[a].label, folders[b].label) || collator.compare(name(a), name(b));
      break;
    default:
      break;
  }
  if (cmp) rows.sort(cmp); // stable: ties keep queue order
  if (opt.desc) rows.reverse();
  return rows;
}

// Groups of row positions by folder key, in the order of each group's first
// row; sorted by label when the rows are sorted by name or folder.
export function groupRows(rows, folders, opt) {
  const groups = new Map();
  for (const i of rows) {
    const f = folders[i];
    let g = groups.get(f.key);
    if (!g) {
      g = { key: f.key, label: f.label, rows: [] };
      groups.set(f.key, g);
    }
    g.rows.push(i);
  }
  const list = [...groups.values()];
  if (opt.sort === 'name' || opt.sort === 'folder') {
    list.sort((a, b) => collator.compare(a.label, b.label));
    if (opt.desc) list.reverse();
  }
  return list;
}

// Counts per filter bucket ("all" is the total).
export function bucketCounts(items) {
  const c = { all: items.length, open: 0, hashing: 0, sync: 0, active: 0, done: 0, failed: 0 };
  for (const it of items) {
    const b = bucketOf(it);
    if (b in c) c[b]++;
  }
  return c;
}

// The summary of a folder group's shown items.
export function groupSummary(items) {
  let size = 0, doneCount = 0, hashed = 0, held = 0, failed = 0, maxEta = 0, up = 0;
  const unheld = [], heldOpen = [], failedIds = [];
  for (const it of items) {
    const s = it.size || 0;
    size += s;
    const fin = finished(it);
    if (fin) {
      doneCount++;
      up += s;
    } else if (it.status !== 'hashing' && it.status !== 'queued') {
      up += s * Math.min(100, Math.max(0, it.percent || 0)) / 100;
    }
    if (fin || it.hashed) hashed++;
    if (it.status === 'failed') {
      failed++;
      failedIds.push(it.id);
    }
    if (it.held && !fin) {
      held++;
      heldOpen.push(it.id);
    } else if (!fin && it.status !== 'failed') {
      unheld.push(it.id);
    }
    if ((it.eta_s || 0) > maxEta) maxEta = it.eta_s;
  }
  return {
    count: items.length, size, doneCount, hashed, held, failed, maxEta,
    percent: size > 0 ? (up / size) * 100 : 100,
    holdIds: unheld, resumeIds: heldOpen, failedIds,
    allSettled: items.every((it) => finished(it) || it.status === 'failed'),
  };
}
