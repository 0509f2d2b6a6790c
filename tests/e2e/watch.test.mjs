// Watched folders in the settings panel and the status bar: the page in
// Chromium against the real program in browser mode and the stand-in server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { browser, makeFiles, openPage, startApp, startDevserver, stop, tempDir } from './harness.mjs';

const TOKEN = 'e2e-token-0123456789';

let server, app, b;

before(async () => {
  server = await startDevserver(TOKEN);
  app = await startApp({ KAMVIO_TOKEN: TOKEN });
  await app.call('AddInstance', 'Testovací', server.url);
  await app.call('SetUploadDest', { project_id: 'p1', label: 'Svatba' });
  b = await browser();
});

after(async () => {
  if (b) await b.close();
  stop(app && app.child);
  stop(server && server.child);
});

test('a folder watched from the settings uploads what appears in it and can be removed', async () => {
  const page = await openPage(b, app);
  const dir = tempDir('kms-e2e-watch-');
  await page.click('#btn-settings');
  assert.equal(await page.isVisible('#watch-empty'), true);
  // A folder that does not exist is refused with the service's words.
  await page.fill('#watch-path', path.join(dir, 'neni'));
  await page.click('#watch-form button[type=submit]');
  await page.waitForFunction(() => /neexistuje/.test(document.querySelector('#toast').textContent));

  await page.fill('#watch-path', dir);
  await page.check('#watch-auto');
  await page.click('#watch-form button[type=submit]');
  await page.waitForFunction(() => document.querySelectorAll('#watch-list li').length === 1);
  assert.match(await page.textContent('#watch-list li'), /→ Svatba · nahrává sama/);
  await page.waitForFunction(() => document.querySelector('#sb-watch').textContent === 'sleduji 1 složku');

  // A new photo settles, is queued and goes up by itself.
  makeFiles(dir, ['IMG_0001.jpg']);
  await page.waitForFunction(
    () => [...document.querySelectorAll('#rows tr.file-row td.status')].some((t) => t.textContent === 'Hotovo'),
    null, { timeout: 30000 });
  assert.deepEqual(await page.$$eval('#rows tr.file-row .file-name', (els) => els.map((e) => e.textContent)),
    ['IMG_0001.jpg']);

  // The folder goes away: the list and the bar say so; removing it empties both.
  fs.rmSync(dir, { recursive: true, force: true });
  await page.waitForFunction(() => /chybí 1/.test(document.querySelector('#sb-watch').textContent));
  await page.click('#watch-list li button');
  await page.waitForFunction(() => document.querySelectorAll('#watch-list li').length === 0);
  assert.equal(await page.isHidden('#sb-watch'), true);
  await page.close();
});
