// The rules of the status bar, the settings form and the about panel.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  SETTING_FIELDS, addSample, connState, errorsItem, formatLines, mergeBar, protoText, queueText, registryRows,
  serverVersionText, settingError, speeds,
} from '../../web/netstatus.js';
import { Queue } from '../../web/queue.js';

describe('speed from traffic samples', () => {
  test('averages from the first sample not older than the window before the last', () => {
    const s = [];
    // 5 samples over 4 seconds; 1000 B/s up until 2 s, then 3000 B/s.
    for (const [t, sent] of [[0, 0], [1000, 1000], [2000, 2000], [3000, 5000], [4000, 8000]]) {
      addSample(s, t, { sent, received: sent / 2 });
    }
    assert.deepEqual(speeds(s, 3), { up: (8000 - 1000) / 3, down: (4000 - 500) / 3 });
    assert.deepEqual(speeds(s, 30), { up: 2000, down: 1000 }, 'the oldest sample when the window is longer');
    assert.deepEqual(speeds(s.slice(0, 1), 5), { up: 0, down: 0 });
  });

  test('samples older than 31 s are dropped', () => {
    const s = [];
    addSample(s, 0, { sent: 1, received: 1 });
    addSample(s, 31000, { sent: 2, received: 2 });
    assert.equal(s.length, 2);
    addSample(s, 31001, { sent: 3, received: 3 });
    assert.deepEqual(s.map((x) => x.t), [31000, 31001]);
  });
});

describe('the connection item', () => {
  const now = Date.parse('2024-05-01T10:00:00Z');
  const ago = (s) => new Date(now - s * 1000).toISOString();
  const signedIn = { server_url: 'https://app.kamvio.cz', logged_in: true, user: 'Jana' };
  const okPing = { ok: true, version: '1.4', rev: '0123456789ab', at: ago(1) };
  const never = '0001-01-01T00:00:00Z';

  test('conditions in their order', () => {
    const table = [
      ['no server', {}, okPing, null, 'grey', 'server nezadán'],
      ['failed check', signedIn, { ok: false, error: 'spojení odmítnuto' }, null, 'red', 'bez spojení s app.kamvio.cz'],
      // A 401 wins over a successful check.
      ['401', signedIn, okPing, { last_status: 401 }, 'amber', 'app.kamvio.cz: přihlášení neplatné'],
      ['recent failure', signedIn, okPing, { last_fail: ago(30), last_ok: never, last_error: 'x' },
        'amber', 'potíže se spojením s app.kamvio.cz'],
      ['failure after success', signedIn, okPing, { last_fail: ago(10), last_ok: ago(20) },
        'amber', 'potíže se spojením s app.kamvio.cz'],
      ['success after failure', signedIn, okPing, { last_fail: ago(30), last_ok: ago(10) },
        'green', 'připojeno k app.kamvio.cz · server 1.4 · 0123456'],
      ['old failure', signedIn, okPing, { last_fail: ago(70), last_ok: never },
        'green', 'připojeno k app.kamvio.cz · server 1.4 · 0123456'],
      ['no check yet', signedIn, null, null, 'grey', 'zjišťuji spojení s app.kamvio.cz…'],
      ['supplier', { server_url: 'https://app.kamvio.cz', supplier: true }, { ok: true, version: '1.4' }, null,
        'green', 'připojeno k app.kamvio.cz jako fotograf partnera · server 1.4'],
      ['not signed in', { server_url: 'https://app.kamvio.cz' }, { ok: true }, null,
        'amber', 'app.kamvio.cz dostupný, nepřihlášeno'],
    ];
    for (const [name, s, ping, net, tone, text] of table) {
      const c = connState(s, ping, net, now);
      assert.equal(c.text, text, name);
      assert.equal(c.tone, tone, name);
    }
    assert.equal(connState(signedIn, { ok: false, error: 'spojení odmítnuto' }, null, now).title, 'spojení odmítnuto');
    assert.match(connState(signedIn, okPing, null, now).title, /^Jana · poslední kontrola /);
  });
});

test('the other items', () => {
  assert.equal(protoText({ proto: 'HTTP/2.0', tls: 'TLSv1.3' }), 'HTTP/2 · TLSv1.3');
  assert.equal(protoText({ proto: 'HTTP/1.1' }), 'HTTP/1.1 · bez TLS');
  assert.equal(protoText({}), '');
  const s = { parallel: 2, hash_parallel: 4, chunk_mib: 50, queue_mode: 'sequential' };
  assert.equal(queueText(s, { running: false }), 'fronta stojí · 2 nahrávání · 4 SHA · postupně · chunk 50 MiB');
  assert.equal(queueText({ ...s, queue_mode: 'pipeline' }, { running: true, active: 1, hashing: 3 }),
    'nahrávám 1 z 2 · SHA 3 z 4 · chunk 50 MiB');
  assert.equal(errorsItem({ failed: 0 }), null);
  assert.deepEqual(errorsItem({ failed: 2, last_error: 'HTTP 500' }),
    { text: 'chyby HTTP 2', title: 'Poslední: HTTP 500. Klepni pro Deník HTTP.' });
});

test('status bar options merge over the defaults, item by item', () => {
  const o = mergeBar({ show: false, unit: 'bit', window: 7, ping: 0, items: { proto: true, conn: 'x' } });
  assert.equal(o.show, false);
  assert.equal(o.unit, 'bit');
  assert.equal(o.window, 5, 'a window that is not a choice keeps the default');
  assert.equal(o.ping, 0);
  assert.equal(o.items.proto, true);
  assert.equal(o.items.conn, true);
  assert.deepEqual(mergeBar('nonsense'), mergeBar(null));
});

test('settings values outside their ranges are refused with their message', () => {
  const field = (k) => SETTING_FIELDS.find((f) => f.key === k);
  const table = [
    ['chunk_mib', '4', false], ['chunk_mib', '5', true], ['chunk_mib', '200', true], ['chunk_mib', '201', false],
    ['chunk_mib', '50.5', false], ['parallel', '0', false], ['parallel', '3', true], ['parallel', '4', false],
    ['hash_parallel', '8', true], ['hash_parallel', '9', false], ['gap_threshold_gb', '0', true],
    ['gap_threshold_gb', '2,5', true], ['gap_threshold_gb', '2.3', false], ['gap_threshold_gb', '-0.5', false],
    ['parallel', '', false], ['parallel', 'dva', false],
  ];
  for (const [k, v, ok] of table) {
    assert.equal(settingError(field(k), v), ok ? '' : field(k).message, `${k}=${v}`);
  }
});

describe('the about panel', () => {
  test('registry rows appear only for present values', () => {
    assert.deepEqual(registryRows({ state: 'unsupported', last_ping: '0001-01-01T00:00:00Z', pings: 0 }),
      [['Stav', 'server zatím klienty neeviduje']]);
    const rows = registryRows({
      state: 'registered', install_id: 'inst', device_uuid: 'dev', session_uuid: 'sess', ip_seen: '127.0.0.1',
      last_ping: '2024-05-01T10:00:00Z', pings: 3,
      report: {
        app: { key: 'kamvio-media-sync', version: '0.6.1', build: 'abc123' },
        os: { family: 'linux', version: '6.1' },
        device: { vendor: 'Lenovo', model: 'T14', hostname: 'foto', hardware: { memory_bytes: 16 * 1024 ** 3 } },
      },
    }, new Date('2024-05-01T10:00:00Z'));
    const map = Object.fromEntries(rows);
    assert.equal(map['Stav'], 'ohlášeno');
    assert.equal(map['Systém'], 'linux 6.1');
    assert.equal(map['Počítač'], 'Lenovo T14 (foto)');
    assert.equal(map['Paměť'], '16.0 GiB');
    assert.match(map['Poslední ping'], / \(celkem 3\)$/);
    assert.equal(map['Hlášená verze'], 'kamvio-media-sync 0.6.1 (abc123)');
    assert.equal(registryRows({ state: 'weird' })[0][1], 'weird');
  });

  test('formats by group in their order, server version', () => {
    const formats = [
      { ext: '.mp4', group: 'video' }, { ext: '.jpg', group: 'photo' }, { ext: '.cr3', group: 'raw' },
      { ext: '.png', group: 'photo' },
    ];
    assert.deepEqual(formatLines(formats),
      [['Fotky', 'JPG, PNG'], ['RAW z fotoaparátů', 'CR3'], ['Videa', 'MP4']]);
    assert.equal(serverVersionText({ version: '1.4', rev: '0123456789ab' }), 'Kamvio 1.4 (0123456)');
    assert.equal(serverVersionText({}), 'nezjištěno');
  });
});

test('estimates survive a reload of the queue that carries none', () => {
  const q = new Queue();
  q.apply({ full: true, items: [{ id: 'a' }, { id: 'b' }], eta: { a: 60 } });
  const eta = q.estimates();
  assert.deepEqual(eta, { a: 60 });
  // The page's reload passes the kept estimates along with the new list.
  q.apply({ full: true, items: [{ id: 'a' }, { id: 'b' }, { id: 'c' }], eta });
  assert.deepEqual(q.items.map((it) => it.eta_s), [60, 0, 0]);
});
