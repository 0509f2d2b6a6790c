// The status bar line of the watched folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { watchLine } from '../../web/watchfmt.js';

test('the watch line counts folders, waiting files and missing folders', () => {
  const f = (present = true, waiting = 0) => ({ path: '/x', present, waiting });
  const cases = [
    [null, ''],
    [{ watching: true, folders: [] }, ''],
    [{ watching: true, folders: [f()] }, 'sleduji 1 složku'],
    [{ watching: true, folders: [f(), f(true, 2), f(false, 0)] }, 'sleduji 3 složky · čeká 2 · chybí 1'],
    [{ watching: true, folders: [f(), f(), f(), f(), f()] }, 'sleduji 5 složek'],
    [{ watching: false, folders: [f()] }, 'sleduji 1 složku · nesleduje se'],
  ];
  for (const [v, want] of cases) assert.equal(watchLine(v), want, JSON.stringify(v));
});
