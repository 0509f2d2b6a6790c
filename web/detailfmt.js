// The file detail's rules without the DOM: the key and value rows of an
// item's state and times, its metadata, the rows of its timeline and of its
// transfers as the local database keeps them.
import { clock, dur, human } from './format.js';
import { statusLabel } from './queue.js';

export const EVENT = {
  added: 'přidáno do fronty',
  hash_start: 'SHA-256 začalo',
  hash_done: 'SHA-256 spočítáno',
  hash_stopped: 'SHA-256 přerušeno',
  checked: 'kontrola duplicit: server ho nemá → zařazeno k nahrání',
  upload_start: 'nahrávání začalo',
  upload_stop: 'nahrávání přerušeno',
  expired: 'upload na serveru vypršel',
  completing: 'odesláno, server ověřuje SHA-256',
  done: 'nahráno',
  skipped: 'server ho už má',
  failed: 'chyba',
  held: 'pozastaveno',
  released: 'pokračuje',
  retry: 'znovu po chybě',
  changed: 'soubor se změnil, SHA znovu',
  interrupted: 'předchozí běh skončil bez pauzy',
  meta: 'metadata přečtena',
  announced: 'ohlášeno serveru (metadata napřed)',
  announce_sha: 'SHA-256 doplněno k ohlášení',
};

const TRANSFER_STATUS = {
  running: 'běží', done: 'hotovo', skipped: 'server už má', failed: 'chyba', removed: 'odebráno',
};

const TARGET = { stream: 'Cloudflare Stream', tus: 'Kamvio (tus)' };

// The database writes a time never set as the first instant of year 1.
export function realTime(t) {
  if (!t || String(t).startsWith('0001-')) return false;
  return !Number.isNaN(Date.parse(t));
}

function announceText(a, now) {
  if (!a || !(a.upload_id || a.error || a.at)) return null;
  if (a.upload_id) return clock(a.at, now) + ' · ' + a.upload_id + (a.sha_sent ? ' · SHA doplněno' : '');
  if (a.error) return 'odmítnuto — ' + a.error;
  return clock(a.at, now) + ' · server soubor už má';
}

// [key, value] rows of the item's state and times.
export function stateRows(d, now = new Date()) {
  const out = [['Soubor', d.path || '']];
  out.push(['Velikost', human(d.size) + ' (' + Number(d.size || 0).toLocaleString('cs-CZ') + ' B)']);
  out.push(['Stav', statusLabel(d) + (d.error ? ' — ' + d.error : d.note ? ' — ' + d.note : '')]);
  out.push(['Přidáno do fronty', clock(d.added_at, now)]);
  out.push(['SHA-256', d.hash_start
    ? clock(d.hash_start, now) + ' → ' + (d.hash_end ? clock(d.hash_end, now) : 'počítá se') + ' · ' + dur(d.hash_ms)
    : 'ještě ne']);
  if (d.sha256) out.push(['', d.sha256]);
  out.push(['Zařazeno k nahrání', d.ready_at ? clock(d.ready_at, now) : 'ještě ne']);
  if (d.upload_first) {
    const last = d.upload_last && d.upload_last !== d.upload_first ? ' · naposledy ' + clock(d.upload_last, now) : '';
    out.push(['Nahrávání začalo', clock(d.upload_first, now) + last]);
    out.push(['Nahrávání skončilo', d.upload_end ? clock(d.upload_end, now) : 'ještě ne']);
    let net = dur(d.upload_ms);
    if (d.stops > 0) net += ' · přerušeno ' + d.stops + '×';
    if (d.upload_end && d.upload_ms > 0) net += ' · průměrně ' + human((d.size || 0) / (d.upload_ms / 1000)) + '/s';
    out.push(['Čistý čas nahrávání', net]);
  } else if (d.upload_end) {
    out.push(['Nahrávání', 'nebylo potřeba — ' + clock(d.upload_end, now)]);
  }
  const announce = announceText(d.announce, now);
  if (announce !== null) out.push(['Ohlášení serveru', announce]);
  return out;
}

const present = (v) => v !== undefined && v !== null && v !== '' && v !== 0;

function takenText(m) {
  if (present(m.taken_at) && realTime(m.taken_at)) {
    return new Date(m.taken_at).toLocaleString('cs-CZ') + ' (s časovou zónou)';
  }
  if (present(m.taken_at_local)) return String(m.taken_at_local).replace('T', ' ') + ' (čas fotoaparátu, bez zóny)';
  return '';
}

function cameraText(m) {
  const model = present(m.model) ? String(m.model) : '';
  let make = present(m.make) ? String(m.make) : '';
  if (make && model.toLowerCase().startsWith(make.toLowerCase())) make = '';
  return [make, model].filter(Boolean).join(' ');
}

// [key, value] rows of the metadata read on this computer; a row only for
// a value that is there.
export function metaRows(m) {
  if (!m || typeof m !== 'object') return [];
  const rows = [
    ['Pořízeno', takenText(m)],
    ['Fotoaparát', cameraText(m)],
    ['Výrobní číslo fotoaparátu', present(m.serial) ? String(m.serial) : ''],
    ['Objektiv', present(m.lens) ? String(m.lens) : ''],
    ['Rozměry', present(m.width) && present(m.height)
      ? m.width + ' × ' + m.height + (m.orientation > 1 ? ' · orientace ' + m.orientation : '') : ''],
    ['Expozice', [
      present(m.exposure_time) ? m.exposure_time + ' s' : '',
      present(m.f_number) ? 'f/' + m.f_number : '',
      present(m.iso) ? 'ISO ' + m.iso : '',
      present(m.focal_length_mm) ? m.focal_length_mm + ' mm' : '',
    ].filter(Boolean).join(' · ')],
    ['Video', [
      present(m.duration_s) ? dur(m.duration_s * 1000) : '',
      present(m.frame_rate) ? m.frame_rate + ' fps' : '',
      present(m.codec) ? String(m.codec) : '',
    ].filter(Boolean).join(' · ')],
    ['Místo pořízení', m.location && present(m.location.lat) && present(m.location.lon)
      ? m.location.lat + ', ' + m.location.lon : ''],
    ['Formát', (m.format || '?') + ' · čtečka ' + (m.reader || '') + ' · ' + (m.read_ms || 0) + ' ms'],
    ['Chyba čtení', present(m.error) ? String(m.error) : ''],
  ];
  return rows.filter(([, v]) => v !== '');
}

// The timeline's rows: { cls, cells } with the cells time, "+" and the time
// since the previous event, label, bytes and note.
export function eventRows(events, now = new Date()) {
  const out = [];
  let prev = null;
  for (const ev of Array.isArray(events) ? events : []) {
    const at = Date.parse(ev.at);
    const cls = ev.kind === 'failed' ? 'st-err' : ev.kind === 'done' || ev.kind === 'skipped' ? 'st-ok' : '';
    out.push({
      cls,
      cells: [
        clock(ev.at, now),
        prev !== null && Number.isFinite(at) ? '+' + dur(at - prev) : '',
        EVENT[ev.kind] || String(ev.kind ?? ''),
        ev.bytes > 0 ? human(ev.bytes) : '',
        ev.note || '',
      ],
    });
    if (Number.isFinite(at)) prev = at;
  }
  return out;
}

function requestsText(t) {
  if (!(t.patches > 0)) return '—';
  let s = t.patches + '× PATCH';
  if (t.patch_errors > 0) s += ', ' + t.patch_errors + ' chyb';
  if (t.heads > 0) s += ', ' + t.heads + '× HEAD';
  if (t.chunk_size > 0) s += ' · chunk ' + human(t.chunk_size);
  return s;
}

function spanText(t, now) {
  if (!realTime(t.upload_started_at)) return '—';
  const end = realTime(t.upload_ended_at) ? clock(t.upload_ended_at, now) : '…';
  return clock(t.upload_started_at, now) + ' → ' + end + ' · ' + dur(t.upload_ms);
}

function concurrencyText(t) {
  if (!(t.concurrent_max > 0)) return '—';
  const parallel = t.run && t.run.parallel > 0 ? t.run.parallel : '?';
  return t.concurrent_max + ' (Ø ' + Number(t.concurrent_avg || 0).toFixed(1) + ') z ' + parallel;
}

export function transferTitle(t) {
  let s = 'přenos #' + t.id;
  if (t.upload_id) s += ' · upload ' + t.upload_id;
  if (t.upload_creates > 1) s += ' · založeno ' + t.upload_creates + '× (vypršel)';
  if (t.stops > 0) s += ' · přerušeno ' + t.stops + '×';
  if (t.error) s += ' · ' + t.error;
  return s + (realTime(t.synced_at) ? ' · odesláno na server' : ' · zatím jen v klientovi');
}

export const TRANSFER_COLUMNS = ['Stav', 'Začátek → konec', 'Cíl', 'Requesty', 'Odesláno', 'Průměr / špička',
  'Souběh', 'Protokol'];

// The transfers' rows, newest first: { title, cells } in TRANSFER_COLUMNS order.
export function transferRows(transfers, now = new Date()) {
  const list = Array.isArray(transfers) ? transfers.slice() : [];
  list.sort((a, b) => (b.id || 0) - (a.id || 0));
  return list.map((t) => ({
    title: transferTitle(t),
    cells: [
      TRANSFER_STATUS[t.status] || String(t.status ?? ''),
      spanText(t, now),
      TARGET[t.target] || '—',
      requestsText(t),
      t.bytes_sent > 0
        ? human(t.bytes_sent) + (t.bytes_sent > t.bytes_confirmed ? ' (potvrzeno ' + human(t.bytes_confirmed) + ')' : '')
        : '—',
      t.avg_bps > 0 || t.peak_bps > 0 ? human(t.avg_bps) + '/s / ' + human(t.peak_bps) + '/s' : '—',
      concurrencyText(t),
      t.http_proto || (t.run && t.run.http_proto) || '—',
    ],
  }));
}
