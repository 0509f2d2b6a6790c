// Rules of the status bar, the settings form and the about panel, without
// the DOM: the bar's options, speed from traffic samples, the connection
// item, the other items' texts, the settings' ranges with their messages,
// the registry rows and the format list. The DOM side is in statusbar.js
// and settings.js.
import { clock, human, speedText } from './format.js';
import { hostOf } from './signin.js';

// ---- status bar options (local storage "kamvio.statusbar") ----

export const BAR_ITEMS = ['conn', 'latency', 'proto', 'speed', 'total', 'queue', 'errors', 'version'];

export const DEFAULT_BAR = {
  show: true,
  unit: 'B',
  window: 5,
  ping: 30,
  items: { conn: true, latency: true, proto: false, speed: true, total: true, queue: true, errors: true, version: true },
};

const CHOICES = { unit: ['B', 'bit'], window: [3, 5, 10, 30], ping: [0, 10, 30, 60] };

// Saved options over the defaults; item switches one by one; values that
// are not among the choices keep the default.
export function mergeBar(saved) {
  const o = { ...DEFAULT_BAR, items: { ...DEFAULT_BAR.items } };
  if (!saved || typeof saved !== 'object' || Array.isArray(saved)) return o;
  if (typeof saved.show === 'boolean') o.show = saved.show;
  for (const k of Object.keys(CHOICES)) if (CHOICES[k].includes(saved[k])) o[k] = saved[k];
  if (saved.items && typeof saved.items === 'object') {
    for (const k of BAR_ITEMS) if (typeof saved.items[k] === 'boolean') o.items[k] = saved.items[k];
  }
  return o;
}

// ---- traffic samples and speed ----

export const SAMPLE_KEEP_MS = 31000;

// Appends a sample { t, sent, received } and drops those older than 31 s.
export function addSample(samples, t, net) {
  samples.push({ t, sent: Number(net.sent) || 0, received: Number(net.received) || 0 });
  while (samples.length > 0 && samples[0].t < t - SAMPLE_KEEP_MS) samples.shift();
  return samples;
}

// Bytes per second up and down over the last `windowS` seconds: from the
// first sample not older than the last one minus the window.
export function speeds(samples, windowS) {
  if (samples.length < 2) return { up: 0, down: 0 };
  const last = samples[samples.length - 1];
  const from = samples.find((s) => s.t >= last.t - windowS * 1000) || samples[0];
  const secs = (last.t - from.t) / 1000;
  if (!(secs > 0)) return { up: 0, down: 0 };
  return { up: (last.sent - from.sent) / secs, down: (last.received - from.received) / secs };
}

export const rateText = (bps, unit) => speedText(bps, unit === 'bit');

// ---- times ----

// Milliseconds of a time text; null for none and for the zero time ("0001-…").
export function realTime(t) {
  if (!t || String(t).startsWith('0001-')) return null;
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? ms : null;
}

export const czechTime = (ms) => new Date(ms).toLocaleString('cs-CZ');

// ---- the connection item ----

function serverVersion(p) {
  if (!p || !p.version) return '';
  return ' · server ' + p.version + (p.rev ? ' · ' + p.rev.slice(0, 7) : '');
}

// { tone ('grey', 'green', 'amber', 'red'), text, title } of the connection
// for the settings, the last check (or null), the network figures (or null)
// and the time now in ms.
export function connState(s, ping, net, now) {
  if (!s || !s.server_url) return { tone: 'grey', text: 'server nezadán', title: '' };
  const host = hostOf(s.server_url);
  if (ping && !ping.ok) return { tone: 'red', text: 'bez spojení s ' + host, title: ping.error || '' };
  if (s.logged_in && net && net.last_status === 401) {
    return {
      tone: 'amber', text: host + ': přihlášení neplatné',
      title: 'Server odmítl kód (HTTP 401). Vydej ve Studiu nový a přihlas se znovu.',
    };
  }
  const fail = net ? realTime(net.last_fail) : null;
  const ok = net ? realTime(net.last_ok) : null;
  if (fail !== null && now - fail < 60000 && (ok === null || fail >= ok)) {
    return { tone: 'amber', text: 'potíže se spojením s ' + host, title: (net && net.last_error) || '' };
  }
  if (!ping) return { tone: 'grey', text: 'zjišťuji spojení s ' + host + '…', title: '' };
  const v = serverVersion(ping);
  if (!s.logged_in && s.supplier) {
    return {
      tone: 'green', text: 'připojeno k ' + host + ' jako fotograf partnera' + v,
      title: (s.user || '') + ' · jen zakázky z pozvánek makléřů',
    };
  }
  if (!s.logged_in) return { tone: 'amber', text: host + ' dostupný, nepřihlášeno' + v, title: '' };
  const at = realTime(ping.at);
  return {
    tone: 'green', text: 'připojeno k ' + host + v,
    title: (s.user || '') + ' · poslední kontrola ' + (at === null ? '—' : czechTime(at)),
  };
}

// ---- the other items ----

export function latencyText(ping) {
  return ping && ping.ok ? 'odezva ' + (ping.latency_ms || 0) + ' ms' : '';
}

export function protoText(net) {
  if (!net || !net.proto) return '';
  const p = net.proto === 'HTTP/2.0' ? 'HTTP/2' : net.proto;
  return p + (net.tls ? ' · ' + net.tls : ' · bez TLS');
}

export function totalText(net) {
  if (!net) return { text: '', title: '' };
  return {
    text: 'od spuštění ↑ ' + human(net.sent) + ' ↓ ' + human(net.received),
    title: (net.requests || 0) + ' požadavků od spuštění',
  };
}

export function queueText(s, totals) {
  if (!s) return '';
  const t = totals || {};
  let text = t.running
    ? 'nahrávám ' + (t.active || 0) + ' z ' + s.parallel + ' · SHA ' + (t.hashing || 0) + ' z ' + s.hash_parallel
    : 'fronta stojí · ' + s.parallel + ' nahrávání · ' + s.hash_parallel + ' SHA';
  if (s.queue_mode === 'sequential') text += ' · postupně';
  return text + ' · chunk ' + s.chunk_mib + ' MiB';
}

export function errorsItem(net) {
  if (!net || !(net.failed > 0)) return null;
  return {
    text: 'chyby HTTP ' + net.failed,
    title: net.last_error ? 'Poslední: ' + net.last_error + '. Klepni pro Deník HTTP.' : 'Otevřít Deník HTTP',
  };
}

// ---- the settings form ----

// The queue options: key, whether whole, range, step and the message shown
// when the typed value is refused.
export const SETTING_FIELDS = [
  { key: 'hash_parallel', whole: true, min: 1, max: 8, step: 1, message: 'Souběžně počítat SHA: celé číslo od 1 do 8.' },
  { key: 'parallel', whole: true, min: 1, max: 3, step: 1, message: 'Souběžně nahrávat: celé číslo od 1 do 3.' },
  { key: 'gap_threshold_gb', whole: false, min: 0, max: Infinity, step: 0.5,
    message: 'Práh gap analýzy: číslo od 0 v krocích po 0,5 GB.' },
  { key: 'chunk_mib', whole: true, min: 5, max: 200, step: 1, message: 'Chunk: celé číslo od 5 do 200 MiB.' },
];

// The message for a typed value of the field, or '' when it is accepted.
export function settingError(field, text) {
  const t = String(text ?? '').trim().replace(',', '.');
  const v = Number(t);
  if (t === '' || !Number.isFinite(v) || v < field.min || v > field.max) return field.message;
  if (!Number.isInteger(v / field.step)) return field.message;
  return '';
}

// ---- the about panel ----

export const REGISTRY_STATE = {
  off: 'vypnuto',
  idle: 'čeká na přihlášení',
  unsupported: 'server zatím klienty neeviduje',
  registered: 'ohlášeno',
  error: 'chyba',
};

// [key, value] rows of the registry's status; rows only for present values.
export function registryRows(st, now = new Date()) {
  if (!st) return [];
  const rows = [];
  const add = (k, v) => {
    if (v !== undefined && v !== null && v !== '') rows.push([k, String(v)]);
  };
  const r = st.report || {};
  const os = r.os || {};
  const dev = r.device || {};
  add('Stav', st.state in REGISTRY_STATE ? REGISTRY_STATE[st.state] : st.state);
  add('Systém', os.name || (os.family ? [os.family, os.version].filter(Boolean).join(' ') : ''));
  if (dev.model) {
    add('Počítač', [dev.vendor, dev.model, dev.hostname ? '(' + dev.hostname + ')' : ''].filter(Boolean).join(' '));
  }
  const mem = dev.hardware && dev.hardware.memory_bytes;
  if (mem > 0) add('Paměť', human(mem));
  add('Instalace', st.install_id);
  add('Zařízení na serveru', st.device_uuid);
  add('Ohlášení', st.session_uuid);
  add('Adresa, jak ji vidí server', st.ip_seen);
  const last = realTime(st.last_ping);
  if (last !== null) add('Poslední ping', clock(new Date(last), now) + ' (celkem ' + (st.pings || 0) + ')');
  add('Poslední chyba', st.last_error);
  const app = r.app;
  if (app && (app.key || app.version)) {
    add('Hlášená verze', [app.key, app.version].filter(Boolean).join(' ') + (app.build ? ' (' + app.build + ')' : ''));
  }
  return rows;
}

// What the client sends, as shown in the fold-out.
export function registryJSON(st) {
  return JSON.stringify({ registrace: (st && st.report) || null, ping: (st && st.ping) || null }, null, 2);
}

export const GROUP_ORDER = [
  ['photo', 'Fotky'],
  ['heif', 'HEIC / HEIF'],
  ['raw', 'RAW z fotoaparátů'],
  ['video', 'Videa'],
];

// One [label, extensions] line per format group that has formats.
export function formatLines(formats) {
  const out = [];
  for (const [g, label] of GROUP_ORDER) {
    const exts = (formats || []).filter((f) => f.group === g).map((f) => String(f.ext || '').replace(/^\./, '').toUpperCase());
    if (exts.length > 0) out.push([label, exts.join(', ')]);
  }
  return out;
}

// The about panel's server version: "—", "zjišťuji…", "Kamvio 1.4 (0123456)" or "nezjištěno".
export function serverVersionText(info) {
  if (!info || !info.version) return 'nezjištěno';
  return 'Kamvio ' + info.version + (info.rev ? ' (' + info.rev.slice(0, 7) + ')' : '');
}

// The account as the about panel names it.
export function aboutAccount(s) {
  if (!s) return 'nepřihlášeno';
  if (s.logged_in) return s.user || 'přihlášeno';
  if (s.supplier) return (s.user || '—') + ' (fotograf partnera, bez účtu)';
  return 'nepřihlášeno';
}
