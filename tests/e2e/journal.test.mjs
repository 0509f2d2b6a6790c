// The HTTP journal panel and the file detail panel in Chromium, against the
// real program in browser mode and the stand-in server: a failed request
// with the access code hidden everywhere on the page, the JSON export read
// back from the clipboard, and a file's detail followed during and after its
// upload. Screenshots of both panels are kept in the build folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { browser, closeSplash, startApp, startDevserver, stop, tempDir } from './harness.mjs';

// The access code; it must never reach the page.
const TOKEN = 'kmvu_e2e-journal-secret-7f3a9c';
const artifacts = process.env.KMS_ARTIFACTS || tempDir('kms-e2e-artifacts-');

let server, app, b, ctx;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  server = await startDevserver(TOKEN);
  app = await startApp({ KAMVIO_TOKEN: TOKEN });
  await app.call('AddInstance', 'Testovací', server.url);
  b = await browser();
  ctx = await b.newContext({
    viewport: { width: 1100, height: 760 }, permissions: ['clipboard-read', 'clipboard-write'],
  });
});

after(async () => {
  if (b) await b.close();
  stop(app && app.child);
  stop(server && server.child);
});

async function fault(f) {
  const res = await fetch(server.url + '/_faults', { method: 'POST', body: JSON.stringify(f) });
  assert.equal(res.ok, true, await res.text());
}

async function openPage() {
  const page = await ctx.newPage();
  page.setDefaultTimeout(0); // CTest bounds the suite; waits here wait for their condition
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.address);
  await page.waitForSelector('body[data-ready="true"]');
  await closeSplash(page);
  page.kmsErrors = errors;
  return page;
}

// Asks the server for the account; the client may retry a failure, and
// whether the call fails in the end does not matter here: the journal has
// the failed exchange.
const workspace = () => app.call('Workspace', 'open').catch(() => null);

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

async function toastAfter(page, click) {
  await page.evaluate(() => { document.getElementById('toast').hidden = true; });
  await click();
  await page.waitForSelector('#toast:not([hidden])');
  return { text: await page.textContent('#toast'), cls: await page.getAttribute('#toast', 'class') };
}

// Everything the page holds as markup and text, form values included.
const pageText = (page) => page.evaluate(() => document.documentElement.outerHTML + document.body.innerText +
  [...document.querySelectorAll('input, textarea')].map((e) => e.value).join('\n'));

// Holds every answer to the method's calls until the page's timer (counted
// in window.__ticks) has ticked twice more, or the panel is closed; a second
// call while one is held sets `overlap` (and window.__overlap, which ends the
// waits at once).
async function holdForTwoTicks(page, method, panel) {
  const held = { overlap: false };
  let inFlight = 0;
  await page.route(`**/call/${method}`, async (route) => {
    inFlight++;
    if (inFlight > 1) {
      held.overlap = true;
      await page.evaluate(() => { window.__overlap = true; });
    }
    const asked = await page.evaluate(() => window.__ticks);
    const res = await route.fetch();
    await page.waitForFunction(([n, id]) => window.__ticks >= n + 2 || window.__overlap ||
      document.getElementById(id).hidden, [asked, panel]);
    inFlight--;
    await route.fulfill({ response: res });
  });
  return held;
}

describe('the HTTP journal', () => {
  const failing = () => fault({
    method: 'GET', path: '/api/v1/me', times: 1, kind: 'status', status: 503, content_type: 'application/json',
    body: JSON.stringify({ error: 'údržba', session: { access_token: TOKEN, note: 'zpět za chvíli' } }),
  });

  test('a failed request opens from the status bar, with the access code hidden in its detail', async () => {
    await failing();
    await workspace();
    const page = await openPage();

    // The status bar counts the failure; its item opens the panel with only the errors.
    await page.waitForSelector('#sb-errors:text-matches("^chyby HTTP [1-9]")');
    await page.click('#sb-errors');
    await page.waitForSelector('#panel-journal:not([hidden])');
    assert.equal(await page.isChecked('#journal-errors'), true);
    assert.equal(await page.textContent('#journal-file'), app.home + '/http-journal.jsonl');
    const row = '#journal-rows .jrow:has(.jurl:text-matches("/api/v1/me$"))';
    await page.waitForSelector(row);
    const cells = await page.$$eval(`${row} > span`, (tds) => tds.map((t) => ({ text: t.textContent, cls: t.className })));
    assert.match(cells[0].text, /^\d{1,2}:\d\d:\d\d\.\d{3}$/);
    assert.equal(cells[1].text, 'GET');
    assert.equal(cells[2].text, server.url + '/api/v1/me');
    assert.deepEqual(cells[3], { text: '503', cls: 'st-err' });
    assert.match(cells[4].text, /^\d+ ms$/);
    // Only errors are listed.
    const shown = await page.$$eval('#journal-rows .jrow > span:nth-child(4)', (tds) => tds.map((t) => t.className));
    assert.ok(shown.every((c) => c === 'st-err' || c === 'st-warn'), shown.join());

    // The detail: scrubbed headers and bodies; a click inside it does not fold it.
    await page.click(row);
    const detail = `${row} + .jdetail`;
    await page.waitForSelector(detail);
    const blocks = await page.$$eval(`${detail} .jblock`, (els) => Object.fromEntries(
      els.map((e) => [e.querySelector('h4').textContent, e.querySelector('pre').textContent])));
    assert.match(blocks['Požadavek — hlavičky'], /^Authorization: Bearer <skryto>$/m);
    assert.equal(blocks['Požadavek — tělo'], '(bez těla)');
    assert.match(blocks['Odpověď — hlavičky'], /^Content-Type: application\/json/m);
    assert.deepEqual(JSON.parse(blocks['Odpověď — tělo']),
      { error: 'údržba', session: { access_token: '<skryto>', note: 'zpět za chvíli' } });
    await page.click(`${detail} .jblock pre`);
    assert.equal(await page.isVisible(detail), true);

    // The entry's JSON export shown, and copied as text.
    await page.click(`${detail} button:text-is("Zobrazit JSON")`);
    const shownJSON = JSON.parse(await page.textContent(`${detail} pre.jjson`));
    assert.equal(shownJSON.entry.request.headers.Authorization, 'Bearer <skryto>');
    assert.equal(await page.textContent(`${detail} .jbar button:first-child`), 'Skrýt JSON');
    const copied = await toastAfter(page, () => page.click(`${detail} button:text-is("Kopírovat jako text")`));
    assert.deepEqual(copied, { text: 'Záznam je ve schránce.', cls: 'toast ok' });
    const text = await clipboard(page);
    assert.match(text, new RegExp('^\\d{1,2}:\\d\\d:\\d\\d\\.\\d{3}  GET ' + server.url + '/api/v1/me\\n→ 503 · \\d+ ms\\n'));
    assert.match(text, /\nPOŽADAVEK\n(.+\n)*Authorization: Bearer <skryto>\n/);
    assert.doesNotMatch(text, new RegExp(TOKEN));

    // The unfolded detail and its export survive a redraw.
    await page.uncheck('#journal-errors');
    await page.waitForSelector(`${detail} pre.jjson`);

    await page.locator('#panel-journal').screenshot({ path: path.join(artifacts, 'journal-panel.png') });
    assert.equal((await pageText(page)).includes(TOKEN), false, 'the access code is nowhere on the page');
    assert.deepEqual(page.kmsErrors, []);
    await page.close();
  });

  test('the export is self-describing JSON of the listed entries, oldest first; clearing empties the list', async () => {
    await failing();
    await workspace();
    await fault({ method: 'GET', path: '/api/v1/me', times: 1, kind: 'status', status: 404, body: 'nic' });
    await workspace();
    const settings = await app.call('Settings');
    const page = await openPage();
    await page.click('#btn-journal');
    await page.waitForSelector('#journal-rows .jrow');
    await page.check('#journal-errors');
    // The filtered list replaces the whole one once its call is answered:
    // only then is every listed row an error or a warning.
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('#journal-rows .jrow')];
      return rows.some((r) => r.children[3].className === 'st-warn') &&
        rows.every((r) => ['st-err', 'st-warn'].includes(r.children[3].className));
    });

    const rows = await page.$$eval('#journal-rows .jrow', (trs) => trs.map((t) => Number(t.dataset.id)));
    const copied = await toastAfter(page, () => page.click('#journal-copy-all'));
    assert.deepEqual(copied, { text: `JSON ${rows.length} záznamů je ve schránce.`, cls: 'toast ok' });
    const raw = await clipboard(page);
    assert.equal(raw.includes(TOKEN), false);
    assert.match(raw, /^\{\n {2}"source": "Kamvio Media Sync — Deník HTTP",\n/);
    const x = JSON.parse(raw);
    assert.equal(x.filter, 'jen chyby');
    assert.ok(Math.abs(Date.parse(x.exported_at) - Date.now()) < 3600e3 && x.exported_at.endsWith('Z'));
    assert.deepEqual(x.client, {
      app: 'Kamvio Media Sync', version: settings.version, platform: await page.evaluate(() => navigator.platform),
      parallel_uploads: settings.parallel, chunk_mib: settings.chunk_mib,
    });
    assert.deepEqual(x.server, { url: server.url, version: '1.4', rev: '0123456789ab' });
    assert.match(x.redaction, /<skryto>/);
    // The listed entries, newest first on the page, are oldest first in the export.
    assert.deepEqual(x.entries.map((e) => e.id), [...rows].reverse());
    const me = x.entries.filter((e) => e.request.url === server.url + '/api/v1/me');
    const [e503, e404] = [me.find((e) => e.response.status === 503), me.find((e) => e.response.status === 404)];
    assert.equal(e503.request.method, 'GET');
    assert.equal(e503.request.headers.Authorization, 'Bearer <skryto>');
    assert.equal(e503.request.body, null);
    assert.equal(e503.finished, true);
    assert.equal(e503.error, null);
    assert.deepEqual(e503.response.body, { error: 'údržba', session: { access_token: '<skryto>', note: 'zpět za chvíli' } });
    assert.equal(e503.response.body_size_bytes > 0, true);
    assert.equal(e404.response.body, 'nic');
    assert.ok(x.entries.every((e) => e.response === null || e.response.status >= 400 || e.error));

    // Everything, when the filter is off.
    await page.uncheck('#journal-errors');
    await page.waitForFunction((n) => document.querySelectorAll('#journal-rows .jrow').length > n, rows.length);
    await toastAfter(page, () => page.click('#journal-copy-all'));
    const all = JSON.parse(await clipboard(page));
    assert.equal(all.filter, 'vše');
    assert.ok(all.entries.some((e) => e.response && e.response.status === 200));

    // Clearing: the entries are gone from the program and the panel.
    const last = Math.max(...all.entries.map((e) => e.id));
    await page.click('#journal-clear');
    await page.waitForFunction((last) => ![...document.querySelectorAll('#journal-rows .jrow')]
      .some((t) => Number(t.dataset.id) <= last), last);
    assert.equal((await app.call('Journal', 0)).filter((e) => e.id <= last).length, 0);
    await page.check('#journal-errors');
    await page.waitForSelector('#journal-rows .jempty:text-is("Zatím žádný požadavek.")');
    const empty = await toastAfter(page, () => page.click('#journal-copy-all'));
    assert.deepEqual(empty, { text: 'Deník je prázdný.', cls: 'toast error' });

    // The header button closes it again.
    await page.click('#btn-journal');
    assert.equal(await page.isHidden('#panel-journal'), true);
    assert.deepEqual(page.kmsErrors, []);
    await page.close();
  });

  test('entry texts from the server stay text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    await fault({ method: 'GET', path: '/api/v1/me', times: 1, kind: 'status', status: 500, body: evil });
    await workspace();
    const page = await openPage();
    await page.click('#btn-journal');
    const row = '#journal-rows .jrow:has(> span.st-err)';
    await page.waitForSelector(row);
    await page.click(row);
    await page.waitForSelector(`${row} + .jdetail`);
    assert.equal(await page.textContent(`${row} + .jdetail .jcols > div:nth-child(2) > .jblock:nth-child(2) pre`), evil);
    assert.equal(await page.$('#panel-journal img'), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.close();
  });

  test('a journal slower to answer than the refresh is still drawn, one request at a time', async () => {
    const page = await openPage();
    // Counts the ticks of the panel's refresh timer.
    await page.evaluate(() => {
      window.__ticks = 0;
      const every = window.setInterval;
      window.setInterval = (fn, ms, ...rest) =>
        every(ms === 1500 ? () => { window.__ticks++; fn(); } : fn, ms, ...rest);
    });
    const held = await holdForTwoTicks(page, 'Journal', 'panel-journal');
    await page.click('#btn-journal');
    await page.waitForFunction(() => document.querySelector('#journal-rows .jrow, #journal-rows .jempty') ||
      window.__overlap);
    assert.equal(held.overlap, false, 'a second journal request while the first had no answer');
    await page.click('#btn-journal');
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    assert.deepEqual(page.kmsErrors, []);
    await page.close();
  });
});

test('a long journal lists every entry and draws its rows as they come into view', async () => {
  const page = await openPage();
  const N = 450;
  const list = Array.from({ length: N }, (_, i) => ({
    id: i + 1, time: new Date(Date.UTC(2024, 4, 1, 8) + i * 1000).toISOString(), method: 'PATCH',
    url: `http://127.0.0.1/files/up-${i + 1}`, req_size: 1 << 20, status: i === 3 ? 409 : 204, resp_size: 0,
    duration_ms: 5, done: true,
  }));
  // The panel shown without its timer, so that the program's own journal does not replace the list.
  await page.evaluate((list) => {
    document.getElementById('panel-journal').hidden = false;
    window.__kmsPage.showJournal(list);
  }, list);
  const counts = await page.$$eval('#journal-rows .jpart', (ps) => ps.map((p) => Number(p.dataset.count)));
  assert.deepEqual(counts, [100, 100, 100, 100, 50]);
  assert.equal(await page.textContent('#journal-rows .jrow:first-child .jurl'), `http://127.0.0.1/files/up-${N}`);

  // Scrolled to the end: the oldest entries are drawn, and a row there unfolds.
  await page.$eval('#panel-journal', (p) => { p.scrollTop = p.scrollHeight; });
  const oldest = '#journal-rows .jrow[data-id="4"]';
  await page.waitForSelector(oldest);
  assert.equal(await page.textContent(`${oldest} > span:nth-child(4)`), '409');
  await page.click(oldest);
  assert.equal(await page.textContent(`${oldest} + .jdetail .jblock pre`), '—');
  assert.equal(await page.textContent(`${oldest} + .jdetail .jcols > div:first-child > .jblock:nth-child(2) pre`),
    '(1.0 MiB dat souboru — nezaznamenává se)');
  // The unfolded entry stays unfolded when the list is drawn again, its part at once.
  await page.evaluate((list) => window.__kmsPage.showJournal([...list, { ...list[0], id: 451 }]), list);
  await page.waitForSelector(`${oldest} + .jdetail`);
  assert.deepEqual(page.kmsErrors, []);
  await page.close();
});

// A small JPEG with camera tags, so that the detail has metadata to show.
function taggedPhoto(dir) {
  const p = path.join(dir, 'IMG_0042.jpg');
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=red:s=64x48', '-frames:v', '1', p]);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-Make=Canon', '-Model=Canon EOS R5', '-ISO=400',
    '-FNumber=2.8', '-ExposureTime=0.004', '-DateTimeOriginal=2024:04:30 18:22:05', p]);
  return p;
}

const detailRows = (page) => page.$$eval('#detail-list > dt', (dts) => Object.fromEntries(
  dts.filter((dt) => dt.textContent).map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));

describe('the file detail', () => {
  test('follows a file during and after its upload, and says when it has left the queue', async () => {
    const file = taggedPhoto(tempDir('kms-e2e-detail-'));
    // The first chunk waits on the server until the run is paused, so the
    // detail can be seen while the file uploads.
    await fault({ method: 'PATCH', path: '/files/', times: 1, kind: 'delay', duration_ms: 600000 });
    const page = await openPage();
    await page.fill('#paths-input', file);
    await page.click('#btn-add-paths');
    await page.click('#rows tr.file-row .file-name:text-is("IMG_0042.jpg")');
    await page.waitForSelector('#panel-detail:not([hidden])');
    // The panel opens at once and takes the file's name with the first answer.
    await page.waitForFunction(() => document.querySelector('#detail-title').textContent === 'IMG_0042.jpg');
    const size = fs.statSync(file).size;

    await page.click('#btn-run');
    await page.waitForFunction(() => {
      const dt = [...document.querySelectorAll('#detail-list > dt')].find((d) => d.textContent === 'Nahrávání skončilo');
      return dt && dt.nextElementSibling.textContent === 'ještě ne';
    });
    let rows = await detailRows(page);
    assert.equal(rows.Soubor, file);
    assert.ok(rows.Velikost.endsWith(` (${size.toLocaleString('cs-CZ')} B)`), rows.Velikost);
    assert.match(rows.Stav, /^Nahrávám/);
    assert.match(rows['SHA-256'], /^\d{1,2}:\d\d:\d\d → \d{1,2}:\d\d:\d\d · /);
    assert.match(rows['Nahrávání začalo'], /^\d{1,2}:\d\d:\d\d$/);
    // The metadata read here, before the bytes go.
    await page.waitForSelector('#detail-meta');
    const meta = await page.$$eval('#detail-meta > dt', (dts) => Object.fromEntries(
      dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    assert.equal(meta['Fotoaparát'], 'Canon EOS R5');
    assert.equal(meta['Rozměry'], '64 × 48');
    assert.equal(meta['Expozice'], '1/250 s · f/2.8 · ISO 400');
    assert.equal(meta['Pořízeno'], '2024-04-30 18:22:05 (čas fotoaparátu, bez zóny)');
    assert.match(meta['Formát'], / · čtečka exiv2 · \d+ ms$/);
    await page.waitForSelector('#detail-transfers tbody tr td:text-is("běží")');
    await page.locator('#panel-detail').screenshot({ path: path.join(artifacts, 'detail-panel-uploading.png') });

    // Paused and started again: the chunk goes through this time.
    await page.click('#btn-run:text-is("Pozastavit")');
    await page.click('#btn-run:text-is("Spustit")');
    await page.waitForFunction(() => {
      const dt = [...document.querySelectorAll('#detail-list > dt')].find((d) => d.textContent === 'Stav');
      return dt && dt.nextElementSibling.textContent.startsWith('Hotovo');
    });
    rows = await detailRows(page);
    assert.match(rows['Nahrávání skončilo'], /^\d{1,2}:\d\d:\d\d$/);
    assert.match(rows['Čistý čas nahrávání'], / · přerušeno 1× · průměrně .+\/s$/);
    assert.match(rows['Ohlášení serveru'], /^\d{1,2}:\d\d:\d\d · \S+/);
    const sha = await page.$$eval('#detail-list > dt', (dts) => dts.find((d) => d.textContent === '')
      .nextElementSibling.textContent);
    assert.match(sha, /^[0-9a-f]{64}$/);
    const events = await page.$$eval('#detail-events tbody tr', (trs) => trs.map((t) => ({
      label: t.children[2].textContent, cls: t.className,
    })));
    assert.equal(events[0].label, 'přidáno do fronty');
    assert.ok(events.some((e) => e.label === 'nahrávání přerušeno'));
    // The hash may still be added to the announce after the upload, so "nahráno" need not be last.
    assert.deepEqual(events.find((e) => e.label === 'nahráno'), { label: 'nahráno', cls: 'st-ok' });
    assert.ok(events.findIndex((e) => e.label === 'nahráno') > events.findIndex((e) => e.label === 'nahrávání přerušeno'));
    const transfers = await page.$$eval('#detail-transfers tbody tr', (trs) => trs.map((t) => ({
      status: t.children[0].textContent, target: t.children[2].textContent, title: t.title,
    })));
    // One transfer, paused once on the way.
    assert.equal(transfers.length, 1, JSON.stringify(transfers));
    assert.equal(transfers[0].status, 'hotovo');
    assert.equal(transfers[0].target, 'Kamvio (tus)');
    assert.match(transfers[0].title, /^přenos #\d+ · upload \S+ · přerušeno 1× · /);
    await page.locator('#panel-detail').screenshot({ path: path.join(artifacts, 'detail-panel-done.png') });

    // Removed from the queue while the panel is open.
    const { items } = await app.call('View');
    await app.call('Remove', items.find((it) => it.path === file).id);
    await page.waitForSelector('#detail-title:text-is("Soubor už ve frontě není")');
    assert.equal(await page.$eval('#detail-body', (e) => e.childElementCount), 0);
    assert.deepEqual(page.kmsErrors, []);
    await page.close();
  });

  test('a detail slower to answer than its one-second reload is drawn, one request at a time', async () => {
    const file = path.join(tempDir('kms-e2e-detail-slow-'), 'IMG_0077.jpg');
    fs.writeFileSync(file, 'not much of a picture');
    const page = await ctx.newPage();
    page.setDefaultTimeout(0);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // Counts the ticks of the page's one-second timer.
    await page.addInitScript(() => {
      window.__ticks = 0;
      const every = window.setInterval;
      window.setInterval = (fn, ms, ...rest) =>
        every(ms === 1000 ? () => { window.__ticks++; fn(); } : fn, ms, ...rest);
    });
    await page.goto(app.address);
    await page.waitForSelector('body[data-ready="true"]');
    await closeSplash(page);
    const held = await holdForTwoTicks(page, 'ItemDetail', 'panel-detail');
    await page.fill('#paths-input', file);
    await page.click('#btn-add-paths');
    await page.click('#rows tr.file-row .file-name:text-is("IMG_0077.jpg")');
    await page.waitForFunction(() => document.querySelector('#detail-title').textContent === 'IMG_0077.jpg' ||
      window.__overlap);
    assert.equal(held.overlap, false, 'a second detail request while the first had no answer');
    await page.click('#panel-detail [data-close]');
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    const { items } = await app.call('View');
    await app.call('Remove', items.find((it) => it.path === file).id);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
