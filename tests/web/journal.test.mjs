// The rules of the HTTP journal panel: classes, signature, filter, the
// detail's texts, the text form and the JSON export.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  REDACTION, answerText, durationText, entryClass, entryText, exportAll, exportContext, exportEntry, headerText,
  reqBodyText, respBodyText, shownEntries, signature, statusText, timeText,
} from '../../web/journalfmt.js';

// A local time, so that the expected clock text does not depend on the zone.
const AT = new Date(2024, 4, 1, 9, 5, 3, 7).toISOString();

function entry(over = {}) {
  return {
    id: 1, time: AT, method: 'GET', url: 'http://127.0.0.1:8080/api/v1/me', req_size: 0, status: 200,
    resp_size: 120, duration_ms: 42, done: true, ...over,
  };
}

describe('an entry in the list', () => {
  test('class, status, duration and answer by the state of the exchange', () => {
    const cases = [
      // [name, entry, class, status text, duration text]
      ['success', entry(), 'success', '200', '42 ms'],
      ['404 is a warning', entry({ status: 404 }), 'warning', '404', '42 ms'],
      ['401 is an error', entry({ status: 401 }), 'error', '401', '42 ms'],
      ['403 is an error', entry({ status: 403 }), 'error', '403', '42 ms'],
      ['503 is an error', entry({ status: 503 }), 'error', '503', '42 ms'],
      ['pending without status', entry({ status: 0, done: false }), '', '…', 'běží'],
      ['headers received', entry({ status: 200, done: false }), 'success', '200', 'běží'],
      ['failed before any answer', entry({ status: 0, error: 'spojení odmítnuto' }), 'error', 'chyba', '42 ms'],
      ['read error after a 200', entry({ error: 'čtení odpovědi: reset' }), 'error', '200', '42 ms'],
      ['pending with an error is not yet classed', entry({ status: 200, error: 'x', done: false }), '', '200', 'běží'],
    ];
    for (const [name, e, cls, st, dur] of cases) {
      assert.equal(entryClass(e), cls, name);
      assert.equal(statusText(e), st, name);
      assert.equal(durationText(e), dur, name);
    }
    assert.equal(answerText(entry()), '120 B');
    assert.equal(answerText(entry({ error: 'spojení odmítnuto' })), 'spojení odmítnuto');
  });

  test('time in 24-hour Czech style with milliseconds', () => {
    assert.equal(timeText(AT), '9:05:03.007');
    assert.equal(timeText(new Date(2024, 4, 1, 23, 59, 59, 999).toISOString()), '23:59:59.999');
  });
});

describe('the list', () => {
  const list = (n, over = () => ({})) => Array.from({ length: n }, (_, i) => entry({ id: i + 1, ...over(i) }));

  test('the signature follows the last 50 entries, so a change from pending to done shows with 60 entries', () => {
    const before = list(60, (i) => ({ done: i !== 59 }));
    const after = list(60);
    assert.notEqual(signature(before), signature(after));
    assert.match(signature(after), /^60:11d,12d,/);
    assert.equal(signature(after).split(',').length, 50);
    // Older entries than the last 50 do not count, the count does.
    assert.equal(signature(list(60, (i) => ({ done: i !== 0 }))), signature(after));
    assert.equal(signature([]), '0:');
  });

  test('"jen chyby" keeps errors and warnings in their order', () => {
    const all = [entry({ id: 1 }), entry({ id: 2, status: 404 }), entry({ id: 3, status: 0, done: false }),
      entry({ id: 4, status: 500 }), entry({ id: 5, status: 0, error: 'x' })];
    assert.deepEqual(shownEntries(all, true).map((e) => e.id), [2, 4, 5]);
    assert.deepEqual(shownEntries(all, false).map((e) => e.id), [1, 2, 3, 4, 5]);
    assert.deepEqual(shownEntries(null, false), []);
  });
});

describe('an entry in detail', () => {
  test('headers one per line sorted by name, or a dash', () => {
    assert.equal(headerText({ 'Tus-Resumable': '1.0.0', Authorization: 'Bearer <skryto>', Accept: 'a, b' }),
      'Accept: a, b\nAuthorization: Bearer <skryto>\nTus-Resumable: 1.0.0');
    assert.equal(headerText(undefined), '—');
    assert.equal(headerText({}), '—');
  });

  test('bodies as recorded, or what was not recorded', () => {
    const chunk = entry({ method: 'PATCH', req_size: 50 * 1024 * 1024, resp_size: 0 });
    assert.equal(reqBodyText(chunk), '(50.0 MiB dat souboru — nezaznamenává se)');
    assert.equal(respBodyText(chunk), '(bez těla)');
    assert.equal(reqBodyText(entry({ req_size: -1 })), '(bez těla)');
    assert.equal(respBodyText(entry({ resp_size: 2048 })), '(2.0 KiB, nezaznamenáno)');
    assert.equal(reqBodyText(entry({ req_body: '{"a": 1}', req_size: 8 })), '{"a": 1}');
    assert.equal(respBodyText(entry({ resp_body: 'ok' })), 'ok');
  });

  test('the text form', () => {
    const e = entry({
      method: 'POST', status: 503, error: '', req_header: { Authorization: 'Bearer <skryto>' }, req_body: '{}',
      req_size: 2, resp_header: { 'Content-Type': 'text/plain' }, resp_body: 'nedostupné', duration_ms: 7,
    });
    assert.equal(entryText(e), [
      '9:05:03.007  POST http://127.0.0.1:8080/api/v1/me', '→ 503 · 7 ms', '', 'POŽADAVEK',
      'Authorization: Bearer <skryto>', '', '{}', '', 'ODPOVĚĎ', 'Content-Type: text/plain', '', 'nedostupné',
    ].join('\n'));
    const failed = entryText(entry({ status: 0, error: 'spojení odmítnuto', resp_size: 0, duration_ms: 3 }));
    assert.equal(failed.split('\n')[1], '→ bez odpovědi · spojení odmítnuto · 3 ms');
    assert.equal(failed.split('\n')[4], '—');
  });
});

describe('the JSON export', () => {
  test('an entry: request and response with parsed bodies and notes', () => {
    const e = entry({
      id: 9, method: 'POST', req_header: { 'Content-Type': 'application/json' }, req_body: '{\n  "a": 1\n}',
      req_size: 12, resp_header: { 'Content-Type': 'text/plain' }, resp_body: 'x'.repeat(100), resp_size: 16385,
    });
    assert.deepEqual(exportEntry(e), {
      id: 9, time: AT, duration_ms: 42, finished: true,
      request: { method: 'POST', url: e.url, headers: { 'Content-Type': 'application/json' }, body: { a: 1 },
        body_size_bytes: 12 },
      response: { status: 200, headers: { 'Content-Type': 'text/plain' }, body: 'x'.repeat(100),
        body_size_bytes: 16385, body_note: 'zkráceno na prvních 16 KiB' },
      error: null,
    });
    // Key order is part of the export's form.
    assert.deepEqual(Object.keys(exportEntry(e)), ['id', 'time', 'duration_ms', 'finished', 'request', 'response',
      'error']);
  });

  test('notes by body and size', () => {
    const cases = [
      // [name, entry, request note, response note]
      ['16384 bytes are whole', entry({ resp_body: 'y', resp_size: 16384 }), undefined, undefined],
      ['a chunk is not recorded', entry({ method: 'PATCH', req_size: 1 << 20, resp_size: 0 }),
        'data souboru (chunk) se nezaznamenávají, jen velikost', undefined],
      ['a binary answer', entry({ resp_size: 5000 }), undefined, 'tělo se nezaznamenalo (binární data)'],
      ['unknown request length', entry({ req_size: -1, resp_size: 0 }), undefined, undefined],
    ];
    for (const [name, e, reqNote, respNote] of cases) {
      const x = exportEntry(e);
      assert.equal(x.request.body_note, reqNote, name);
      assert.equal(x.response.body_note, respNote, name);
      assert.equal('body_note' in x.request, reqNote !== undefined, name);
    }
    assert.equal(exportEntry(entry({ req_size: -1 })).request.body_size_bytes, 0);
  });

  test('the response is null while there is neither a status nor completion', () => {
    const pending = exportEntry(entry({ status: 0, done: false, resp_size: 0 }));
    assert.equal(pending.response, null);
    assert.equal(pending.finished, false);
    const failed = exportEntry(entry({ status: 0, error: 'spojení odmítnuto', resp_size: 0 }));
    assert.deepEqual(failed.response, { status: null, headers: {}, body: null, body_size_bytes: 0 });
    assert.equal(failed.error, 'spojení odmítnuto');
    assert.equal(exportEntry(entry()).request.body, null);
    assert.deepEqual(exportEntry(entry()).request.headers, {});
  });

  test('the context names the client, the server and what is hidden', () => {
    const now = new Date(Date.UTC(2024, 4, 1, 8, 0, 0));
    const settings = { version: '0.6.1', parallel: 2, chunk_mib: 50, server_url: 'http://127.0.0.1:8080' };
    const ctx = exportContext(settings, { version: '1.4', rev: '0123456789ab' }, 'Linux x86_64', now);
    assert.deepEqual(ctx, {
      source: 'Kamvio Media Sync — Deník HTTP', exported_at: '2024-05-01T08:00:00.000Z',
      client: { app: 'Kamvio Media Sync', version: '0.6.1', platform: 'Linux x86_64', parallel_uploads: 2,
        chunk_mib: 50 },
      server: { url: 'http://127.0.0.1:8080', version: '1.4', rev: '0123456789ab' },
      redaction: REDACTION,
    });
    assert.match(REDACTION, /<skryto>/);
    assert.equal(exportContext(settings, null, '', now).server.version, 'nezjištěno');
    assert.equal(exportContext(null, null, '', now).server.url, '');
    // A user name and password in the server's address stay out of an export meant to be passed on.
    assert.equal(exportContext({ server_url: 'https://jana:tajne@app.kamvio.cz/x' }, null, '', now).server.url,
      'https://app.kamvio.cz/x');
  });

  test('all listed entries, oldest first, with the filter', () => {
    const ctx = exportContext({}, null, '', new Date(0));
    const shown = shownEntries([entry({ id: 1 }), entry({ id: 2, status: 500 }), entry({ id: 3, status: 404 })], true);
    const text = exportAll(ctx, shown, true);
    const x = JSON.parse(text);
    assert.equal(x.filter, 'jen chyby');
    assert.deepEqual(x.entries.map((e) => e.id), [2, 3]);
    assert.equal(x.source, ctx.source);
    assert.match(text, /^\{\n {2}"source"/, 'indented by two spaces');
    assert.equal(JSON.parse(exportAll(ctx, [], false)).filter, 'vše');
  });
});
