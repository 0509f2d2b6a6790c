// The page's start screen, instances, sign-in, invites, single sign-on,
// settings, status bar and about panel in Chromium against the real program
// in browser mode, the stand-in server and a real OpenID Connect provider.
// Runs in a private D-Bus session with its own gnome-keyring (codes and
// keys are stored there); one browser for the file, one context per flow.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { browser, closeSplash, makeFiles, openPage, startApp, startDevserver, stop, tempDir } from './harness.mjs';

const root = process.env.KMS_SOURCE_DIR;
const TOKEN = 'kmvu_e2e0123456789abcdef';

let server, b, issuer;
const children = [];

// Codes and keys are stored by server address in the one keyring of the
// file: a flow that needs a server nobody has signed in to gets its own.
async function ownServer(extra = []) {
  const s = await startDevserver(TOKEN, extra);
  children.push(s);
  return s;
}

before(async () => {
  server = await startDevserver(TOKEN);
  b = await browser();
  const op = spawn(process.execPath, [path.join(root, 'tools/oidc/provider.mjs'), '--port', '0'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(op);
  issuer = await new Promise((resolve, reject) => {
    let out = '';
    op.stdout.on('data', (d) => {
      out += d;
      const m = /issuer (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    op.on('exit', (code) => reject(new Error('provider ended with ' + code + ': ' + out)));
  });
});

after(async () => {
  if (b) await b.close();
  for (const c of children) stop(c.child || c);
  stop(server && server.child);
});

async function newApp(env = {}, home) {
  const app = await startApp(env, home);
  children.push(app);
  return app;
}

// A fresh browser profile, so local storage and sessions never carry over.
async function context() {
  const ctx = await b.newContext();
  await ctx.route(/^https:\/\//, (route) => route.abort()); // no outside network
  return ctx;
}

const toastText = async (page) => {
  await page.waitForSelector('#toast:not([hidden])');
  return page.textContent('#toast');
};

test('first start: start screen, an instance added, a wrong code, a sign-in; title and run button follow', async () => {
  const server = await ownServer();
  const app = await newApp();
  const ctx = await context();
  const page = await openPage(ctx, app, { splash: true });
  assert.equal(await page.isVisible('#splash'), true);
  assert.equal(await page.textContent('#splash-status'), 'Vyber instanci Kamvio');
  assert.deepEqual(await page.$$eval('#splash-instances button', (bs) => bs.map((x) => x.textContent)), ['PROD', 'DEV']);

  await page.keyboard.press('Escape');
  await page.waitForSelector('#splash', { state: 'hidden' });
  assert.equal(await page.textContent('#state-pill'), 'nevybráno');

  // "+ Přidat instanci…" opens the panel and leaves the choice as it was.
  await page.selectOption('#instance-select', '__add__');
  await page.waitForSelector('#panel-add:not([hidden])');
  assert.equal(await page.inputValue('#instance-select'), '');
  await page.fill('#add-name', 'TEST');
  await page.fill('#add-url', server.url);
  await page.click('#add-form button[type="submit"]');
  await page.waitForSelector('#panel-connect:not([hidden])');
  const host = new URL(server.url).host;
  assert.equal(await page.textContent('#connect-title'), `Připojení k TEST (${host})`);
  assert.equal(await page.inputValue('#connect-url'), server.url);
  assert.equal(await page.textContent('#state-pill'), 'nepřipojeno');

  // A file waits in the new instance's queue, but nobody may upload yet.
  const [file] = makeFiles(tempDir('kms-e2e-first-'), ['prvni.jpg']);
  await page.fill('#paths-input', file);
  await page.click('#btn-add-paths');
  await page.waitForSelector('#rows tr.file-row');
  assert.equal(await page.isDisabled('#btn-run'), true);

  // A wrong code: its text as a toast, the field emptied, nothing stored.
  await page.fill('#connect-code', 'kmvu_spatny');
  await page.click('#connect-form button[type="submit"]');
  assert.equal(await toastText(page),
    'Kamvio token neplatí — přihlas se znovu (Kamvio HTTP 401 unauthorized: přístupový token neplatí)');
  assert.equal(await page.inputValue('#connect-code'), '');
  assert.equal((await app.call('Settings')).logged_in, false);

  await page.fill('#connect-code', TOKEN);
  await page.click('#connect-form button[type="submit"]');
  await page.waitForSelector('#panel-connect', { state: 'hidden' });
  assert.equal(await page.textContent('#state-pill'), 'připojeno · Demo Fotograf');
  assert.equal(await page.isEnabled('#btn-run'), true);
  await page.waitForFunction((h) => document.title === `Kamvio Media Sync 0.6.1 — TEST (server 1.4 · 0123456)`, host);
  assert.equal(await page.isVisible('#btn-connect'), false);
  assert.equal(await page.isVisible('#btn-disconnect'), true);
  // The code went only to Login: nothing of it is in the page.
  assert.ok(!(await page.content()).includes(TOKEN));

  // A sign-out and a sign-in made elsewhere reach the run button without a reload.
  await app.call('Logout');
  await page.waitForFunction(() => document.querySelector('#btn-run').disabled);
  assert.equal(await page.textContent('#state-pill'), 'nepřipojeno');
  await app.call('Login', server.url, TOKEN);
  await page.waitForFunction(() => !document.querySelector('#btn-run').disabled);

  // Next start with a connected instance: the start screen closes by itself.
  await page.evaluate(() => localStorage.setItem('kamvio.splash.sec', '2'));
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForFunction(() => document.querySelector('#splash-status').textContent.startsWith('Připojeno'));
  assert.equal(await page.textContent('#splash-status'), 'Připojeno k TEST jako Demo Fotograf');
  assert.equal(await page.isVisible('#splash-signin'), false);
  await page.waitForSelector('#splash', { state: 'hidden' });
  // Switched off, a connected instance shows nothing of it.
  await page.evaluate(() => localStorage.setItem('kamvio.splash', 'off'));
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await page.isVisible('#splash'), false);
  assert.deepEqual(page.kmsErrors, []);
  await ctx.close();
});

test('an invite link on the start screen: the partner project becomes the destination', async () => {
  const server = await ownServer(['--invite']);
  const app = await newApp();
  await app.call('AddInstance', 'TEST', server.url);
  const ctx = await context();
  const page = await openPage(ctx, app, { splash: true });
  await page.waitForSelector('#splash-signin:not([hidden])');
  assert.equal(await page.textContent('#splash-status'), `TEST · ${new URL(server.url).host} — nepřipojeno`);

  await page.fill('#splash-invite', 'KMV-2222-3333');
  await page.click('#splash-invite-form button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#splash-status').classList.contains('st-err'));
  assert.equal(await page.textContent('#splash-status'), 'Pozvánku nejde přidat — viz hlášení dole.');
  assert.equal(await page.getAttribute('#toast', 'class'), 'toast error');

  await page.fill('#splash-invite', '  ' + server.invite.link + ' ');
  await page.click('#splash-invite-form button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#splash-status').textContent.startsWith('Zakázka '));
  const dest = await app.call('UploadDest');
  assert.ok(dest.supplier && dest.label.includes('Rodinný dům Řevnice'), JSON.stringify(dest));
  assert.match(await page.textContent('#splash-status'), /^Zakázka Rodinný dům Řevnice.* přidána · nahráváš jako Demo Dodavatel$/);
  assert.match(await page.textContent('#toast'), / přidána \(TEST\) · nahráváš do kolekce Fotky domu$/);
  await page.waitForSelector('#splash', { state: 'hidden' });
  // The project tab is shown; back on the upload tab the row names the grant.
  assert.equal(await page.isVisible('#ws-section'), true);
  await page.waitForSelector('#ws-grants .grant');
  assert.equal(await page.textContent('#ws-grants .grant .grant-dest'), 'Nahrává se sem');
  await page.click('#tabs button[data-tab="upload"]');
  assert.equal(await page.textContent('#dest-label'), dest.label);
  assert.equal(await page.getAttribute('#dest-label', 'class'), 'partner');
  assert.equal(await page.textContent('#state-pill'), 'fotograf partnera · Demo Dodavatel');
  // A supplier alone: "Připojit" (no code) and "Odpojit" both show.
  assert.equal(await page.isVisible('#btn-connect'), true);
  assert.equal(await page.isVisible('#btn-disconnect'), true);
  await ctx.close();
});

// Signs in on the provider's own pages and consents.
async function signInAtProvider(page, login) {
  await page.waitForSelector('input[name="login"]');
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', 'libovolné heslo');
  await page.click('button[type="submit"]');
  await page.waitForSelector('button:has-text("Continue")');
  await page.click('button:has-text("Continue")');
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/callback\?/);
}

test('single sign-on from the start screen, cancelled once, then signed in and out', async () => {
  const home = tempDir('kms-e2e-sso-');
  const url = 'http://127.0.0.1:9'; // the instance's server is not contacted by a sign-in
  fs.writeFileSync(path.join(home, 'config.json'), JSON.stringify({
    server_url: url, active: 'studio',
    instances: [{ id: 'studio', name: 'Studio', url, sso_issuer: issuer, sso_client_id: 'kamvio-media-sync' }],
  }));
  const app = await newApp({}, home);
  const ctx = await context();
  const page = await openPage(ctx, app, { splash: true });
  await page.waitForSelector('#splash-signin:not([hidden])');
  assert.equal(await page.textContent('#splash-sso'), 'Přihlásit přes Kamvio SSO');

  // Cancelled: the waiting sign-in fails with the cancel message in the status.
  let opened = ctx.waitForEvent('page');
  await page.click('#splash-sso');
  const first = await opened;
  await page.waitForSelector('#splash-sso-wait:not([hidden])');
  assert.equal(await page.isDisabled('#splash-sso'), true);
  assert.equal(await page.textContent('#splash-status'), 'Otevírám přihlášení v prohlížeči…');
  await page.click('#splash-sso-cancel');
  await page.waitForSelector('#splash-sso-wait', { state: 'hidden' });
  assert.equal(await page.getAttribute('#splash-status', 'class'), 'st-err');
  await first.close();

  opened = ctx.waitForEvent('page');
  await page.click('#splash-sso');
  await signInAtProvider(await opened, 'petr');
  await page.waitForFunction(() => document.querySelector('#splash-status').textContent.startsWith('Přihlášeno'));
  assert.equal(await page.textContent('#splash-status'),
    'Přihlášeno přes SSO: Petr Svoboda (petr@example.invalid) · pro nahrávání zadej ještě kód');
  assert.equal(await page.textContent('#splash-sso'), 'SSO: Petr Svoboda (petr@example.invalid) ✓');
  assert.equal(await page.textContent('#sso-pill'), 'SSO · Petr Svoboda (petr@example.invalid)');
  // Without a code the start screen stays for the code.
  assert.equal(await page.isVisible('#splash'), true);

  await closeSplash(page);
  await page.click('#btn-settings');
  assert.equal(await page.textContent('#set-sso-text'), 'Přihlášen: Petr Svoboda (petr@example.invalid)');
  assert.equal(await page.isVisible('#set-sso-login'), false);
  await page.click('#set-sso-logout');
  await page.waitForFunction(() => document.querySelector('#set-sso-text').textContent === 'Nepřihlášen');
  assert.equal(await page.isVisible('#set-sso-login'), true);
  assert.equal(await page.isVisible('#sso-pill'), false);
  await ctx.close();
});

test('settings are saved, and refused with each field\'s text before anything is sent', async () => {
  const app = await newApp();
  await app.call('AddInstance', 'TEST', server.url);
  await app.call('Login', server.url, TOKEN);
  const ctx = await context();
  const page = await openPage(ctx, app);
  await page.click('#btn-settings');
  // The panel reads the download folder from the workspace, which also
  // stores the tenant's name with the instance: wait for it first.
  await page.waitForFunction(() => document.querySelector('#set-dl-dir').textContent !== '—');
  const before = await app.call('Settings');
  const refused = [
    ['#set-chunk_mib', '4', 'Chunk: celé číslo od 5 do 200 MiB.'],
    ['#set-chunk_mib', '201', 'Chunk: celé číslo od 5 do 200 MiB.'],
    ['#set-parallel', '4', 'Souběžně nahrávat: celé číslo od 1 do 3.'],
    ['#set-hash_parallel', '0', 'Souběžně počítat SHA: celé číslo od 1 do 8.'],
    ['#set-gap_threshold_gb', '1.2', 'Práh gap analýzy: číslo od 0 v krocích po 0,5 GB.'],
  ];
  for (const [sel, value, text] of refused) {
    const stored = await page.inputValue(sel);
    await page.fill(sel, value);
    await page.click('#settings-form button[type="submit"]');
    assert.equal(await page.textContent('#settings-error'), text, `${sel}=${value}`);
    assert.equal(await page.$eval(sel, (e) => e.validationMessage), text);
    await page.fill(sel, stored);
  }
  assert.deepEqual(await app.call('Settings'), before);

  await page.fill('#set-parallel', '3');
  await page.fill('#set-chunk_mib', '64');
  await page.fill('#set-gap_threshold_gb', '2.5');
  await page.selectOption('#set-queue_mode', 'sequential');
  await page.click('#settings-form button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#sb-queue').textContent.includes('chunk 64 MiB'));
  const after = await app.call('Settings');
  assert.deepEqual([after.parallel, after.chunk_mib, after.gap_threshold_gb, after.queue_mode],
    [3, 64, 2.5, 'sequential']);
  assert.equal(await page.textContent('#sb-queue'), 'fronta stojí · 3 nahrávání · 4 SHA · postupně · chunk 64 MiB');
  assert.equal(await page.isVisible('#settings-error'), false);

  // The start screen's display time: outside 2 to 60 it becomes 7.
  for (const [typed, want] of [['1', '7'], ['61', '7'], ['12', '12']]) {
    await page.fill('#set-splash-sec', typed);
    await page.press('#set-splash-sec', 'Tab');
    assert.equal(await page.inputValue('#set-splash-sec'), want);
    assert.equal(await page.evaluate(() => localStorage.getItem('kamvio.splash.sec')), want);
  }
  await page.uncheck('#set-splash');
  assert.equal(await page.evaluate(() => localStorage.getItem('kamvio.splash')), 'off');
  await ctx.close();
});

test('the status bar shows traffic after an upload and a failed check once the server is gone', async () => {
  const own = await startDevserver(TOKEN);
  children.push(own);
  const app = await newApp();
  await app.call('AddInstance', 'VLASTNÍ', own.url);
  await app.call('Login', own.url, TOKEN);
  const ctx = await context();
  const page = await openPage(ctx, app);
  const host = new URL(own.url).host;
  await page.waitForFunction((h) => document.querySelector('#sb-conn').textContent === `připojeno k ${h} · server 1.4 · 0123456`, host);
  assert.equal(await page.getAttribute('#sb-conn', 'data-tone'), 'green');

  const [file] = makeFiles(tempDir('kms-e2e-bar-'), ['bar.jpg']);
  fs.writeFileSync(file, Buffer.alloc(300 * 1024, 7));
  await app.call('AddPaths', [file]);
  await page.evaluate(() => window.__kmsPage.refresh());
  await page.click('#btn-run');
  await page.waitForFunction(() => document.querySelector('#rows tr.file-row td.status')?.textContent === 'Hotovo',
    null, { timeout: 30000 });
  // The bar's traffic: at least the file went up.
  await page.waitForFunction(() => {
    const m = /^od spuštění ↑ ([\d.]+) (B|KiB|MiB|GiB) ↓ /.exec(document.querySelector('#sb-total').textContent);
    return m && Number(m[1]) * 1024 ** ['B', 'KiB', 'MiB', 'GiB'].indexOf(m[2]) >= 300 * 1024;
  });
  assert.match(await page.getAttribute('#sb-total', 'title'), /^\d+ požadavků od spuštění$/);
  assert.match(await page.textContent('#sb-speed'), /^↑ \S+ \S+ {2}↓ \S+ \S+$/);
  assert.match(await page.textContent('#sb-latency'), /^odezva \d+ ms$/);
  assert.equal(await page.textContent('#sb-version'), 'klient 0.6.1');

  stop(own.child);
  await new Promise((r) => own.child.once('exit', r));
  await page.click('#sb-conn'); // checks at once
  await page.waitForFunction((h) => document.querySelector('#sb-conn').textContent === `bez spojení s ${h}`, host);
  assert.equal(await page.getAttribute('#sb-conn', 'data-tone'), 'red');
  assert.notEqual(await page.getAttribute('#sb-conn', 'title'), '');
  await ctx.close();
});

test('the about panel shows the registry\'s state, the server and the formats', async () => {
  const idle = await newApp();
  const ctx = await context();
  let page = await openPage(ctx, idle);
  await page.click('#btn-about');
  await page.waitForSelector('#about-registry dd');
  const rows = async () => Object.fromEntries(await page.$$eval('#about-registry dt', (dts) =>
    dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  assert.equal((await rows())['Stav'], 'čeká na přihlášení');
  assert.match((await rows())['Instalace'], /^[0-9a-f-]{36}$/);
  assert.equal(await page.textContent('#about-server'), 'nezadán');
  assert.equal(await page.textContent('#about-server-version'), '—');
  assert.equal(await page.textContent('#about-account'), 'nepřihlášeno');
  const formats = await page.$$eval('#about-formats dt', (dts) => dts.map((d) => d.textContent));
  assert.deepEqual(formats, ['Fotky', 'HEIC / HEIF', 'RAW z fotoaparátů', 'Videa']);
  await page.close();

  // Signed in: the registration reaches the server, whose answer the panel shows.
  const app = await newApp();
  await app.call('AddInstance', 'TEST', server.url);
  await app.call('Login', server.url, TOKEN);
  // The reporter registers on its own tick; nothing announces it.
  while ((await app.call('ClientRegistry')).state !== 'registered') await new Promise((r) => setTimeout(r, 100));
  page = await openPage(ctx, app);
  await page.click('#btn-about');
  await page.waitForFunction(() => document.querySelector('#about-server-version').textContent !== 'zjišťuji…');
  assert.equal(await page.textContent('#about-server-version'), 'Kamvio 1.4 (0123456)');
  await page.waitForSelector('#about-registry dd');
  const r = await rows();
  assert.equal(r['Stav'], 'ohlášeno');
  assert.ok(r['Zařízení na serveru'] && r['Ohlášení'], JSON.stringify(r));
  assert.match(r['Hlášená verze'], /0\.6\.1/);
  assert.equal(await page.textContent('#about-account'), 'Demo Fotograf');
  const sent = JSON.parse(await page.textContent('#about-registry-json'));
  assert.deepEqual(Object.keys(sent), ['registrace', 'ping']);
  assert.ok(!JSON.stringify(sent).includes(TOKEN));
  await ctx.close();
});
