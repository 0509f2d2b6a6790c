// The project tab's rules without the DOM: the tenant and project choices,
// which photos show and what their disk state reads, the summaries of the
// project and its collections, the download progress text, the partner
// projects' labels and the thumbnail queue that keeps at most a few
// requests in flight.
import { human } from './format.js';

// ---- the choices bar ----

// One entry per tenant (its name, or ID), the current one chosen.
export function tenantOptions(view) {
  const tenants = view && Array.isArray(view.tenants) ? view.tenants : [];
  return tenants.map((t) => ({ value: t.id, text: t.name || t.id, selected: t.id === view.tenant }));
}

export function projectLabel(p) {
  let text = p.title || p.id;
  if (p.client_name) text += ' · ' + p.client_name;
  text += ' (' + (Number(p.photos) || 0) + ' fotek' + (p.status === 'closed' ? ', uzavřená' : '') + ')';
  return text;
}

// The project choice: an empty first entry, the listed projects, and the
// current project when the filter hides it.
export function projectOptions(view) {
  const projects = view && Array.isArray(view.projects) ? view.projects : [];
  const current = (view && view.project) || '';
  const out = [{ value: '', text: '— vyber zakázku —', selected: current === '' }];
  for (const p of projects) out.push({ value: p.id, text: projectLabel(p), selected: p.id === current });
  if (current && !projects.some((p) => p.id === current)) {
    out.push({ value: current, text: (view.project_title || current) + ' (mimo filtr)', selected: true });
  }
  return out;
}

// The title of a project of the view (for SelectProject and labels).
export function projectTitle(view, id) {
  const p = view && Array.isArray(view.projects) ? view.projects.find((x) => x.id === id) : null;
  if (p) return p.title || '';
  return view && view.project === id ? view.project_title || '' : '';
}

// "obsah ze " and the fetch time as Czech local date and time.
export function fetchedText(t) {
  const d = new Date(t);
  if (!t || Number.isNaN(d.getTime()) || d.getFullYear() <= 1) return '';
  return 'obsah ze ' + d.toLocaleString('cs-CZ');
}

// ---- photos ----

// A photo's disk state: its text, its tone and whether it is missing.
export function diskState(ph) {
  if (!ph.downloadable) {
    return { text: ph.reason === 'video_stream_no_original' ? 'jen ve Streamu' : 'nelze stáhnout', tone: 'warn',
      missing: false };
  }
  if (ph.on_disk) return { text: '✓ na disku', tone: 'ok', missing: false };
  return { text: 'chybí', tone: '', missing: true };
}

// Whether a photo shows with the search text (trimmed, lower-case) and the
// box "jen co chybí na disku".
export function photoShown(ph, q, missingOnly) {
  if (missingOnly && (ph.on_disk || !ph.downloadable)) return false;
  return q === '' || String(ph.name || '').toLowerCase().includes(q);
}

export const searchKey = (text) => String(text || '').trim().toLowerCase();

export const roles = (ph) => (Array.isArray(ph.roles) ? ph.roles : []);

export function tileTitle(ph) {
  return (ph.name || '') + ' · ' + human(ph.size) + ' · ' + roles(ph).join(', ');
}

// The toast for a click on a photo that cannot be downloaded.
export function notDownloadable(ph) {
  return (ph.name || '') + ': ' + diskState(ph).text + ' — nelze stáhnout';
}

// The collection's key in the folded list.
export const collectionKey = (c) => (c.unassigned ? '__mimo' : c.id);

// The selected IDs that are still photos of the tree.
export function keepSelected(sel, tree) {
  const ids = new Set();
  for (const c of (tree && tree.collections) || []) for (const ph of c.photos || []) ids.add(ph.id);
  return new Set([...sel].filter((id) => ids.has(id)));
}

// ---- summaries ----

export function treeSummary(t) {
  let s = (Number(t.photos) || 0) + ' fotek · ' + human(t.bytes) + ' · na disku chybí ' + (Number(t.missing) || 0);
  if (t.missing > 0) s += ' (' + human(t.missing_bytes) + ')';
  if (t.unavailable > 0) s += ' · ' + t.unavailable + ' jen ve Streamu';
  return s;
}

export function collectionSummary(c) {
  const n = Array.isArray(c.photos) ? c.photos.length : 0;
  return n + ' fotek · ' + human(c.bytes) + (c.missing > 0 ? ' · chybí ' + c.missing : ' · vše na disku');
}

// ---- the upload destination ----

export const STUDIO = 'schránka Studia';

export function destText(d) {
  return (d && d.label) || STUDIO + ' (Nahráno z Media Sync)';
}

// Whether the destination is this collection of this project (and not a partner's).
export function isCollectionDest(d, projectId, collectionId) {
  return !!d && !d.supplier && d.project_id === projectId && d.collection_id === collectionId && !!collectionId;
}

const GRANT_STATUS = { active: ['aktivní', 'ok'], expired: ['vypršela', 'warn'], revoked: ['zrušená', 'warn'] };

export function grantPill(status) {
  const [text, tone] = GRANT_STATUS[status] || [String(status || ''), ''];
  return { text, tone };
}

// The grant card's destination button.
export function grantButton(g, d) {
  const isDest = !!d && !!d.grant_id && d.grant_id === g.id;
  const active = g.status === 'active';
  return {
    isDest,
    text: isDest ? 'Nahrává se sem' : 'Nahrávat sem',
    disabled: isDest || !active,
    title: active ? '' : 'Pozvánka už neplatí — o novou požádej makléře',
  };
}

export function grantDest(g) {
  const coll = (g.collection && g.collection.title) || '';
  return {
    project_id: (g.project && g.project.id) || '', collection_id: (g.collection && g.collection.id) || '',
    label: (g.label || '') + ' › ' + coll, supplier: true, grant_id: g.id,
  };
}

const UPLOAD_STATUS = {
  uploading: 'nahrává se', processing: 'zpracovává se', uploaded: 'nahráno', ready: 'hotovo', failed: 'chyba',
  cancelled: 'zrušeno',
};

export const uploadStatus = (s) => UPLOAD_STATUS[s] || String(s ?? '');

// ---- downloads ----

// The bar's share in percent: bytes when the size is known, else files.
export function downloadPercent(st) {
  const f = st.bytes > 0 ? st.bytes_done / st.bytes : st.files > 0 ? st.done / st.files : 0;
  return Math.max(0, Math.min(1, f || 0)) * 100;
}

// The progress text, whether it reads as an error, and its tooltip.
export function downloadText(st) {
  const errors = Array.isArray(st.errors) ? st.errors : [];
  const label = st.label || '';
  if (st.running) {
    const handled = (st.done || 0) + (st.failed || 0) + (st.unavailable || 0);
    let text = 'Stahuji ' + label + ': ' + handled + ' z ' + (st.files || 0) + ' · ' + human(st.bytes_done) + ' z ' +
      human(st.bytes);
    if (st.current) text += ' · ' + st.current;
    return { text, error: false, title: errors.join('\n') };
  }
  const parts = [(st.fetched || 0) + ' staženo'];
  if (st.skipped) parts.push(st.skipped + ' už na disku');
  if (st.unavailable) parts.push(st.unavailable + ' jen ve Streamu');
  if (st.failed) parts.push(st.failed + ' chyb');
  const text = (st.canceled ? 'Zrušeno' : 'Hotovo') + ' (' + label + '): ' + parts.join(', ');
  return { text, error: st.failed > 0, title: errors.join('\n') };
}

// The progress area shows while a job runs, and afterwards as long as the
// last job had files.
export const downloadShown = (st) => !!st && (!!st.running || st.files > 0);

// ---- thumbnails ----

export const THUMB_PARALLEL = 4;

// Thumbnail IDs wait here until one of at most THUMB_PARALLEL requests is
// free. `fetch(id)` gives a data URL (or the empty string); `apply(id, url)`
// is told of every picture that came. Known IDs, also those asked for
// without a picture, are never asked for again.
export class ThumbQueue {
  constructor(fetch, apply) {
    this.fetch = fetch;
    this.apply = apply;
    this.thumbs = new Map(); // thumbnail ID -> data URL; '' asked for, or none exists
    this.wait = []; // thumbWait
    this.busy = 0; // thumbBusy
    this.failed = new Set(); // asked for and failed: not asked for again until the reset
    this.inflight = new Set();
  }

  // Queues one ID; a known picture is applied at once.
  want(id) {
    if (!id) return;
    const known = this.thumbs.get(id);
    if (known) {
      this.apply(id, known);
      return;
    }
    if (known === undefined) this.wait.push(id);
    this.pump();
  }

  pump() {
    while (this.busy < THUMB_PARALLEL && this.wait.length > 0) {
      const id = this.wait.shift();
      if (this.thumbs.has(id)) continue;
      this.thumbs.set(id, '');
      this.inflight.add(id);
      this.busy++;
      this.run(id);
    }
  }

  async run(id) {
    let url = '';
    let failed = false;
    try {
      url = (await this.fetch(id)) || '';
    } catch (_) {
      failed = true;
    }
    // A reset while the request ran forgets it: the new queue asks again.
    if (this.thumbs.get(id) === '') {
      this.thumbs.set(id, url);
      if (failed) this.failed.add(id);
    }
    this.inflight.delete(id);
    this.busy--;
    if (url) this.apply(id, url);
    this.pump();
  }

  // An ID whose tiles all left the view before its turn came is not asked
  // for: scrolled through a large project, the tiles on screen would else
  // wait behind every tile passed on the way.
  drop(id) {
    this.wait = this.wait.filter((x) => x !== id);
  }

  // Forgets the IDs answered without a picture (the application gives none
  // while the automatic download is off), but not those that failed.
  forgetEmpty() {
    for (const [id, url] of this.thumbs) {
      if (url === '' && !this.failed.has(id) && !this.inflight.has(id)) this.thumbs.delete(id);
    }
  }

  // Forgets everything (after an instance or sign-in change).
  reset() {
    this.thumbs = new Map();
    this.wait = [];
    this.failed = new Set();
  }
}
