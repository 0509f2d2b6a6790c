// The texts of the watched folders, without the DOM.

// The status bar line: how many folders, files waiting to settle, missing ones.
export function watchLine(v) {
  if (!v || !v.folders || v.folders.length === 0) return '';
  const n = v.folders.length;
  let text = 'sleduji ' + n + (n === 1 ? ' složku' : n < 5 ? ' složky' : ' složek');
  const waiting = v.folders.reduce((sum, f) => sum + (f.waiting || 0), 0);
  if (waiting > 0) text += ' · čeká ' + waiting;
  const missing = v.folders.filter((f) => !f.present).length;
  if (missing > 0) text += ' · chybí ' + missing;
  if (!v.watching) text += ' · nesleduje se';
  return text;
}
