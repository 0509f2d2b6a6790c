// The page and the computer's power and network: the settings panel's power
// settings with the window's defaults, and the line under the queue and in
// the status bar that says an upload waits for a network that is not
// metered. Runs on the private system bus of tests/power/with_dbusmock.sh,
// whose mocked NetworkManager the test switches with gdbus.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { browser, makeFiles, openPage, startApp, startDevserver, stop, tempDir } from './harness.mjs';

const TOKEN = 'e2e-token-power-0123';
const NM = 'org.freedesktop.NetworkManager';

function gdbus(...args) {
  return execFileSync('gdbus', ['call', '--system', ...args], { encoding: 'utf8' });
}

// NetworkManager's Metered: 1 yes, 2 no; added to the mock on first use.
let meteredAdded = false;
function setMetered(v) {
  if (!meteredAdded) {
    gdbus('--dest', NM, '--object-path', '/org/freedesktop/NetworkManager', '--method',
      'org.freedesktop.DBus.Mock.AddProperty', NM, 'Metered', '<uint32 0>');
    meteredAdded = true;
  }
  gdbus('--dest', NM, '--object-path', '/org/freedesktop/NetworkManager', '--method',
    'org.freedesktop.DBus.Properties.Set', NM, 'Metered', `<uint32 ${v}>`);
}

let server, app, b;

before(async () => {
  setMetered(2);
  server = await startDevserver(TOKEN);
  app = await startApp({ KAMVIO_TOKEN: TOKEN });
  await app.call('AddInstance', 'Testovací', server.url);
  b = await browser();
});

after(async () => {
  if (b) await b.close();
  stop(app && app.child);
  stop(server && server.child);
});

describe('power and metered networks in the page', () => {
  test('the settings show the window defaults and a change is stored', async () => {
    const page = await openPage(b, app);
    await page.click('#btn-settings');
    await page.waitForSelector('#panel-settings', { state: 'visible' });
    assert.equal(await page.isChecked('#set-keep-awake'), true);
    assert.equal(await page.inputValue('#set-keep-awake-battery'), '10');
    assert.equal(await page.isChecked('#set-metered'), false, 'the window pauses over a metered network');
    await page.fill('#set-keep-awake-battery', '20');
    await page.dispatchEvent('#set-keep-awake-battery', 'change');
    const cfgPath = path.join(app.home, 'config.json');
    for (let i = 0; i < 200; i++) {
      const cfg = JSON.parse(fs.readFileSync(cfgPath, 'utf8'));
      if (cfg.keep_awake_battery === 20) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    assert.equal(JSON.parse(fs.readFileSync(cfgPath, 'utf8')).keep_awake_battery, 20);
    assert.deepEqual(page.kmsErrors, []);
    await page.close();
  });

  test('an upload over a metered network waits and says why, and goes on after it', async () => {
    const page = await openPage(b, app);
    const dir = tempDir('kms-e2e-power-');
    makeFiles(dir, ['a.jpg', 'b.jpg']);
    await app.call('AddPaths', [dir]);
    await page.waitForFunction(() => document.querySelectorAll('#rows tr.file-row').length === 2);
    setMetered(1);
    // The program has seen the change once its status says so.
    for (let i = 0; i < 400 && !(await app.call('PowerStatus')).metered; i++) await new Promise((r) => setTimeout(r, 25));
    await page.click('#btn-run');
    await page.waitForFunction(() => document.querySelector('#queue-power').textContent ===
      'pozastaveno: připojení je měřené' && !document.querySelector('#queue-power').hidden);
    assert.equal(await page.textContent('#sb-power'), 'pozastaveno: připojení je měřené');
    await page.screenshot({ path: path.join(process.env.KMS_ARTIFACTS || dir, 'power-metered.png') });
    setMetered(2);
    await page.waitForFunction(
      () => [...document.querySelectorAll('#rows tr.file-row td.status')].every((t) => t.textContent === 'Hotovo'),
      null, { timeout: 30000 });
    await page.waitForFunction(() => document.querySelector('#queue-power').hidden);
    assert.deepEqual(page.kmsErrors, []);
    await page.close();
  });
});
