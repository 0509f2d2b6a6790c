// Single sign-on against a real OpenID Connect provider (oidc-provider),
// with Chromium (Playwright) playing the user on the provider's own login
// and consent pages: once from `kamvio-sync sso login`, once from the
// window's page served by the browser bridge. Runs inside a private D-Bus
// session with its own gnome-keyring (the refresh token goes there).
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

const root = process.env.KMS_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const require = createRequire(path.join(root, 'node_modules', 'x.js'));
const { chromium } = require('playwright-core');

const CLI = process.env.KMS_CLI;
const APP = process.env.KMS_APP;
const children = [];
let browser;
let issuer;

// The environment of the programs: no display (no xdg-open), no access-code override.
const env = { ...process.env };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
delete env.KAMVIO_TOKEN;

// Spawns a program and resolves with the first match of `re` in its output.
function start(cmd, args, extraEnv, re) {
  const child = spawn(cmd, args, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  child.out = '';
  child.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} did not print ${re}: ${child.out}`)), 20000);
    const onData = (d) => {
      child.out += d.toString();
      const m = re.exec(child.out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => reject(new Error(`${cmd} ended with ${code}: ${child.out}`)));
  });
}

// A data directory whose active instance signs in at the provider.
function home() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kms-sso-e2e-'));
  const url = 'http://127.0.0.1:9';  // the instance's server is not contacted by a sign-in
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
    server_url: url,
    active: 'studio',
    instances: [{ id: 'studio', name: 'Studio', url, sso_issuer: issuer, sso_client_id: 'kamvio-media-sync' }],
  }));
  return dir;
}

// Signs in on the provider's own pages and consents.
async function signInAtProvider(page, login) {
  await page.waitForSelector('input[name="login"]');
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', 'libovolné heslo');
  await page.click('button[type="submit"]');
  await page.waitForSelector('button:has-text("Continue")');
  await page.click('button:has-text("Continue")');
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/callback\?/);
  await page.waitForSelector('h1');
  return page.textContent('h1');
}

// A fresh browser profile per sign-in, so no provider session carries over.
async function newContext() {
  const ctx = await browser.newContext();
  // No outside network: the provider's page asks for a web font.
  await ctx.route(/^https:\/\//, (route) => route.abort());
  return ctx;
}

before(async () => {
  const op = await start(process.execPath, [path.join(root, 'tools/oidc/provider.mjs'), '--port', '0'], {},
    /issuer (http:\/\/127\.0\.0\.1:\d+)/);
  issuer = op.match[1];
  browser = await chromium.launch({
    executablePath: process.env.KMS_CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      '--disable-gpu'],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
});

test('kamvio-sync sso login ends signed in with the display name', async () => {
  const dir = home();
  const { child: cli, match } = await start(CLI, ['--dir', dir, 'sso', 'login'], {},
    /Otevři v prohlížeči tuto adresu a přihlas se:\n(\S+)\n/);
  const address = match[1];
  assert.ok(address.startsWith(issuer + '/auth?'), address);
  assert.match(address, /[?&]code_challenge_method=S256(&|$)/);

  const ctx = await newContext();
  const page = await ctx.newPage();
  await page.goto(address);
  assert.equal(await signInAtProvider(page, 'jana'), 'Přihlášeno');
  await ctx.close();

  assert.equal(await cli.exited, 0, cli.out);
  assert.match(cli.out, /přihlášen přes SSO: Jana Nováková \(jana@example\.invalid\)\n/);

  const state = spawnSync(CLI, ['--dir', dir, 'sso', '--json'], { env, encoding: 'utf8' });
  assert.equal(state.status, 0, state.stderr);
  assert.deepEqual(JSON.parse(state.stdout), {
    available: true, issuer, signed_in: true, user: 'Jana Nováková (jana@example.invalid)',
  });
  // Nothing of the sign-in reached the journal or any file besides the name.
  for (const f of fs.readdirSync(dir)) {
    const text = fs.readFileSync(path.join(dir, f), 'latin1');
    assert.ok(!text.includes(new URL(issuer).host + '/token'), f);
    assert.ok(!/eyJ[A-Za-z0-9_-]{20,}/.test(text), `${f} holds something like a token`);
  }

  const out = spawnSync(CLI, ['--dir', dir, 'sso', 'logout'], { env, encoding: 'utf8' });
  assert.equal(out.status, 0, out.stderr);
  assert.equal(JSON.parse(spawnSync(CLI, ['--dir', dir, 'sso', '--json'], { env, encoding: 'utf8' }).stdout).signed_in,
    false);
});

test('the window signs in through the system browser', async () => {
  const dir = home();
  const { match } = await start(APP, ['--browser'], { KAMVIO_UPLOADER_HOME: dir },
    /Otevři v prohlížeči: (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+))/);
  const [address, port, token] = [match[1], match[2], match[3]];
  const call = async (method, ...args) => {
    const res = await fetch(`http://127.0.0.1:${port}/call/${method}`, {
      method: 'POST', headers: { 'X-Kms-Token': token }, body: JSON.stringify(args),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(body.error);
    return body.result;
  };
  assert.deepEqual(await call('SSO'), { available: true, issuer, signed_in: false });

  const ctx = await newContext();
  const page = await ctx.newPage();
  await page.goto(address);
  await page.waitForSelector('body[data-ready="true"]');
  // The page asks for the sign-in; the program opens the provider's page in
  // "the system browser" (here: a new tab of the page's browser).
  const opened = ctx.waitForEvent('page');
  const result = page.evaluate(async () => {
    const { bridge } = await import('./bridge.js');
    return bridge.call('SSOLogin');
  });
  const provider = await opened;
  assert.equal(await signInAtProvider(provider, 'petr'), 'Přihlášeno');
  assert.deepEqual(await result, {
    available: true, issuer, signed_in: true, user: 'Petr Svoboda (petr@example.invalid)',
  });
  await ctx.close();

  // The sign-in's traffic is not in the HTTP journal.
  const entries = await call('Journal', 0);
  assert.ok(entries.every((e) => !JSON.stringify(e).includes(new URL(issuer).host)), JSON.stringify(entries));
  assert.deepEqual(await call('SSO'), {
    available: true, issuer, signed_in: true, user: 'Petr Svoboda (petr@example.invalid)',
  });
});
