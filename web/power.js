// Keeping the computer awake and metered networks: the three settings in the
// settings panel (saved at once) and the line that says why nothing moves,
// from every queue record (pause_reason, power), under the queue and in the
// status bar.
import { bridge } from './bridge.js';
import { $, call } from './ui.js';

// The line to show for a queue record or view: the pause reason first.
export function powerLine(rec) {
  if (!rec || typeof rec !== 'object') return '';
  return rec.pause_reason || rec.power || '';
}

function show(rec) {
  const text = powerLine(rec);
  for (const id of ['queue-power', 'sb-power']) {
    const e = $(id);
    if (!e) continue;
    e.textContent = text;
    e.hidden = !text;
  }
}

function fill(p) {
  if (!p) return;
  $('set-keep-awake').checked = !!p.keep_awake;
  $('set-keep-awake-battery').value = String(p.keep_awake_battery ?? 10);
  $('set-metered').checked = !!p.metered_uploads;
}

async function save() {
  const n = Number($('set-keep-awake-battery').value);
  const p = {
    keep_awake: $('set-keep-awake').checked,
    keep_awake_battery: Number.isInteger(n) ? n : 10,
    metered_uploads: $('set-metered').checked,
  };
  await call('SavePowerSettings', p);
  fill(await call('PowerSettings'));
}

export async function bindPower() {
  bridge.on('queue', show);
  for (const id of ['set-keep-awake', 'set-keep-awake-battery', 'set-metered']) $(id).addEventListener('change', save);
  fill(await call('PowerSettings'));
  show(await call('View'));
}
