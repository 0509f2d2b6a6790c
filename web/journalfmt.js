// The HTTP journal's rules without the DOM: an entry's class and cells, the
// list's signature and filter, the detail's header and body texts, the text
// form of an entry and the self-describing JSON export. The entries arrive
// scrubbed by the program; nothing here adds anything that was hidden.
import { human } from './format.js';

// Bodies are recorded up to this size; a longer response body is cut.
export const BODY_LIMIT = 16384;

// How many of the newest entries the signature looks at.
const SIGNATURE_TAIL = 50;

export const REDACTION = 'Token v hlavičce Authorization, cookies, hodnoty klíčů JSON obsahujících token, secret ' +
  'nebo password a adresy pro nahrávání do Cloudflare Stream jsou nahrazeny „<skryto>“; data souborů (chunky) ' +
  'se nezaznamenávají, jen jejich velikost; těla jsou zkrácena na 16 KiB.';

// "error", "warning", "success" or "" (pending without status).
export function entryClass(e) {
  if (e.error || !e.status) return e.done ? 'error' : '';
  if (e.status >= 500 || e.status === 401 || e.status === 403) return 'error';
  if (e.status >= 400) return 'warning';
  return 'success';
}

const isProblem = (e) => {
  const c = entryClass(e);
  return c === 'error' || c === 'warning';
};

// The entries listed, oldest first: all, or with `errorsOnly` those of the
// error and warning classes.
export function shownEntries(list, errorsOnly) {
  const all = Array.isArray(list) ? list : [];
  return errorsOnly ? all.filter(isProblem) : all.slice();
}

// Changes whenever an entry is added, dropped or finishes: the count and,
// for the newest entries, the ID and "d" (done) or "p" (pending).
export function signature(list) {
  const all = Array.isArray(list) ? list : [];
  const tail = all.slice(-SIGNATURE_TAIL).map((e) => e.id + (e.done ? 'd' : 'p'));
  return all.length + ':' + tail.join(',');
}

// One formatter for all rows: toLocaleTimeString makes a new one per call,
// which took 2,000 rows from about 3 ms to over 200 ms.
const TIME = new Intl.DateTimeFormat('cs-CZ', { hour: 'numeric', minute: '2-digit', second: '2-digit', hour12: false });

// 24-hour time in Czech style with milliseconds: "9:05:03.007".
export function timeText(t) {
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return String(t ?? '');
  return TIME.format(d) + '.' + String(d.getMilliseconds()).padStart(3, '0');
}

export function statusText(e) {
  if (e.status) return String(e.status);
  return e.done ? 'chyba' : '…';
}

export const durationText = (e) => (e.done ? e.duration_ms + ' ms' : 'běží');

export const answerText = (e) => e.error || human(e.resp_size);

// "Name: value" lines sorted by name, or "—" when there are none.
export function headerText(h) {
  const names = h && typeof h === 'object' ? Object.keys(h).sort() : [];
  if (names.length === 0) return '—';
  return names.map((n) => n + ': ' + h[n]).join('\n');
}

export function reqBodyText(e) {
  if (e.req_body) return e.req_body;
  if (e.req_size > 0) return '(' + human(e.req_size) + ' dat souboru — nezaznamenává se)';
  return '(bez těla)';
}

export function respBodyText(e) {
  if (e.resp_body) return e.resp_body;
  if (e.resp_size > 0) return '(' + human(e.resp_size) + ', nezaznamenáno)';
  return '(bez těla)';
}

// The entry as plain text, for copying.
export function entryText(e) {
  const head = timeText(e.time) + '  ' + e.method + ' ' + e.url;
  const outcome = '→ ' + (e.status ? String(e.status) : 'bez odpovědi') + ' · ' +
    (e.error ? e.error + ' · ' : '') + (e.duration_ms ?? 0) + ' ms';
  return [head, outcome, '', 'POŽADAVEK', headerText(e.req_header), '', reqBodyText(e), '',
    'ODPOVĚĎ', headerText(e.resp_header), '', respBodyText(e)].join('\n');
}

// A recorded body parsed as JSON when it parses, else its text, else null.
function bodyValue(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch (_) {
    return text;
  }
}

function bodyNote(body, size, unrecorded) {
  if (body) return size > BODY_LIMIT ? 'zkráceno na prvních 16 KiB' : undefined;
  return size > 0 ? unrecorded : undefined;
}

function withNote(part, note) {
  if (note !== undefined) part.body_note = note;
  return part;
}

// One entry as it appears in an export.
export function exportEntry(e) {
  const reqSize = e.req_size > 0 ? e.req_size : 0;
  const request = withNote({
    method: e.method, url: e.url, headers: e.req_header || {}, body: bodyValue(e.req_body), body_size_bytes: reqSize,
  }, bodyNote(e.req_body, e.req_size, 'data souboru (chunk) se nezaznamenávají, jen velikost'));
  let response = null;
  if (e.status || e.done) {
    const respSize = e.resp_size > 0 ? e.resp_size : 0;
    response = withNote({
      status: e.status || null, headers: e.resp_header || {}, body: bodyValue(e.resp_body), body_size_bytes: respSize,
    }, bodyNote(e.resp_body, e.resp_size, 'tělo se nezaznamenalo (binární data)'));
  }
  return {
    id: e.id, time: e.time, duration_ms: e.duration_ms, finished: !!e.done, request, response, error: e.error || null,
  };
}

// The server's address as the journal records addresses of its server:
// without a user name and password in it.
function serverURL(text) {
  if (!text) return '';
  try {
    const u = new URL(text);
    if (!u.username && !u.password) return text;
    u.username = '';
    u.password = '';
    return u.href;
  } catch (_) {
    return text;
  }
}

// What every export says about itself. `settings` is the last Settings
// record (or none), `server` the answer of ServerInfo (or none when it is
// not known).
export function exportContext(settings, server, platform, now = new Date()) {
  const s = settings || {};
  return {
    source: 'Kamvio Media Sync — Deník HTTP',
    exported_at: now.toISOString(),
    client: {
      app: 'Kamvio Media Sync', version: s.version || '', platform: platform || '', parallel_uploads: s.parallel ?? null,
      chunk_mib: s.chunk_mib ?? null,
    },
    server: {
      url: serverURL(s.server_url), version: (server && server.version) || 'nezjištěno', rev: (server && server.rev) || '',
    },
    redaction: REDACTION,
  };
}

export const exportOne = (ctx, e) => JSON.stringify({ ...ctx, entry: exportEntry(e) }, null, 2);

// `shown` oldest first, as listed.
export const exportAll = (ctx, shown, errorsOnly) =>
  JSON.stringify({ ...ctx, filter: errorsOnly ? 'jen chyby' : 'vše', entries: shown.map(exportEntry) }, null, 2);
