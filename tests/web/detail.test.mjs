// The rules of the file detail panel: state rows, metadata, timeline and
// transfers.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { eventRows, metaRows, realTime, stateRows, transferRows, transferTitle } from '../../web/detailfmt.js';

// Local times of one day, so that clock texts carry no date and no zone.
const NOW = new Date(2024, 4, 1, 12, 0, 0);
const at = (h, m, s, ms = 0) => new Date(2024, 4, 1, h, m, s, ms).toISOString();
const NEVER = '0001-01-01T00:00:00Z';

const rowsOf = (rows) => Object.fromEntries(rows.filter(([k]) => k));

describe('state and times', () => {
  const base = { name: 'a.jpg', path: '/foto/a.jpg', size: 123456789, status: 'done', added_at: at(10, 0, 0) };

  test('an uploaded item with stops, its hash and the announce', () => {
    const d = {
      ...base, sha256: 'ab'.repeat(32), hash_start: at(10, 0, 1), hash_end: at(10, 0, 3, 500), hash_ms: 2500,
      ready_at: at(10, 0, 4), upload_first: at(10, 0, 5), upload_last: at(10, 1, 0), upload_end: at(10, 2, 0),
      upload_ms: 100000, stops: 2, note: 'hotovo',
      announce: { upload_id: 'up-1', at: at(10, 0, 4), sha_sent: true },
    };
    const rows = stateRows(d, NOW);
    assert.deepEqual(rows.find(([k]) => k === ''), ['', 'ab'.repeat(32)], 'the hash on a row without a key');
    assert.deepEqual(rowsOf(rows), {
      Soubor: '/foto/a.jpg',
      Velikost: '117.7 MiB (123\u00a0456\u00a0789 B)', // Czech grouping: no-break spaces
      Stav: 'Hotovo — hotovo',
      'Přidáno do fronty': '10:00:00',
      'SHA-256': '10:00:01 → 10:00:03 · 2,5 s',
      'Zařazeno k nahrání': '10:00:04',
      'Nahrávání začalo': '10:00:05 · naposledy 10:01:00',
      'Nahrávání skončilo': '10:02:00',
      'Čistý čas nahrávání': '1 min 40 s · přerušeno 2× · průměrně 1.2 MiB/s',
      'Ohlášení serveru': '10:00:04 · up-1 · SHA doplněno',
    });
  });

  test('an item still waiting, held, with an error or without upload', () => {
    const waiting = rowsOf(stateRows({ ...base, status: 'hashing', hash_start: at(10, 0, 1), hash_ms: 900 }, NOW));
    assert.equal(waiting['SHA-256'], '10:00:01 → počítá se · 900 ms');
    assert.equal(waiting['Zařazeno k nahrání'], 'ještě ne');
    assert.equal(waiting['Nahrávání začalo'], undefined);
    assert.equal(waiting['Ohlášení serveru'], undefined);

    const fresh = rowsOf(stateRows({ ...base, status: 'queued', held: true, error: 'nelze číst' }, NOW));
    assert.equal(fresh.Stav, 'Pozastaveno — nelze číst');
    assert.equal(fresh['SHA-256'], 'ještě ne');

    const running = rowsOf(stateRows({ ...base, status: 'uploading', upload_first: at(10, 0, 5), upload_ms: 3000 }, NOW));
    assert.equal(running['Nahrávání skončilo'], 'ještě ne');
    assert.equal(running['Čistý čas nahrávání'], '3,0 s', 'no average before the end');

    const skipped = rowsOf(stateRows({ ...base, status: 'skipped', upload_end: at(10, 0, 9) }, NOW));
    assert.equal(skipped.Nahrávání, 'nebylo potřeba — 10:00:09');
  });

  test('the announce by what it holds', () => {
    const cases = [
      [{ error: 'formát nepodporován' }, 'odmítnuto — formát nepodporován'],
      [{ at: at(10, 0, 4) }, '10:00:04 · server soubor už má'],
      [{ upload_id: 'up-2', at: at(10, 0, 4) }, '10:00:04 · up-2'],
      [{}, undefined],
    ];
    for (const [announce, want] of cases) {
      assert.equal(rowsOf(stateRows({ ...base, announce }, NOW))['Ohlášení serveru'], want, JSON.stringify(announce));
    }
  });
});

describe('metadata', () => {
  test('a photo: rows for present values only, the maker left out when the model names it', () => {
    const m = {
      v: 1, reader: 'exiv2', format: 'cr3', taken_at_local: '2024-04-30T18:22:05', make: 'Canon',
      model: 'Canon EOS R5', serial: '012345', lens: 'RF24-70mm F2.8 L IS USM', width: 8192, height: 5464,
      orientation: 6, exposure_time: '1/250', f_number: 2.8, iso: 400, focal_length_mm: 35,
      location: { lat: 50.087451, lon: 14.420671, source: 'exif' }, read_ms: 12,
    };
    assert.deepEqual(metaRows(m), [
      ['Pořízeno', '2024-04-30 18:22:05 (čas fotoaparátu, bez zóny)'],
      ['Fotoaparát', 'Canon EOS R5'],
      ['Výrobní číslo fotoaparátu', '012345'],
      ['Objektiv', 'RF24-70mm F2.8 L IS USM'],
      ['Rozměry', '8192 × 5464 · orientace 6'],
      ['Expozice', '1/250 s · f/2.8 · ISO 400 · 35 mm'],
      ['Místo pořízení', '50.087451, 14.420671'],
      ['Formát', 'cr3 · čtečka exiv2 · 12 ms'],
    ]);
  });

  test('a video, a time with zone and a reading error', () => {
    const taken = new Date(2024, 3, 30, 18, 22, 5);
    const m = {
      v: 1, reader: 'ffprobe', make: 'SONY', model: 'ILCE-7M4', taken_at: taken.toISOString(), width: 3840,
      height: 2160, orientation: 1, duration_s: 83.4, frame_rate: 25, codec: 'h264', iso: 0, read_ms: 40,
      error: 'chybí stopa',
    };
    const rows = Object.fromEntries(metaRows(m));
    assert.equal(rows['Pořízeno'], taken.toLocaleString('cs-CZ') + ' (s časovou zónou)');
    assert.equal(rows['Fotoaparát'], 'SONY ILCE-7M4');
    assert.equal(rows['Rozměry'], '3840 × 2160');
    assert.equal(rows['Video'], '1 min 23 s · 25 fps · h264');
    assert.equal(rows['Expozice'], undefined, 'ISO 0 is no value');
    assert.equal(rows['Formát'], '? · čtečka ffprobe · 40 ms');
    assert.equal(rows['Chyba čtení'], 'chybí stopa');
    assert.deepEqual(metaRows(null), []);
  });
});

describe('timeline', () => {
  test('time since the previous event, labels, bytes and colours', () => {
    const rows = eventRows([
      { at: at(10, 0, 0), kind: 'added' },
      { at: at(10, 0, 2, 500), kind: 'hash_done' },
      { at: at(10, 0, 3), kind: 'upload_start' },
      { at: at(10, 0, 33), kind: 'failed', note: 'HTTP 500' },
      { at: at(10, 1, 0), kind: 'done', bytes: 2048 },
      { at: at(10, 1, 0), kind: 'whatever' },
    ], NOW);
    assert.deepEqual(rows.map((r) => r.cells), [
      ['10:00:00', '', 'přidáno do fronty', '', ''],
      ['10:00:02', '+2,5 s', 'SHA-256 spočítáno', '', ''],
      ['10:00:03', '+500 ms', 'nahrávání začalo', '', ''],
      ['10:00:33', '+30 s', 'chyba', '', 'HTTP 500'],
      ['10:01:00', '+27 s', 'nahráno', '2.0 KiB', ''],
      ['10:01:00', '+0 s', 'whatever', '', ''],
    ]);
    assert.deepEqual(rows.map((r) => r.cls), ['', '', '', 'st-err', 'st-ok', '']);
  });
});

describe('transfers', () => {
  const t = (over) => ({
    id: 1, status: 'done', upload_id: '', upload_creates: 1, stops: 0, error: '', synced_at: NEVER,
    upload_started_at: NEVER, upload_ended_at: NEVER, upload_ms: 0, target: '', patches: 0, patch_errors: 0,
    heads: 0, chunk_size: 0, bytes_sent: 0, bytes_confirmed: 0, avg_bps: 0, peak_bps: 0, concurrent_max: 0,
    concurrent_avg: 0, ...over,
  });

  test('an upload in full and one that never started, newest first', () => {
    const full = t({
      id: 7, status: 'failed', upload_started_at: at(10, 0, 3), upload_ended_at: at(10, 0, 33), upload_ms: 30000,
      target: 'tus', patches: 3, patch_errors: 1, heads: 2, chunk_size: 50 * 1024 * 1024,
      bytes_sent: 150 * 1024 * 1024, bytes_confirmed: 100 * 1024 * 1024, avg_bps: 5 * 1024 * 1024,
      peak_bps: 8 * 1024 * 1024, concurrent_max: 2, concurrent_avg: 1.46, http_proto: 'HTTP/1.1',
      run: { parallel: 3 },
    });
    const rows = transferRows([t({ id: 3, status: 'skipped' }), full], NOW);
    assert.deepEqual(rows[0].cells, [
      'chyba', '10:00:03 → 10:00:33 · 30 s', 'Kamvio (tus)', '3× PATCH, 1 chyb, 2× HEAD · chunk 50.0 MiB',
      '150.0 MiB (potvrzeno 100.0 MiB)', '5.0 MiB/s / 8.0 MiB/s', '2 (Ø 1.5) z 3', 'HTTP/1.1',
    ]);
    assert.deepEqual(rows[1].cells, ['server už má', '—', '—', '—', '—', '—', '—', '—']);
  });

  test('status labels, targets, a running upload and an unknown parallelism', () => {
    const running = t({
      status: 'running', target: 'stream', upload_started_at: at(10, 0, 3), upload_ms: 1500, concurrent_max: 1,
      concurrent_avg: 1, bytes_sent: 1000, bytes_confirmed: 1000,
    });
    const cells = transferRows([running], NOW)[0].cells;
    assert.deepEqual(cells.slice(0, 3), ['běží', '10:00:03 → … · 1,5 s', 'Cloudflare Stream']);
    assert.equal(cells[4], '1000 B', 'nothing unconfirmed');
    assert.equal(cells[6], '1 (Ø 1.0) z ?');
    assert.equal(transferRows([t({ status: 'removed' })], NOW)[0].cells[0], 'odebráno');
    assert.equal(transferRows([t({ status: 'weird' })], NOW)[0].cells[0], 'weird');
  });

  test('the tooltip', () => {
    assert.equal(transferTitle(t({ id: 4 })), 'přenos #4 · zatím jen v klientovi');
    assert.equal(transferTitle(t({
      id: 5, upload_id: 'up-9', upload_creates: 2, stops: 1, error: 'HTTP 410', synced_at: at(10, 5, 0),
    })), 'přenos #5 · upload up-9 · založeno 2× (vypršel) · přerušeno 1× · HTTP 410 · odesláno na server');
  });

  test('the zero time of the database is no time', () => {
    assert.equal(realTime(NEVER), false);
    assert.equal(realTime(''), false);
    assert.equal(realTime(at(10, 0, 0)), true);
  });
});
