// Formatting of sizes, speeds, durations and times for the page.

const SIZE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function human(n) {
  let v = Number(n) || 0;
  if (v === 0) return '0 B';
  let i = 0;
  while (Math.abs(v) >= 1024 && i < SIZE_UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return (i === 0 ? String(Math.round(v)) : v.toFixed(1)) + ' ' + SIZE_UNITS[i];
}

const BYTE_RATES = ['B/s', 'kB/s', 'MB/s', 'GB/s', 'TB/s'];
const BIT_RATES = ['bit/s', 'kbit/s', 'Mbit/s', 'Gbit/s', 'Tbit/s'];

// Decimal units; `bits` shows the rate in bits per second.
export function speedText(bytesPerSecond, bits = false) {
  const units = bits ? BIT_RATES : BYTE_RATES;
  let v = Number(bytesPerSecond) || 0;
  if (bits) v *= 8;
  if (!(v > 0)) return '0 ' + units[0];
  let i = 0;
  const text = (x, unit) => (unit === 0 ? String(Math.round(x)) : x.toFixed(x.toFixed(2) < 100 ? 2 : 1));
  while (i < units.length - 1 && Number(text(v, i)) >= 1000) {
    v /= 1000;
    i++;
  }
  return text(v, i) + ' ' + units[i];
}

export function duration(seconds) {
  const s = Number(seconds);
  if (!Number.isFinite(s) || !(s > 0)) return '';
  const whole = Math.floor(s);
  if (whole >= 3600) return Math.floor(whole / 3600) + ' h ' + Math.floor((whole % 3600) / 60) + ' min';
  if (whole >= 60) return Math.floor(whole / 60) + ' min ' + (whole % 60) + ' s';
  return whole + ' s';
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

const pad = (n) => String(n).padStart(2, '0');

function dayPrefix(d, now) {
  return sameDay(d, now) ? '' : d.getDate() + '. ' + (d.getMonth() + 1) + '. ';
}

// The local clock time `seconds` from now, with the day when not today.
export function arrival(seconds, now = new Date()) {
  const d = new Date(now.getTime() + (Number(seconds) || 0) * 1000);
  return dayPrefix(d, now) + d.getHours() + ':' + pad(d.getMinutes());
}

// A time (RFC 3339 text, Date or milliseconds) as the local clock time.
export function clock(t, now = new Date()) {
  if (t === undefined || t === null || t === '') return '—';
  const d = t instanceof Date ? t : new Date(t);
  if (Number.isNaN(d.getTime())) return '—';
  return dayPrefix(d, now) + d.getHours() + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
}

// A short duration of milliseconds.
export function dur(ms) {
  const v = Number(ms);
  if (!(v > 0)) return '0 s';
  if (v < 1000) return Math.round(v) + ' ms';
  if (v < 10000) return (v / 1000).toFixed(1).replace('.', ',') + ' s';
  return duration(v / 1000);
}

export function pctText(p) {
  const v = Number(p);
  if (p === null || p === undefined || !Number.isFinite(v)) return '';
  if (v >= 100) return '100 %';
  if (v < 10) return v.toFixed(1) + ' %';
  return Math.floor(v) + ' %';
}

// "soubor", "soubory" or "souborů" for a count.
export function filesWord(n) {
  if (n === 1) return 'soubor';
  if (n >= 2 && n <= 4) return 'soubory';
  return 'souborů';
}
