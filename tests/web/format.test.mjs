// Formatting of sizes, speeds, durations and percentages.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { dur, duration, human, pctText, speedText } from '../../web/format.js';

test('sizes, speeds, durations and percentages', () => {
  const cases = [
    [human, [0], '0 B'],
    [human, [1023], '1023 B'],
    [human, [1536], '1.5 KiB'],
    [human, [50 * 1024 * 1024], '50.0 MiB'],
    [speedText, [0], '0 B/s'],
    [speedText, [999.4], '999 B/s'],
    [speedText, [999.6], '1.00 kB/s'],
    [speedText, [99_994], '99.99 kB/s'],
    [speedText, [99_996], '100.0 kB/s'],
    [speedText, [125_000, true], '1.00 Mbit/s'], // one million bits per second
    [speedText, [-5, true], '0 bit/s'],
    [duration, [0], ''],
    [duration, [59.9], '59 s'],
    [duration, [61], '1 min 1 s'],
    [duration, [3725], '1 h 2 min'],
    [dur, [0], '0 s'],
    [dur, [999.6], '1000 ms'],
    [dur, [2500], '2,5 s'],
    [dur, [65000], '1 min 5 s'],
    [pctText, [NaN], ''],
    [pctText, [9.96], '10.0 %'],
    [pctText, [42.9], '42 %'],
    [pctText, [120], '100 %'],
  ];
  for (const [fn, args, want] of cases) assert.equal(fn(...args), want, `${fn.name}(${args.join(', ')})`);
});
