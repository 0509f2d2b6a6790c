// The project tab's rules: choices, disk states, filters, summaries, the
// download text, partner projects and the thumbnail queue.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  THUMB_PARALLEL, ThumbQueue, collectionSummary, diskState, downloadPercent, downloadShown, downloadText, grantButton,
  grantDest, isCollectionDest, keepSelected, notDownloadable, photoShown, projectOptions, searchKey, tenantOptions,
  treeSummary, uploadStatus,
} from '../../web/project.js';

describe('the choices bar', () => {
  const view = {
    tenants: [{ id: 't1', name: 'Studio' }, { id: 't2', name: '' }], tenant: 't2',
    projects: [
      { id: 'p1', title: 'Svatba', client_name: 'Novákovi', status: 'open', photos: 12 },
      { id: 'p2', title: 'Byt', status: 'closed', photos: 0 },
    ],
  };

  test('tenants show their name, or their ID, with the current one chosen', () => {
    assert.deepEqual(tenantOptions(view), [
      { value: 't1', text: 'Studio', selected: false }, { value: 't2', text: 't2', selected: true }]);
  });

  test('projects: the empty entry, client names, counts, closed ones, and the chosen one outside the filter', () => {
    const cases = [
      ['', '— vyber zakázku —|Svatba · Novákovi (12 fotek)|Byt (0 fotek, uzavřená)', ''],
      ['p1', '— vyber zakázku —|Svatba · Novákovi (12 fotek)|Byt (0 fotek, uzavřená)', 'p1'],
      ['p9', '— vyber zakázku —|Svatba · Novákovi (12 fotek)|Byt (0 fotek, uzavřená)|Stará (mimo filtr)', 'p9'],
    ];
    for (const [project, texts, chosen] of cases) {
      const opts = projectOptions({ ...view, project, project_title: project === 'p9' ? 'Stará' : '' });
      assert.equal(opts.map((o) => o.text).join('|'), texts, project);
      assert.deepEqual(opts.filter((o) => o.selected).map((o) => o.value), [chosen], project);
    }
    // Without a title the ID stands in.
    assert.equal(projectOptions({ projects: [], project: 'p9' })[1].text, 'p9 (mimo filtr)');
  });
});

describe('photos', () => {
  const ph = (over) => ({ id: 'x', name: 'IMG_0001.jpg', downloadable: true, on_disk: false, size: 2048, ...over });

  test('the disk state of a photo', () => {
    const cases = [
      [ph({ downloadable: false, reason: 'video_stream_no_original' }), 'jen ve Streamu', 'warn', false],
      [ph({ downloadable: false, reason: 'no_source' }), 'nelze stáhnout', 'warn', false],
      [ph({ on_disk: true }), '✓ na disku', 'ok', false],
      [ph({}), 'chybí', '', true],
    ];
    for (const [p, text, tone, missing] of cases) assert.deepEqual(diskState(p), { text, tone, missing });
    assert.equal(notDownloadable(ph({ name: 'klip.mp4', downloadable: false, reason: 'video_stream_no_original' })),
      'klip.mp4: jen ve Streamu — nelze stáhnout');
  });

  test('the search text and the box "jen co chybí na disku"', () => {
    const cases = [
      [ph({}), '  img_00 ', false, true],
      [ph({}), 'dsc', false, false],
      [ph({ on_disk: true }), '', true, false],
      [ph({ downloadable: false }), '', true, false],
      [ph({}), '', true, true],
    ];
    for (const [p, q, missing, want] of cases) assert.equal(photoShown(p, searchKey(q), missing), want, q);
  });

  test('selected photos no longer in the tree are dropped', () => {
    const tree = { collections: [{ photos: [{ id: 'a' }] }, { photos: [{ id: 'b' }] }] };
    assert.deepEqual([...keepSelected(new Set(['a', 'b', 'gone']), tree)], ['a', 'b']);
  });
});

test('summaries of the project and of a collection', () => {
  assert.equal(treeSummary({ photos: 3, bytes: 3072, missing: 0, missing_bytes: 0, unavailable: 0 }),
    '3 fotek · 3.0 KiB · na disku chybí 0');
  assert.equal(treeSummary({ photos: 3, bytes: 3072, missing: 2, missing_bytes: 2048, unavailable: 1 }),
    '3 fotek · 3.0 KiB · na disku chybí 2 (2.0 KiB) · 1 jen ve Streamu');
  assert.equal(collectionSummary({ photos: [{}, {}], bytes: 1024, missing: 1 }), '2 fotek · 1.0 KiB · chybí 1');
  assert.equal(collectionSummary({ photos: [{}], bytes: 1024, missing: 0 }), '1 fotek · 1.0 KiB · vše na disku');
});

describe('the download progress', () => {
  const base = { label: 'kolekce Obřad', files: 4, done: 1, fetched: 1, skipped: 0, unavailable: 1, failed: 0,
    bytes: 4096, bytes_done: 1024, errors: [] };

  test('while running and when finished', () => {
    const cases = [
      [{ ...base, running: true, current: 'IMG_2.jpg' },
        'Stahuji kolekce Obřad: 2 z 4 · 1.0 KiB z 4.0 KiB · IMG_2.jpg', false],
      [{ ...base, running: true }, 'Stahuji kolekce Obřad: 2 z 4 · 1.0 KiB z 4.0 KiB', false],
      [{ ...base, running: false, fetched: 0, skipped: 0, unavailable: 0 }, 'Hotovo (kolekce Obřad): 0 staženo', false],
      [{ ...base, running: false, canceled: true, skipped: 2 },
        'Zrušeno (kolekce Obřad): 1 staženo, 2 už na disku, 1 jen ve Streamu', false],
      [{ ...base, running: false, failed: 2, errors: ['a.jpg: x', 'b.jpg: y'] },
        'Hotovo (kolekce Obřad): 1 staženo, 1 jen ve Streamu, 2 chyb', true],
    ];
    for (const [st, text, error] of cases) {
      const got = downloadText(st);
      assert.equal(got.text, text);
      assert.equal(got.error, error, text);
    }
    assert.equal(downloadText({ ...base, errors: ['a.jpg: x', 'b.jpg: y'] }).title, 'a.jpg: x\nb.jpg: y');
  });

  test('the bar: bytes, files when the size is unknown, never past 100 %', () => {
    assert.equal(downloadPercent(base), 25);
    assert.equal(downloadPercent({ ...base, bytes: 0 }), 25);
    assert.equal(downloadPercent({ ...base, bytes_done: 9000 }), 100);
    assert.equal(downloadPercent({ files: 0, bytes: 0 }), 0);
  });

  test('shown while running and after a job with files', () => {
    assert.equal(downloadShown({ running: true, files: 0 }), true);
    assert.equal(downloadShown({ running: false, files: 2 }), true);
    assert.equal(downloadShown({ running: false, files: 0, errors: [] }), false);
  });
});

describe('the upload destination', () => {
  test('a collection is the destination only when not a partner\'s', () => {
    const d = { project_id: 'p', collection_id: 'c', label: 'P › C' };
    assert.equal(isCollectionDest(d, 'p', 'c'), true);
    assert.equal(isCollectionDest({ ...d, supplier: true, grant_id: 'g' }, 'p', 'c'), false);
    assert.equal(isCollectionDest(d, 'p', 'other'), false);
    assert.equal(isCollectionDest({ project_id: 'p' }, 'p', ''), false);
  });

  test('a grant\'s button: an expired or revoked grant cannot be chosen; the destination says so', () => {
    const g = (status) => ({ id: 'g1', status, label: 'Reality', project: { id: 'p' }, collection: { id: 'c', title: 'Fotky' } });
    const cases = [
      [g('active'), {}, 'Nahrávat sem', false, ''],
      [g('expired'), {}, 'Nahrávat sem', true, 'Pozvánka už neplatí — o novou požádej makléře'],
      [g('revoked'), {}, 'Nahrávat sem', true, 'Pozvánka už neplatí — o novou požádej makléře'],
      [g('active'), { grant_id: 'g1', supplier: true }, 'Nahrává se sem', true, ''],
    ];
    for (const [grant, dest, text, disabled, title] of cases) {
      const b = grantButton(grant, dest);
      assert.deepEqual([b.text, b.disabled, b.title], [text, disabled, title], grant.status);
    }
    assert.deepEqual(grantDest(g('active')),
      { project_id: 'p', collection_id: 'c', label: 'Reality › Fotky', supplier: true, grant_id: 'g1' });
  });

  test('upload states of a supplier', () => {
    assert.deepEqual(['uploading', 'ready', 'cancelled', 'weird'].map(uploadStatus),
      ['nahrává se', 'hotovo', 'zrušeno', 'weird']);
  });
});

describe('the thumbnail queue', () => {
  // A fetch whose answers the test releases one by one.
  function pending() {
    const calls = [];
    const fetch = (id) => new Promise((resolve, reject) => calls.push({ id, resolve, reject }));
    return { calls, fetch };
  }
  const settle = () => new Promise((r) => setImmediate(r));

  test('40 visible tiles: never more than 4 requests at once, each ID asked for once', async () => {
    const { calls, fetch } = pending();
    const applied = [];
    let inFlight = 0, most = 0;
    const q = new ThumbQueue((id) => {
      inFlight++;
      most = Math.max(most, inFlight);
      return fetch(id).finally(() => { inFlight--; });
    }, (id, url) => applied.push([id, url]));
    for (let i = 0; i < 40; i++) q.want('t' + (i % 30)); // 10 tiles share a thumbnail with another
    assert.equal(calls.length, THUMB_PARALLEL);
    let answered = 0;
    while (answered < calls.length) {
      calls[answered].resolve(calls[answered].id === 't3' ? '' : 'data:image/webp;base64,' + calls[answered].id);
      answered++;
      await settle();
      assert.ok(calls.length - answered <= THUMB_PARALLEL);
    }
    assert.equal(most, THUMB_PARALLEL);
    assert.equal(calls.length, 30);
    assert.equal(new Set(calls.map((c) => c.id)).size, 30);
    assert.equal(applied.length, 29); // t3 came without a picture
    // A known picture is applied at once, without a request.
    q.want('t1');
    assert.deepEqual(applied.at(-1), ['t1', 'data:image/webp;base64,t1']);
    assert.equal(calls.length, 30);
  });

  test('empty answers are asked for again after the switch is turned on, failures are not', async () => {
    const { calls, fetch } = pending();
    const q = new ThumbQueue(fetch, () => {});
    q.want('empty');
    q.want('bad');
    calls[0].resolve('');
    calls[1].reject(new Error('500'));
    await settle();
    q.want('empty');
    q.want('bad');
    assert.equal(calls.length, 2);
    q.forgetEmpty();
    q.want('empty');
    q.want('bad');
    assert.deepEqual(calls.map((c) => c.id), ['empty', 'bad', 'empty']);
  });

  test('a tile that left the view before its turn is not asked for; one asked for already is not withdrawn', async () => {
    const { calls, fetch } = pending();
    const q = new ThumbQueue(fetch, () => {});
    for (const id of ['a', 'b', 'c', 'd', 'e', 'f', 'g']) q.want(id);
    q.drop('a'); // asked for already
    q.drop('e');
    q.drop('g');
    q.want('g'); // back in view
    for (let i = 0; i < calls.length; i++) {
      calls[i].resolve('');
      await settle();
    }
    assert.deepEqual(calls.map((c) => c.id), ['a', 'b', 'c', 'd', 'f', 'g']);
    q.want('e'); // in view again later: asked for then
    assert.equal(calls.at(-1).id, 'e');
  });

  test('a reset forgets pictures; an answer of the time before is not kept', async () => {
    const { calls, fetch } = pending();
    const q = new ThumbQueue(fetch, () => {});
    q.want('a');
    q.reset();
    calls[0].resolve('data:old');
    await settle();
    assert.equal(q.thumbs.has('a'), false);
    q.want('a');
    assert.equal(calls.length, 2);
  });
});
