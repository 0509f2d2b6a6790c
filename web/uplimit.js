// The upload limit in the settings panel: one limit for all uploads, or a
// day and a night limit. Saved on its own (SetUploadLimit), so that it can
// change while the queue runs; the running uploads follow it at once.
import { limitFromForm, limitInfo } from './uplimitfmt.js';
import { $, call } from './ui.js';

const FIELDS = { kbps: 'lim-kbps', dayStart: 'lim-day-start', dayEnd: 'lim-day-end', day: 'lim-day', night: 'lim-night' };

function drawSchedule() {
  $('lim-schedule').hidden = !$('lim-scheduled').checked;
}

function fill(lim) {
  const s = lim.schedule;
  $('lim-kbps').value = String(lim.kbps ?? 0);
  $('lim-scheduled').checked = !!s;
  $('lim-day-start').value = s ? s.day_start : '08:00';
  $('lim-day-end').value = s ? s.day_end : '18:00';
  $('lim-day').value = String(s ? s.day_kbps : 0);
  $('lim-night').value = String(s ? s.night_kbps : 0);
  for (const id of Object.values(FIELDS)) $(id).setCustomValidity('');
  $('lim-info').textContent = limitInfo(lim);
  drawSchedule();
}

export async function loadLimit() {
  const lim = await call('UploadLimit');
  if (lim) fill(lim);
}

async function save(ev) {
  ev.preventDefault();
  const form = { scheduled: $('lim-scheduled').checked };
  for (const [k, id] of Object.entries(FIELDS)) form[k] = $(id).value;
  const r = limitFromForm(form);
  const err = $('lim-error');
  if (r.error) {
    const input = $(FIELDS[r.field]);
    input.setCustomValidity(r.error);
    input.reportValidity();
    input.focus();
    err.textContent = r.error;
    err.hidden = false;
    return;
  }
  err.hidden = true;
  await call('SetUploadLimit', r.value);
  await loadLimit();
}

export function bindLimit() {
  $('limit-form').addEventListener('submit', save);
  $('lim-scheduled').addEventListener('change', drawSchedule);
  for (const id of Object.values(FIELDS)) $(id).addEventListener('input', (ev) => ev.target.setCustomValidity(''));
}
