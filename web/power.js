// Keeping the computer awake and metered networks: the three settings in the
// settings panel (saved at once) and the line that says why nothing moves,
// from every queue record (pause_reason, power), under the queue and in the
// status bar.
import { bridge } from './bridge.js';
import { batteryValue, powerLine } from './powerfmt.js';
import { $, call } from './ui.js';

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
  const p = {
    keep_awake: $('set-keep-awake').checked,
    metered_uploads: $('set-metered').checked,
  };
  // An emptied or unreadable field keeps the stored threshold (the refill
  // below shows it again) instead of saving 0 %.
  const n = batteryValue($('set-keep-awake-battery').value);
  if (n !== null) p.keep_awake_battery = n;
  await call('SavePowerSettings', p);
  fill(await call('PowerSettings'));
}

export async function bindPower() {
  bridge.on('queue', show);
  for (const id of ['set-keep-awake', 'set-keep-awake-battery', 'set-metered']) $(id).addEventListener('change', save);
  fill(await call('PowerSettings'));
  show(await call('View'));
}
