// The power rules of the page: the line that says why nothing moves and the
// battery threshold field.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { batteryValue, powerLine } from '../../web/powerfmt.js';

describe('power', () => {
  test('the pause reason comes before the power line', () => {
    const cases = [
      [{ pause_reason: 'pozastaveno: připojení je měřené', power: 'uspání počítače je blokováno, dokud přenos běží' },
        'pozastaveno: připojení je měřené'],
      [{ power: 'baterie pod 10 % — uspání počítače neblokuji' }, 'baterie pod 10 % — uspání počítače neblokuji'],
      [{ items: [] }, ''],
      [null, ''],
      ['text', ''],
    ];
    for (const [rec, want] of cases) assert.equal(powerLine(rec), want, JSON.stringify(rec));
  });

  test('the battery field: whole percents 0..100, anything else keeps the stored value', () => {
    const cases = [['20', 20], [' 0 ', 0], ['100', 100], ['', null], ['  ', null], ['101', null], ['-5', null],
      ['7.5', null], ['deset', null], [undefined, null]];
    for (const [text, want] of cases) assert.equal(batteryValue(text), want, String(text));
  });
});
