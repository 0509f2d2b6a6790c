// The page in Chromium against the real program in browser mode and the
// stand-in server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { browser, closeSplash, makeFiles, openPage, startApp, startDevserver, stop, tempDir } from './harness.mjs';

const TOKEN = 'e2e-token-0123456789';

let server, app, idle, b;

before(async () => {
  server = await startDevserver(TOKEN);
  // The access code is answered from the environment instead of a keychain.
  app = await startApp({ KAMVIO_TOKEN: TOKEN });
  await app.call('AddInstance', 'Testovací', server.url);
  // A second program with no server, for tables fed by hand-made records.
  idle = await startApp();
  b = await browser();
});

after(async () => {
  if (b) await b.close();
  stop(app && app.child);
  stop(idle && idle.child);
  stop(server && server.child);
});

const statuses = (page) => page.$$eval('#rows tr.file-row td.status', (tds) => tds.map((t) => t.textContent));
const names = (page) => page.$$eval('#rows tr.file-row .file-name', (els) => els.map((e) => e.textContent));

async function addPaths(page, paths) {
  await page.fill('#paths-input', paths.join(';'));
  await page.click('#btn-add-paths');
}

describe('uploading through the page', () => {
  test('a folder is added, uploaded, filtered, sorted and grouped', async () => {
    const page = await openPage(b, app);
    const dir = tempDir('kms-e2e-photos-');
    makeFiles(dir, ['DCIM/100MSDCF/b2.jpg', 'DCIM/100MSDCF/b10.jpg', 'DCIM/101MSDCF/a1.jpg', 'DCIM/101MSDCF/clip.mp4']);
    await addPaths(page, [path.join(dir, 'DCIM')]);
    await page.waitForFunction(() => document.querySelectorAll('#rows tr.file-row').length === 4);
    assert.equal(await page.textContent('#count-text'), '4 souborů');

    await page.click('#btn-run');
    await page.waitForFunction(
      () => [...document.querySelectorAll('#rows tr.file-row td.status')].every((t) => t.textContent === 'Hotovo'),
      null, { timeout: 30000 });
    await page.waitForFunction(() => document.querySelector('#btn-run').textContent === 'Spustit');
    assert.match(await page.textContent('#count-line'), /^hotovo 4 · /);

    // Filter by kind and search.
    await page.selectOption('#kind', 'video');
    assert.deepEqual(await names(page), ['clip.mp4']);
    assert.equal(await page.textContent('#count-text'), 'zobrazeno 1 z 4');
    await page.selectOption('#kind', 'all');
    await page.fill('#search', '  B1 ');
    assert.deepEqual(await names(page), ['b10.jpg']);
    await page.fill('#search', '');
    await page.click('#filters button[data-status="failed"]');
    assert.equal(await page.textContent('#rows'), 'Filtru neodpovídá žádný soubor.');
    await page.click('#filters button[data-status="done"]');
    assert.equal(await page.textContent('#filters button[data-status="done"]'), 'Hotovo 4');

    // Names sort by value of their numbers, in Czech order.
    await page.selectOption('#sort', 'name');
    assert.deepEqual(await names(page), ['a1.jpg', 'b2.jpg', 'b10.jpg', 'clip.mp4']);
    await page.click('#dir');
    assert.deepEqual(await names(page), ['clip.mp4', 'b10.jpg', 'b2.jpg', 'a1.jpg']);
    assert.equal(await page.getAttribute('#dir', 'title'), 'Sestupně (klepni pro vzestupně)');
    await page.click('#dir');

    // Grouping by folder: labels start at the parent of the common folder.
    await page.check('#group');
    const labels = await page.$$eval('#rows tr.group-row .group-label', (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels, ['DCIM/100MSDCF', 'DCIM/101MSDCF']);
    const sum = await page.textContent('#rows tr.group-row .group-sum');
    assert.match(sum, /^2 soubory · .* · hotovo 2\/2 \(100 %\)$/);

    // The options survive a reload (local storage).
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    await closeSplash(page);
    assert.equal(await page.isChecked('#group'), true);
    assert.equal(await page.inputValue('#sort'), 'name');
    assert.deepEqual(page.kmsErrors, []);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  });

  test('a folder is held and resumed, and its armed removal expires', async () => {
    const page = await openPage(b, app);
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    await closeSplash(page);
    const dir = tempDir('kms-e2e-hold-');
    makeFiles(dir, ['Výlet/x1.jpg', 'Výlet/x2.jpg', 'Výlet/x3.jpg']);
    await addPaths(page, [path.join(dir, 'Výlet')]);
    await page.check('#group');
    // Labels start at the parent of the folder all queued files share, here the
    // temporary folder, so the label ends in the folder's name.
    const group = 'tr.group-row:has(.group-label:text-matches("/Výlet$"))';
    await page.waitForSelector(group);
    assert.match(await page.textContent(`${group} .group-sum`), /^3 soubory · /);

    await page.click(`${group} button:text-is("Pozastavit")`);
    await page.waitForFunction(() => [...document.querySelectorAll('tr.group-row .group-sum')]
      .some((e) => e.textContent.includes('pozastaveno 3')));
    const held = await page.$$eval('#rows tr.file-row', (rows) => rows
      .filter((r) => r.title.includes('Výlet')).map((r) => r.querySelector('td.status').textContent));
    assert.deepEqual(held, ['Pozastaveno', 'Pozastaveno', 'Pozastaveno']);

    await page.click(`${group} button:text-is("Pokračovat")`);
    await page.waitForFunction(() => ![...document.querySelectorAll('tr.group-row .group-sum')]
      .some((e) => e.textContent.includes('pozastaveno')));

    // The removal arms for 4 seconds and then returns to normal, removing nothing.
    await page.click(`${group} button:text-is("Odebrat")`);
    assert.equal(await page.textContent(`${group} button.armed`), 'Opravdu odebrat 3?');
    await page.waitForTimeout(4300);
    assert.equal(await page.$(`${group} button.armed`), null);
    assert.equal(await page.textContent(`${group} .group-actions button:last-child`), 'Odebrat');
    const view = await app.call('View');
    assert.equal(view.items.filter((it) => it.path.includes('Výlet')).length, 3);

    // Armed and clicked again: the folder's items leave the queue.
    await page.click(`${group} button:text-is("Odebrat")`);
    await page.click(`${group} button.armed`);
    await page.waitForSelector(group, { state: 'detached' });
    const after = await app.call('View');
    assert.equal(after.items.filter((it) => it.path.includes('Výlet')).length, 0);
    await page.close();
  });

  test('a failing call shows its error as a red toast', async () => {
    const page = await openPage(b, app);
    await page.click('#btn-add-files'); // a browser has no file dialog
    await page.waitForSelector('#toast:not([hidden])');
    assert.match(await page.textContent('#toast'), /dialog/);
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast error');
    await page.close();
  });
});

function item(i, over = {}) {
  const folder = i % 2 ? 'A' : 'B';
  return {
    id: 'id' + String(i).padStart(6, '0'), name: `f${i}.jpg`, path: `/data/${folder}/f${i}.jpg`,
    kind: 'photo', size: 1000 + i, status: 'queued', percent: 0, ...over,
  };
}

const totals = (n) => ({ items: n, pending: n, bytes: 1000 * n, bytes_done: 0, running: false });

describe('the table fed by hand-made records', () => {
  test('1,000 files draw 300 rows and the more row', async () => {
    const page = await openPage(b, idle);
    await page.evaluate(() => localStorage.clear());
    const items = Array.from({ length: 1000 }, (_, i) => item(i));
    await page.evaluate(({ items, totals }) => {
      window.__kmsPage.onQueue({ full: true, items, totals });
      window.__kmsPage.redrawNow();
    }, { items, totals: totals(1000) });
    assert.equal(await page.$$eval('#rows tr.file-row', (r) => r.length), 300);
    assert.equal(await page.textContent('#rows tr.more-row span'), 'Zobrazeno 300 z 1000 souborů. ');
    await page.click('#rows tr.more-row button:text-is("Zobrazit dalších 300")');
    assert.equal(await page.$$eval('#rows tr.file-row', (r) => r.length), 600);
    await page.selectOption('#sort', 'size');
    assert.equal(await page.$$eval('#rows tr.file-row', (r) => r.length), 300);
    await page.click('#rows tr.more-row button:text-is("Zobrazit vše")');
    assert.equal(await page.$$eval('#rows tr.file-row', (r) => r.length), 1000);
    assert.equal(await page.$('#rows tr.more-row'), null);

    // Grouped, the limit counts file rows across groups; later groups show only headers.
    await page.selectOption('#sort', 'added');
    await page.check('#group');
    assert.equal(await page.$$eval('#rows tr.file-row', (r) => r.length), 300);
    assert.equal(await page.$$eval('#rows tr.group-row', (r) => r.length), 2);
    assert.equal(await page.$$eval('#rows tr.more-row', (r) => r.length), 1);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  });

  test('partial records update items in place and ignore unknown ids', async () => {
    const page = await openPage(b, idle);
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    await closeSplash(page);
    const items = [item(1), item(2), item(3, { status: 'paused', hashed: true }), item(4, { status: 'paused' })];
    const feed = (d) => page.evaluate((d) => {
      window.__kmsPage.onQueue(d);
      window.__kmsPage.redrawNow();
    }, d);
    await feed({ full: true, items, totals: totals(4) });
    const before = await page.innerHTML('#rows');
    assert.deepEqual(await statuses(page), ['Čeká', 'Čeká', 'Pozastaveno', 'Pozastaveno']);
    // A paused item that is hashed counts under "Čeká na sync", an unhashed one under "Čeká".
    assert.equal(await page.textContent('#filters button[data-status="sync"]'), 'Čeká na sync 1');
    assert.equal(await page.textContent('#filters button[data-status="open"]'), 'Čeká 3');

    await feed({ full: false, items: [item(99, { status: 'done' })], totals: totals(4) });
    assert.equal(await page.innerHTML('#rows'), before);

    await feed({ full: false, items: [item(2, { status: 'uploading', percent: 42.5 })], totals: totals(4) });
    assert.deepEqual(await statuses(page), ['Čeká', 'Nahrávám', 'Pozastaveno', 'Pozastaveno']);
    assert.equal(await page.textContent('#rows tr[data-id="id000002"] .ptext'), '42 %');

    // A record without "full" replaces the whole list.
    await feed({ items: [item(7)], totals: totals(1) });
    assert.deepEqual(await names(page), ['f7.jpg']);
    await page.close();
  });

  test('texts from disk are shown as text, never as markup', async () => {
    const page = await openPage(b, idle);
    const evil = item(1, { name: '<img src=x onerror="window.__pwned=1">.jpg', error: '<b>chyba</b>', status: 'failed' });
    await page.evaluate((d) => {
      window.__kmsPage.onQueue(d);
      window.__kmsPage.redrawNow();
    }, { full: true, items: [evil], totals: totals(1) });
    assert.equal(await page.textContent('#rows .file-name'), evil.name);
    assert.equal(await page.$('#rows img'), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.close();
  });
});

describe('the queue area and the link to the program', () => {
  test('the drop outline shows over any part of the queue area, rows and the empty text too', async () => {
    const page = await openPage(b, idle);
    const outline = () => page.$eval('#queue', (e) => getComputedStyle(e).outlineStyle);
    const dragAt = (sel, phase) => page.$eval(sel, (e, phase) => {
      const r = e.getBoundingClientRect();
      return window.__kmsDrop(r.left + r.width / 2, r.top + r.height / 2, phase);
    }, phase);
    await dragAt('#empty p', 'over');
    assert.equal(await outline(), 'dashed');
    await dragAt('#empty p', 'leave');
    assert.equal(await outline(), 'none');

    await page.evaluate((d) => {
      window.__kmsPage.onQueue(d);
      window.__kmsPage.redrawNow();
    }, { full: true, items: [item(1), item(2)], totals: totals(2) });
    await dragAt('#rows tr.file-row td.progress', 'over');
    assert.equal(await outline(), 'dashed');
    assert.equal(await dragAt('#rows tr.file-row .file-name', 'drop'), true, 'a drop over a row is taken');
    await dragAt('#rows tr.file-row', 'leave');
    assert.equal(await outline(), 'none');
    await page.close();
  });

  test('a click on a file name opens its detail', async () => {
    const page = await openPage(b, app);
    const dir = tempDir('kms-e2e-detail-');
    const [file] = makeFiles(dir, ['detail.jpg']);
    await addPaths(page, [file]);
    await page.click('#rows tr.file-row .file-name:text-is("detail.jpg")');
    await page.waitForSelector('#panel-detail:not([hidden])');
    // The panel opens at once and takes the file's name with the first answer.
    await page.waitForSelector('#detail-title:text-is("detail.jpg")');
    const list = await page.$$eval('#detail-list > *', (els) => els.map((e) => e.textContent));
    assert.deepEqual(list.slice(0, 2), ['Soubor', file]);
    await page.waitForSelector('#detail-events tbody tr');
    assert.equal(await page.textContent('#detail-events tbody tr td:nth-child(3)'), 'přidáno do fronty');
    await page.close();
  });

  test('a broken event stream is shown, without a script error', async () => {
    const doomed = await startApp();
    const page = await openPage(b, doomed);
    stop(doomed.child);
    await page.waitForSelector('#lost:not([hidden])');
    assert.equal(await page.textContent('#lost'), 'Spojení s aplikací se přerušilo — čekám, až se obnoví…');
    assert.deepEqual(page.kmsErrors, []);
    await page.close();
  });
});

test('names from the configuration are shown as text in the instance row, the start screen and the panels', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  await idle.call('AddInstance', evil, 'http://127.0.0.1:9');
  const page = await openPage(b, idle, { splash: true });
  await page.waitForSelector('#splash-signin:not([hidden])');
  assert.equal(await page.textContent('#splash-instances button.on'), evil);
  assert.equal(await page.textContent('#splash-status'), evil + ' · 127.0.0.1:9 — nepřipojeno');
  await closeSplash(page);
  await page.click('#btn-connect');
  assert.equal(await page.textContent('#connect-title'), `Připojení k ${evil} (127.0.0.1:9)`);
  assert.match(await page.textContent('#instance-select'), /<img src=x/);
  assert.equal(await page.$('img'), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test('the upload limit is set in the settings panel and shown as in force', async () => {
  const page = await openPage(b, idle);
  await page.click('#btn-settings');
  await page.waitForSelector('#limit-form');
  await page.fill('#lim-kbps', '300');
  await page.click('#limit-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#lim-info').textContent === 'Teď platí: 300 kB/s.');
  assert.equal((await idle.call('UploadLimit')).kbps, 300);

  assert.equal(await page.isVisible('#lim-schedule'), false);
  await page.check('#lim-scheduled');
  assert.equal(await page.isVisible('#lim-schedule'), true);
  await page.fill('#lim-day-end', '08:00');
  await page.click('#limit-form button[type=submit]');
  assert.equal(await page.textContent('#lim-error'), 'Den musí začínat jindy, než končí.');
  assert.equal((await idle.call('UploadLimit')).schedule, null, 'a refused form saves nothing');

  await page.fill('#lim-day-end', '18:00');
  await page.fill('#lim-day', '2048');
  await page.click('#limit-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#lim-error').hidden);
  // The error is hidden when the form is sent; the save is answered later.
  let saved = await idle.call('UploadLimit');
  for (let i = 0; saved.schedule === null && i < 200; i++) {
    await new Promise((r) => setTimeout(r, 50));
    saved = await idle.call('UploadLimit');
  }
  assert.deepEqual(saved.schedule, { day_start: '08:00', day_end: '18:00', day_kbps: 2048, night_kbps: 0 });
  await idle.call('SetUploadLimit', { kbps: 0, schedule: null });
  await page.close();
});
