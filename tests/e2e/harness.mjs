// Starts the stand-in server and the program in browser mode, and opens the
// page in Chromium through Playwright.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const root = process.env.KMS_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const require = createRequire(path.join(root, 'node_modules', 'x.js'));
const { chromium } = require('playwright-core');

export const APP = process.env.KMS_APP;
export const DEVSERVER = process.env.KMS_DEVSERVER;

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Spawns a program and resolves with the first match of `re` in its output.
function startProcess(cmd, args, env, re) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} did not start: ${out}`)), 15000);
    const onData = (d) => {
      out += d.toString();
      const m = re.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => reject(new Error(`${cmd} ended with ${code}: ${out}`)));
  });
}

// The stand-in server; `extra` arguments such as "--invite" (its code and
// link are then in `invite`).
export async function startDevserver(token, extra = []) {
  const data = tempDir('kms-e2e-server-');
  const args = ['--port', '0', '--data', data, '--token', token, '--version', '1.4', '--revision', '0123456789ab'];
  const re = extra.includes('--invite') ? /listening on (http:\/\/\S+)[\s\S]*\ninvite (\S+) (\S+)\n/ : /listening on (http:\/\/\S+)/;
  const { child, match } = await startProcess(DEVSERVER, [...args, ...extra], {}, re);
  return { child, url: match[1], data, invite: match[2] ? { code: match[2], link: match[3] } : null };
}

export async function startApp(env = {}, home = tempDir('kms-e2e-home-')) {
  const { child, match } = await startProcess(APP, ['--browser'], { KAMVIO_UPLOADER_HOME: home, ...env },
    /Otevři v prohlížeči: (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+))/);
  const app = { child, home, address: match[1], port: Number(match[2]), token: match[3] };
  app.call = async (method, ...args) => {
    const res = await fetch(`http://127.0.0.1:${app.port}/call/${method}`, {
      method: 'POST', headers: { 'X-Kms-Token': app.token }, body: JSON.stringify(args),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(body.error);
    return body.result;
  };
  return app;
}

export function stop(proc) {
  if (proc && proc.exitCode === null) proc.kill('SIGTERM');
}

export async function browser() {
  return chromium.launch({
    executablePath: process.env.KMS_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu'],
  });
}

// Opens the page in a new page of `b` (a browser or a context). Unless
// `splash` is true, the start screen is closed first, as a user who goes on
// to the application does.
export async function openPage(b, app, { splash = false } = {}) {
  const page = await b.newPage({ viewport: { width: 1100, height: 760 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.address);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 15000 });
  page.kmsErrors = errors;
  if (!splash) await closeSplash(page);
  return page;
}

export async function closeSplash(page) {
  if (await page.isVisible('#splash')) {
    await page.click('#splash-close');
    await page.waitForSelector('#splash', { state: 'hidden' });
  }
}

// Files with media names; their content does not matter to the queue.
export function makeFiles(dir, names) {
  const out = [];
  for (const n of names) {
    const p = path.join(dir, n);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, Buffer.alloc(1000 + out.length * 100, out.length + 1));
    out.push(p);
  }
  return out;
}
