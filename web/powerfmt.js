// The power rules of the page without the DOM: which line says why nothing
// moves, and what the battery threshold field holds.

// The line to show for a queue record or view: the pause reason first.
export function powerLine(rec) {
  if (!rec || typeof rec !== 'object') return '';
  return rec.pause_reason || rec.power || '';
}

// The threshold typed in the field as a whole percent 0..100, or null when
// the field holds none (empty, a fraction, text): null keeps the stored one.
export function batteryValue(text) {
  const t = String(text ?? '').trim();
  if (!/^\d{1,3}$/.test(t)) return null;
  const n = Number(t);
  return n <= 100 ? n : null;
}
