// The project tab in Chromium against the real program in browser mode and
// the stand-in server seeded with a project made of real pictures: choosing
// the project, its tree with thumbnails, downloads (a collection, selected
// photos, the whole project cancelled half-way and resumed), the upload
// destination and a partner's project reached through an invite.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { uploadStatus } from '../../web/project.js';
import { browser, openPage, startApp, startDevserver, stop, tempDir } from './harness.mjs';

const TOKEN = 'e2e-token-project-0123';
const MiB = 1024 * 1024;
const PROJECT = 'Svatba Testovi';

let server, app, b, page, src, dlDir;

// A JPEG test picture showing the counter n (each one different).
function picture(file, n, width = 640) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-ss', String(n), '-f', 'lavfi', '-i',
    `testsrc=size=${width}x${(width * 3) / 4}:rate=1`, '-frames:v', '1', file]);
}

// The project folder: each subfolder a collection, the photos directly in it
// photos in no collection; NAME.thumb_standard.jpg is the thumbnail of NAME,
// NAME.stream a video kept only in the streaming service.
function makeProject(root) {
  const dir = path.join(root, PROJECT);
  picture(path.join(dir, 'Obřad', 'IMG_0201.jpg'), 1);
  picture(path.join(dir, 'Obřad', 'IMG_0201.thumb_standard.jpg'), 1, 160);
  fs.writeFileSync(path.join(dir, 'Obřad', 'klip.mp4.stream'), '');
  picture(path.join(dir, 'Přípravy', 'IMG_0101.jpg'), 2);
  picture(path.join(dir, 'Přípravy', 'IMG_0101.thumb_standard.jpg'), 2, 160);
  picture(path.join(dir, 'Přípravy', 'IMG_0102.jpg'), 3);
  picture(path.join(dir, 'Přípravy', 'IMG_0102.thumb_standard.jpg'), 3, 160);
  fs.mkdirSync(path.join(dir, 'Velké'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'Velké', 'BIG_0001.jpg'), crypto.randomBytes(8 * MiB));
  picture(path.join(dir, 'IMG_0001.jpg'), 4);
  const other = path.join(root, 'Byt Testovi');
  picture(path.join(other, 'Interiér', 'IMG_0301.jpg'), 5);
  return [dir, other];
}

// A file to upload whose content no other file has.
function randomFile(name) {
  const file = path.join(tempDir('kms-e2e-upload-'), name);
  fs.writeFileSync(file, crypto.randomBytes(4096));
  return file;
}

const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const text = (sel) => page.textContent(sel);
const progress = () => text('#ws-progress-text');
const section = (title) => `#ws-body section.coll:has(.coll-title:text-is("${title}"))`;
const tile = (name) => `#ws-body .ptile:has(.tname:text-is("${name}"))`;

const waitProgress = (want) => page.waitForFunction((w) =>
  document.querySelector('#ws-progress-text').textContent === w, want);

// A page of the program whose waits wait for their condition: CTest bounds the suite.
async function open(where, program) {
  const p = await openPage(where, program);
  p.setDefaultTimeout(0);
  return p;
}

async function serverGet(p) {
  const res = await fetch(server.url + p, { headers: { Authorization: 'Bearer ' + TOKEN } });
  assert.equal(res.status, 200, p);
  return res.json();
}

before(async () => {
  src = tempDir('kms-e2e-project-');
  const [project, other] = makeProject(src);
  server = await startDevserver(TOKEN, ['--project', project, '--project', other, '--invite']);
  app = await startApp({ KAMVIO_TOKEN: TOKEN });
  await app.call('SelectInstance', await app.call('AddInstance', 'Testovací', server.url));
  dlDir = tempDir('kms-e2e-downloads-');
  b = await browser();
  page = await open(b, app);
});

after(async () => {
  if (b) await b.close();
  stop(app && app.child);
  stop(server && server.child);
});

describe('the project tab', () => {
  test('tenant and project are chosen and the tree shows with thumbnails', async () => {
    await page.click('#tabs button[data-tab="ws"]');
    await page.waitForFunction(() => document.querySelector('#ws-message').textContent === 'Vyber zakázku.');
    assert.equal(await page.isVisible('#ws-body'), false);
    // One tenant: shown, not choosable.
    assert.equal(await text('#ws-tenant option:checked'), 'Demo studio');
    assert.equal(await page.isDisabled('#ws-tenant'), true);
    assert.equal(await page.isDisabled('#ws-load'), true);
    const options = await page.$$eval('#ws-project option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.equal(options[0][1], '— vyber zakázku —');
    const [id, label] = options.find(([, t]) => t.startsWith(PROJECT));
    assert.match(label, /^Svatba Testovi \(\d+ fotek\)$/);

    await page.selectOption('#ws-project', id);
    await page.waitForSelector('#ws-body section.coll');
    const titles = await page.$$eval('#ws-body .coll-title', (els) => els.map((e) => e.textContent));
    assert.deepEqual(titles, ['Obřad', 'Přípravy', 'Velké', 'Mimo kolekce']);
    assert.equal(await page.isHidden('#ws-message'), true);
    assert.match(await text('#ws-fetched'), /^obsah ze \d+\. \d+\. \d{4}/);
    assert.match(await text('#ws-summary'), /^6 fotek · .* · na disku chybí 5 \(.*\) · 1 jen ve Streamu$/);
    assert.match(await text(`${section('Obřad')} .coll-sum`), /^2 fotek · .* · chybí 1$/);
    await page.waitForFunction(() => document.querySelector('#account-line').textContent === 'Demo studio › Svatba Testovi');

    // The three photos with thumbnails show them; the others their name alone.
    await page.waitForFunction(() => document.querySelectorAll('#ws-body .ptile img').length === 3);
    const pics = await page.$$eval('#ws-body .ptile:has(img)', (ts) => ts.map((t) => [t.querySelector('.tname').textContent,
      t.querySelector('img').src.slice(0, 23)]));
    assert.deepEqual(pics.sort(), [['IMG_0101.jpg', 'data:image/jpeg;base64,'], ['IMG_0102.jpg', 'data:image/jpeg;base64,'],
      ['IMG_0201.jpg', 'data:image/jpeg;base64,']]);
    assert.equal(await text(`${tile('klip.mp4')} .pic`), 'video');
    assert.equal(await text(`${tile('klip.mp4')} .badge`), 'jen ve Streamu');
    assert.match(await page.getAttribute(tile('IMG_0101.jpg'), 'title'), /^IMG_0101\.jpg · .* · source, thumb_standard$/);

    // A video only in the streaming service is not selected.
    await page.click(tile('klip.mp4'));
    await page.waitForFunction(() => document.querySelector('#toast').textContent === 'klip.mp4: jen ve Streamu — nelze stáhnout');
    assert.equal(await page.$$eval('#ws-body .ptile.sel', (ts) => ts.length), 0);
    assert.equal(await page.isDisabled('#ws-dl-selected'), true);

    const artifacts = process.env.KMS_ARTIFACTS || tempDir('kms-e2e-artifacts-');
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'project-tab.png') });
  });

  test('a chosen project that the filter hides stays, marked outside the filter', async () => {
    await page.selectOption('#ws-status', 'closed');
    await page.waitForFunction(() => document.querySelector('#ws-project option:checked').textContent
      === 'Svatba Testovi (mimo filtr)');
    assert.equal(await page.$$eval('#ws-project option', (os) => os.length), 2);
    await page.selectOption('#ws-status', 'open');
    await page.waitForFunction(() => document.querySelector('#ws-project option:checked').textContent.startsWith('Svatba Testovi ('));
    await page.waitForSelector('#ws-body section.coll');
  });

  test('the tree view, search and the box for missing photos', async () => {
    await page.click('#ws-tools button[data-view="tree"]');
    const row = await page.$$eval(`${section('Obřad')} .prow`, (rs) => rs.map((r) => [r.querySelector('.pname').firstChild.textContent,
      r.querySelector('.sub').textContent, r.querySelector('.pstate').textContent, r.querySelector('input').disabled]));
    assert.deepEqual(row, [['IMG_0201.jpg', 'source · thumb_standard', 'chybí', false], ['klip.mp4', 'source', 'jen ve Streamu', true]]);
    await page.fill('#ws-search', ' img_01 ');
    assert.deepEqual(await page.$$eval('#ws-body .pname', (els) => els.map((e) => e.firstChild.textContent)),
      ['IMG_0101.jpg', 'IMG_0102.jpg']);
    assert.equal(await text(`${section('Velké')} .coll-empty`), 'Nic neodpovídá filtru.');
    await page.fill('#ws-search', '');
    await page.check('#ws-missing');
    assert.equal(await page.$$eval(`${section('Obřad')} .prow`, (rs) => rs.length), 1);
    await page.uncheck('#ws-missing');
    await page.click('#ws-tools button[data-view="tiles"]');
    // Folding is remembered.
    await page.click(`${section('Velké')} .coll-head`);
    assert.equal(await page.$$eval(`${section('Velké')} .ptile`, (ts) => ts.length), 0);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('kamvio.ws')));
    assert.deepEqual(saved.closed, [await page.getAttribute(section('Velké'), 'data-key')]);
    await page.click(`${section('Velké')} .coll-head`);
    assert.equal(await page.$$eval(`${section('Velké')} .ptile`, (ts) => ts.length), 1);
  });

  test('a collection is downloaded into the chosen folder and verified', async () => {
    // The browser has no folder dialog: the folder is typed in.
    await page.click('#ws-dir-change');
    await page.fill('#ws-dir-input', dlDir);
    await page.click('#ws-dir-form button[type="submit"]');
    await page.waitForFunction((d) => document.querySelector('#ws-dir').textContent === d,
      path.join(dlDir, PROJECT));

    assert.equal(await text(`${section('Přípravy')} .coll-dl`), 'Stáhnout');
    await page.click(`${section('Přípravy')} .coll-dl`);
    await waitProgress('Hotovo (kolekce Přípravy): 2 staženo');
    for (const name of ['IMG_0101.jpg', 'IMG_0102.jpg']) {
      const got = path.join(dlDir, PROJECT, 'Přípravy', name);
      assert.equal(sha(got), sha(path.join(src, PROJECT, 'Přípravy', name)), name);
      assert.equal(fs.existsSync(got + '.part'), false);
    }
    // The tree is loaded again and shows what is on disk now.
    await page.waitForFunction(() => document.querySelector('#ws-body section.coll:nth-child(2) .coll-dl').textContent === 'Zkontrolovat');
    assert.match(await text(`${section('Přípravy')} .coll-sum`), / · vše na disku$/);
    assert.deepEqual(await page.$$eval(`${section('Přípravy')} .badge`, (bs) => bs.map((x) => x.textContent)),
      ['✓ na disku', '✓ na disku']);
  });

  test('selected photos are downloaded; starting clears the selection', async () => {
    await page.click(tile('IMG_0001.jpg'));
    await page.click(tile('IMG_0201.jpg'));
    assert.equal(await text('#ws-dl-selected'), 'Stáhnout vybrané (2)');
    assert.equal(await page.$$eval('#ws-body .ptile.sel', (ts) => ts.length), 2);
    await page.click(tile('IMG_0001.jpg'));
    await page.click(tile('IMG_0001.jpg'));
    await page.click('#ws-dl-selected');
    await waitProgress('Hotovo (2 vybraných fotek): 2 staženo');
    assert.equal(await page.$$eval('#ws-body .ptile.sel', (ts) => ts.length), 0);
    assert.equal(await text('#ws-dl-selected'), 'Stáhnout vybrané');
    await page.waitForFunction(() => [...document.querySelectorAll('#ws-body .ptile')].filter((t) =>
      ['IMG_0001.jpg', 'IMG_0201.jpg'].includes(t.querySelector('.tname').textContent) &&
      t.querySelector('.badge') && t.querySelector('.badge').textContent === '✓ na disku').length === 2);
    assert.equal(sha(path.join(dlDir, PROJECT, 'Mimo kolekce', 'IMG_0001.jpg')), sha(path.join(src, PROJECT, 'IMG_0001.jpg')));
  });

  test('the project download is cancelled half-way and resumed from its part file', async () => {
    const tree = await app.call('ProjectTree', false);
    const big = tree.collections.find((c) => c.title === 'Velké').photos[0];
    const target = path.join(dlDir, PROJECT, 'Velké', 'BIG_0001.jpg');
    // The asset's answer stops after 2 MiB until the download is cancelled.
    const res = await fetch(server.url + '/_faults', { method: 'POST', body: JSON.stringify({
      method: 'GET', path: '/api/v1/assets/' + big.asset_id, kind: 'stall_response', after_bytes: 2 * MiB,
      duration_ms: 600000, times: 1 }) });
    assert.equal(res.status, 200);

    await page.click('#ws-sync');
    await page.waitForFunction(() => document.querySelector('#ws-progress-text').textContent.endsWith(' · BIG_0001.jpg'));
    assert.match(await progress(), /^Stahuji zakázka Svatba Testovi: 4 z 6 · /);
    assert.equal(await page.isDisabled('#ws-sync'), true);
    while (!fs.existsSync(target + '.part') || fs.statSync(target + '.part').size < 2 * MiB) {
      await new Promise((r) => setTimeout(r, 20));
    }
    await page.click('#ws-dl-cancel');
    await waitProgress('Zrušeno (zakázka Svatba Testovi): 0 staženo, 3 už na disku, 1 jen ve Streamu');
    assert.equal(await page.isHidden('#ws-dl-cancel'), true);
    assert.equal(await page.isDisabled('#ws-sync'), false);
    assert.equal(fs.existsSync(target), false);
    assert.equal(fs.statSync(target + '.part').size, 2 * MiB);

    await page.click('#ws-sync');
    await waitProgress('Hotovo (zakázka Svatba Testovi): 1 staženo, 4 už na disku, 1 jen ve Streamu');
    assert.equal(sha(target), sha(path.join(src, PROJECT, 'Velké', 'BIG_0001.jpg')));
    assert.equal(fs.existsSync(target + '.part'), false);
    // The second request asked only for the rest.
    const asked = (await app.call('Journal', 0)).filter((e) => e.url.includes('/assets/' + big.asset_id));
    assert.deepEqual(asked.map((e) => [e.status, (e.req_header || {}).Range || '']).slice(-2),
      [[200, ''], [206, 'bytes=' + 2 * MiB + '-']]);
    await page.waitForFunction(() => document.querySelector('#ws-summary').textContent.includes('na disku chybí 0 ·'));
  });

  test('a download that runs when the page opens is followed there, and cancelled from it', async () => {
    const tree = await app.call('ProjectTree', false);
    const velke = tree.collections.find((c) => c.title === 'Velké');
    const target = path.join(dlDir, PROJECT, 'Velké', 'BIG_0001.jpg');
    fs.rmSync(target);
    const res = await fetch(server.url + '/_faults', { method: 'POST', body: JSON.stringify({
      method: 'GET', path: '/api/v1/assets/' + velke.photos[0].asset_id, kind: 'stall_response', after_bytes: MiB,
      duration_ms: 600000, times: 1 }) });
    assert.equal(res.status, 200);
    await app.call('DownloadStart', { scope: 'collection', collection_id: velke.id });
    const other = await open(b, app);
    await other.waitForFunction(() => document.querySelector('#ws-progress-text').textContent.startsWith('Stahuji kolekce Velké: 0 z 1 · '));
    await other.click('#tabs button[data-tab="ws"]');
    await other.click('#ws-dl-cancel');
    await other.waitForFunction(() => document.querySelector('#ws-progress-text').textContent === 'Zrušeno (kolekce Velké): 0 staženo');
    assert.equal((await app.call('DownloadStatus')).canceled, true);
    await other.close();
  });

  test('a collection becomes the destination and the next upload lands there', async () => {
    const tree = await app.call('ProjectTree', false);
    const obrad = tree.collections.find((c) => c.title === 'Obřad');
    await page.click(`${section('Obřad')} .coll-dest`);
    await page.waitForFunction(() => document.querySelector('#toast').textContent ===
      'Nová nahrávání půjdou do: Svatba Testovi › Obřad. Soubory už ve frontě zůstanou, kam byly.');
    await page.waitForFunction(() => document.querySelector('#ws-body section.coll .coll-dest').textContent === 'Nahrává se sem');
    assert.equal(await page.isDisabled(`${section('Obřad')} .coll-dest`), true);
    assert.equal(await text(`${section('Přípravy')} .coll-dest`), 'Nahrávat sem');
    assert.equal(await page.$$eval(`${section('Mimo kolekce')} .coll-dest`, (bs) => bs.length), 0);

    await page.click('#tabs button[data-tab="upload"]');
    assert.equal(await text('#dest-label'), 'Svatba Testovi › Obřad');
    assert.equal(await page.isVisible('#btn-dest-studio'), true);
    const file = randomFile('nahrano-do-obradu.jpg');
    await page.fill('#paths-input', file);
    await page.click('#btn-add-paths');
    await page.waitForSelector('#rows tr.file-row');
    await page.click('#btn-run');
    await page.waitForFunction(() => document.querySelector('#rows tr.file-row td.status').textContent === 'Hotovo',
      null);
    const listed = await serverGet(`/api/v1/collections/${obrad.id}/photos`);
    const names = listed.photos.map((p) => p.name);
    assert.ok(names.includes('nahrano-do-obradu.jpg'), JSON.stringify(listed));

    // Back to the Studio's inbox; "Změnit…" leads to the project tab.
    await page.click('#btn-dest-studio');
    await page.waitForFunction(() => document.querySelector('#dest-label').textContent === 'schránka Studia (Nahráno z Media Sync)');
    assert.equal(await page.isHidden('#btn-dest-studio'), true);
    assert.deepEqual(await app.call('UploadDest'), {});
    await page.click('#btn-dest-change');
    assert.equal(await page.isVisible('#ws-section'), true);
    await page.waitForFunction(() => document.querySelector('#ws-body section.coll .coll-dest').textContent === 'Nahrávat sem');
  });

  test('a partner project through an invite, with what this supplier uploaded there', async () => {
    await page.click('#btn-ws-invite');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'invite-code');
    await page.fill('#invite-code', server.invite.link);
    await page.click('#invite-form button[type="submit"]');
    const card = '#ws-grants .grant';
    await page.waitForSelector(card);
    assert.equal(await text('#ws-grants h3'), 'Zakázky od partnerů');
    assert.equal(await text(`${card} .pill`), 'aktivní');
    assert.match(await text(`${card} .grant-head .muted`), /^kolekce Fotky domu/);
    // Redeeming made it the destination.
    await page.waitForFunction(() => document.querySelector('#ws-grants .grant .grant-dest').textContent === 'Nahrává se sem');
    assert.match(await page.getAttribute(card, 'class'), /\bdest\b/);

    await page.click(`${card} .grant-uploads`);
    await page.waitForFunction(() => document.querySelector('#ws-grants .grant-list').textContent === 'Zatím nic nenahráno.');
    assert.equal(await text(`${card} .grant-uploads`), 'Skrýt nahraná');

    await page.click('#tabs button[data-tab="upload"]');
    assert.equal(await page.getAttribute('#dest-label', 'class'), 'partner');
    const file = randomFile('pro-makléře.jpg');
    await page.fill('#paths-input', file);
    await page.click('#btn-add-paths');
    await page.waitForFunction(() => document.querySelectorAll('#rows tr.file-row').length === 2);
    await page.click('#btn-run');
    await page.waitForFunction(() => [...document.querySelectorAll('#rows tr.file-row td.status')].every((t) =>
      t.textContent === 'Hotovo'));

    await page.click('#tabs button[data-tab="ws"]');
    await page.click(`${card} .grant-uploads`); // fold
    await page.click(`${card} .grant-uploads`); // and unfold: read again
    await page.waitForSelector(`${card} .grant-list table`);
    const rows = await page.$$eval(`${card} .grant-list tr`, (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    assert.equal(rows.length, 1);
    assert.equal(rows[0][0], 'pro-makléře.jpg');
    const [up] = await app.call('SupplierUploads', await page.getAttribute(card, 'data-id'));
    assert.equal(rows[0][2], uploadStatus(up.status));
    assert.match(rows[0][3], /^\d+\. \d+\. \d{4}/);
    assert.deepEqual(page.kmsErrors, []);
  });
});

// Counts in window.__answers[method] the answers to the method's calls that
// the page has taken in, each once what follows it (the drawing) has run: the
// count goes up in a task queued when the answer's JSON is read, after the
// microtasks that draw it.
async function countAnswers(p, method) {
  await p.evaluate((method) => {
    window.__answers = window.__answers || {};
    window.__answers[method] = 0;
    const fetch = window.fetch;
    window.fetch = async (...args) => {
      const res = await fetch(...args);
      if (String(args[0]).endsWith('/call/' + method)) {
        const json = res.json.bind(res);
        res.json = async () => {
          try {
            return await json();
          } finally {
            setTimeout(() => { window.__answers[method]++; });
          }
        };
      }
      return res;
    };
  }, method);
}

// Holds back the answer to the method's next call: `heldIn` resolves once the
// answer is in hand, `release` lets it reach the page; later calls pass.
async function holdFirstAnswer(p, method) {
  let held;
  const heldIn = new Promise((r) => { held = r; });
  let release;
  const released = new Promise((r) => { release = r; });
  let first = true;
  await p.route(`**/call/${method}`, async (route) => {
    if (!first) return route.continue();
    first = false;
    const res = await route.fetch();
    held();
    await released;
    return route.fulfill({ response: res });
  });
  return { heldIn, release };
}

describe('a workspace answer that comes after another filter was chosen', () => {
  test('is not drawn over the newer choice', async () => {
    const p = await open(b, app);
    try {
      await p.click('#tabs button[data-tab="ws"]');
      await p.waitForSelector(section('Obřad'));
      await countAnswers(p, 'Workspace');
      // The answer for "all" is held back until the one for "closed" is drawn.
      const { heldIn, release } = await holdFirstAnswer(p, 'Workspace');
      const projects = () => p.$$eval('#ws-project option', (os) => os.map((o) => o.textContent));
      await p.selectOption('#ws-status', 'all');
      await heldIn;
      await p.selectOption('#ws-status', 'closed');
      await p.waitForFunction(() => window.__answers.Workspace === 1);
      const closed = await projects();
      assert.ok(!closed.some((t) => t.startsWith('Byt Testovi')), closed.join(' | '));

      release();
      await p.waitForFunction(() => window.__answers.Workspace === 2);
      assert.deepEqual(await projects(), closed);
      assert.equal(await p.inputValue('#ws-status'), 'closed');

      await p.unrouteAll({ behavior: 'ignoreErrors' });
      await p.selectOption('#ws-status', 'open');
      await p.waitForFunction(() => window.__answers.Workspace === 3);
      assert.ok((await projects()).some((t) => t.startsWith('Byt Testovi')));
      assert.deepEqual(p.kmsErrors, []);
    } finally {
      await p.close();
    }
  });
});

describe('a tree answer that comes after another project was chosen', () => {
  test('is not drawn over the chosen project', async () => {
    const p = await open(b, app);
    try {
      await p.click('#tabs button[data-tab="ws"]');
      await p.waitForSelector(section('Obřad'));
      await countAnswers(p, 'ProjectTree');
      // The answer to "Načíst obsah" for this project is held back until
      // the other project's tree is drawn.
      const { heldIn, release } = await holdFirstAnswer(p, 'ProjectTree');
      await p.click('#ws-load');
      await heldIn;
      const options = await p.$$eval('#ws-project option', (os) => os.map((o) => [o.value, o.textContent]));
      const [other] = options.find(([, t]) => t.startsWith('Byt Testovi'));
      const [wedding] = options.find(([, t]) => t.startsWith(PROJECT));
      await p.selectOption('#ws-project', other);
      await p.waitForFunction(() => window.__answers.ProjectTree === 1);
      const titles = () => p.$$eval('#ws-body .coll-title', (els) => els.map((e) => e.textContent));
      assert.deepEqual(await titles(), ['Interiér']);

      release();
      await p.waitForFunction(() => window.__answers.ProjectTree === 2);
      assert.deepEqual(await titles(), ['Interiér']);
      assert.match(await p.textContent('#ws-summary'), /^1 fotek · /);
      assert.equal(await p.textContent('#ws-project option:checked'), options.find(([v]) => v === other)[1]);

      await p.unrouteAll({ behavior: 'ignoreErrors' });
      await p.selectOption('#ws-project', wedding);
      await p.waitForSelector(section('Obřad'));
      assert.deepEqual(p.kmsErrors, []);
    } finally {
      await p.close();
    }
  });
});

describe('thumbnails switched off', () => {
  test('tiles stay without pictures until the switch is turned on, then the visible ones get theirs', async () => {
    // A fresh program with its own cache, where no thumbnail is kept yet.
    const fresh = await startApp({ KAMVIO_TOKEN: TOKEN, XDG_CACHE_HOME: tempDir('kms-e2e-cache-') });
    const ctx = await b.newContext();
    try {
      await fresh.call('SelectInstance', await fresh.call('AddInstance', 'Testovací', server.url));
      await fresh.call('SetThumbnails', false);
      const { projects } = await fresh.call('Workspace', 'open');
      const project = projects.find((x) => x.title === PROJECT);
      await fresh.call('SelectProject', project.id, project.title);
      const p = await open(ctx, fresh);
      await p.click('#tabs button[data-tab="ws"]');
      await p.waitForSelector('#ws-body .ptile');
      // All three were asked for and came without a picture.
      await p.waitForFunction(() => {
        const q = window.__kmsProject.thumbQueue;
        return q.busy === 0 && q.thumbs.size === 3 && [...q.thumbs.values()].every((v) => v === '');
      });
      assert.equal(await p.$$eval('#ws-body .ptile img', (is) => is.length), 0);
      await p.click('#btn-settings');
      await p.waitForFunction(() => !document.querySelector("#set-thumbs").checked);
      await p.check('#set-thumbs');
      // The open panel leaves the tab's body a few pixels: the first row is
      // near the view and gets its picture at once, the rows below once the
      // panel is closed.
      await p.waitForFunction(() => document.querySelectorAll('#ws-body .ptile img').length >= 1);
      await p.click('#btn-settings');
      await p.waitForFunction(() => document.querySelectorAll('#ws-body .ptile img').length === 3);
      assert.equal((await fresh.call('Workspace', 'open')).thumbnails, true);
      assert.deepEqual(p.kmsErrors, []);
    } finally {
      await ctx.close();
      stop(fresh.child);
    }
  });
});

describe('a supplier without an access code', () => {
  let srv, sup, ctx;

  before(async () => {
    srv = await startDevserver(TOKEN, ['--invite']);
    sup = await startApp();
    await sup.call('SelectInstance', await sup.call('AddInstance', 'Partner', srv.url));
    ctx = await b.newContext();
  });

  after(async () => {
    if (ctx) await ctx.close();
    stop(sup && sup.child);
    stop(srv && srv.child);
  });

  test('sees the partner projects but no tenant or project choice', async () => {
    const p = await open(ctx, sup);
    await p.click('#tabs button[data-tab="ws"]');
    await p.waitForFunction(() => document.querySelector('#ws-message').textContent ===
      'Nejdřív se připoj k instanci Kamvio, nebo přidej zakázku kódem pozvánky od makléře.');
    await p.click('#btn-ws-invite');
    await p.fill('#invite-code', srv.invite.link);
    await p.click('#invite-form button[type="submit"]');
    await p.waitForSelector('#ws-grants .grant');
    assert.equal(await p.isHidden('#ws-message'), true);
    for (const id of ['#ws-tenant-box', '#ws-project-box', '#ws-status', '#ws-load', '#ws-tools', '#ws-body']) {
      assert.equal(await p.isHidden(id), true, id);
    }
    assert.equal(await p.textContent('#ws-grants .grant .grant-dest'), 'Nahrává se sem');
    // Without a code there is no Studio inbox to go back to.
    await p.click('#tabs button[data-tab="upload"]');
    assert.match(await p.textContent('#dest-label'), / › Fotky domu$/);
    assert.equal(await p.isHidden('#btn-dest-studio'), true);
    assert.deepEqual(p.kmsErrors, []);
  });
});
