// The rules of the upload limit form, without the DOM: reading the typed
// values into the record the service stores, and the texts shown for it.
// Limits are in kB/s (1 kB = 1024 B); 0 means no limit.

export const LIMIT_MAX_KBPS = 1000000;
const LIMIT_MESSAGE = 'Omezení: celé číslo od 0 do ' + LIMIT_MAX_KBPS + ' kB/s (0 = bez omezení).';
const TIME_RE = /^([01][0-9]|2[0-3]):[0-5][0-9]$/;

// A typed limit as a number, or null when it is not accepted.
function kbpsOf(text) {
  const t = String(text ?? '').trim();
  if (!/^[0-9]+$/.test(t)) return null;
  const v = Number(t);
  return v <= LIMIT_MAX_KBPS ? v : null;
}

// form: { kbps, scheduled, dayStart, dayEnd, day, night } as typed.
// Gives { value: { kbps, schedule } } for SetUploadLimit, or { error, field }.
export function limitFromForm(form) {
  const kbps = kbpsOf(form.kbps);
  if (kbps === null) return { error: LIMIT_MESSAGE, field: 'kbps' };
  if (!form.scheduled) return { value: { kbps, schedule: null } };
  for (const field of ['dayStart', 'dayEnd']) {
    if (!TIME_RE.test(String(form[field] ?? ''))) return { error: 'Čas zadej ve tvaru HH:MM.', field };
  }
  if (form.dayStart === form.dayEnd) return { error: 'Den musí začínat jindy, než končí.', field: 'dayEnd' };
  const day = kbpsOf(form.day);
  if (day === null) return { error: LIMIT_MESSAGE, field: 'day' };
  const night = kbpsOf(form.night);
  if (night === null) return { error: LIMIT_MESSAGE, field: 'night' };
  return {
    value: { kbps, schedule: { day_start: form.dayStart, day_end: form.dayEnd, day_kbps: day, night_kbps: night } },
  };
}

// "bez omezení", "500 kB/s", "2 MB/s" (whole megabytes only).
export function limitText(kbps) {
  if (!kbps) return 'bez omezení';
  if (kbps % 1024 === 0) return kbps / 1024 + ' MB/s';
  return kbps + ' kB/s';
}

// The line under the form: what is in force now and where it comes from.
export function limitInfo(lim) {
  if (!lim) return '';
  const now = 'Teď platí: ' + limitText(lim.now_kbps) + '.';
  const s = lim.schedule;
  if (!s) return now;
  return now + ' Přes den ' + s.day_start + '–' + s.day_end + ' ' + limitText(s.day_kbps) +
    ', jinak ' + limitText(s.night_kbps) + '.';
}
