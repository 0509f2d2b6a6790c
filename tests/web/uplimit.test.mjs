// The rules of the upload limit form.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { limitFromForm, limitInfo, limitText } from '../../web/uplimitfmt.js';

const base = { kbps: '0', scheduled: false, dayStart: '08:00', dayEnd: '18:00', day: '500', night: '0' };

describe('upload limit form', () => {
  test('reads one limit, or a schedule', () => {
    assert.deepEqual(limitFromForm({ ...base, kbps: ' 2048 ' }), { value: { kbps: 2048, schedule: null } });
    assert.deepEqual(limitFromForm({ ...base, scheduled: true, dayStart: '22:00', dayEnd: '06:00' }), {
      value: { kbps: 0, schedule: { day_start: '22:00', day_end: '06:00', day_kbps: 500, night_kbps: 0 } },
    });
  });

  test('refuses what the service would refuse, naming the field', () => {
    const cases = [
      [{ kbps: '' }, 'kbps'],
      [{ kbps: '-1' }, 'kbps'],
      [{ kbps: '1.5' }, 'kbps'],
      [{ kbps: '1000001' }, 'kbps'],
      [{ scheduled: true, dayStart: '8:00' }, 'dayStart'],
      [{ scheduled: true, dayEnd: '24:00' }, 'dayEnd'],
      [{ scheduled: true, dayEnd: '08:00' }, 'dayEnd'],
      [{ scheduled: true, day: 'x' }, 'day'],
      [{ scheduled: true, night: '' }, 'night'],
    ];
    for (const [change, field] of cases) {
      const r = limitFromForm({ ...base, ...change });
      assert.equal(r.field, field, JSON.stringify(change));
      assert.ok(r.error);
    }
    // Schedule fields are not checked while the schedule is off.
    assert.ok(limitFromForm({ ...base, dayStart: 'x', day: 'y' }).value);
  });

  test('texts', () => {
    assert.equal(limitText(0), 'bez omezení');
    assert.equal(limitText(500), '500 kB/s');
    assert.equal(limitText(2048), '2 MB/s');
    assert.equal(limitInfo({ kbps: 300, schedule: null, now_kbps: 300 }), 'Teď platí: 300 kB/s.');
    assert.equal(limitInfo({
      kbps: 0, now_kbps: 0, schedule: { day_start: '08:00', day_end: '18:00', day_kbps: 512, night_kbps: 0 },
    }), 'Teď platí: bez omezení. Přes den 08:00–18:00 512 kB/s, jinak bez omezení.');
  });
});
