// The settings panel (queue options, start screen, download target,
// thumbnails), loading the settings with everything drawn from them, the
// about panel with the registry's report and the format list, and the help
// panel. The status bar options are bound in statusbar.js, SSO in instances.js.
import { bridge } from './bridge.js';
import {
  SETTING_FIELDS, aboutAccount, formatLines, registryJSON, registryRows, serverVersionText, settingError,
} from './netstatus.js';
import { splashSeconds, splashSecondsInput } from './signin.js';
import { $, call, fillList, onPanelOpen, page, readStore, togglePanel, writeStore } from './ui.js';
import { closeConnectIfSignedIn, loadSSO, renderInstances } from './instances.js';
import { renderControls } from './queueview.js';
import { SPLASH_KEY, SPLASH_SEC_KEY, showSplash } from './splash.js';
import { renderStatusBar } from './statusbar.js';
import { loadDest } from './dest.js';
import { chooseDownloadDir } from './downloads.js';
import { loadDownloadTarget } from './tabs.js';
import { thumbsRescan } from './thumbs.js';
import { bindLimit, loadLimit } from './uplimit.js';
import { ws } from './wsstate.js';

// ---- loading the settings ----

export async function loadSettings() {
  const s = await call('Settings');
  if (!s) return false;
  page.settings = s;
  renderInstances();
  loadSSO();
  closeConnectIfSignedIn();
  fillSettings(s);
  fillAbout(s);
  renderControls();
  renderStatusBar();
  loadDest();
  return true;
}

function fillSettings(s) {
  $('set-splash').checked = readStore(SPLASH_KEY) !== 'off';
  $('set-splash-sec').value = String(splashSeconds(readStore(SPLASH_SEC_KEY)));
  for (const f of SETTING_FIELDS) {
    const input = $('set-' + f.key);
    input.value = String(s[f.key] ?? '');
    input.setCustomValidity('');
  }
  $('set-queue_mode').value = s.queue_mode || 'pipeline';
  $('set-order').value = s.order || 'ends';
  $('settings-error').hidden = true;
  $('settings-info').textContent = 'Verze ' + s.version + ' · nastavení a fronta: ' + s.dir;
}

function fillAbout(s) {
  $('about-version').textContent = s.version;
  $('about-server').textContent = s.server_url || 'nezadán';
  $('about-account').textContent = aboutAccount(s);
  $('about-dir').textContent = s.dir;
}

// ---- saving ----

// The six values of the form, or the first refusal's message.
function formValues() {
  const out = {};
  for (const f of SETTING_FIELDS) {
    const input = $('set-' + f.key);
    const msg = settingError(f, input.value);
    input.setCustomValidity(msg);
    if (msg) return { error: msg, input };
    out[f.key] = Number(input.value.replace(',', '.'));
  }
  out.queue_mode = $('set-queue_mode').value;
  out.order = $('set-order').value;
  return { values: out };
}

async function save(ev) {
  ev.preventDefault();
  const r = formValues();
  const err = $('settings-error');
  if (r.error) {
    err.textContent = r.error;
    err.hidden = false;
    r.input.reportValidity();
    r.input.focus();
    return;
  }
  err.hidden = true;
  if (!page.settings) return;
  const ok = (await call('SaveSettings', { ...page.settings, ...r.values })) !== undefined;
  await loadSettings();
  if (ok) $('settings-error').hidden = true;
}

// ---- download target and thumbnails ----

function drawDownload() {
  $('set-dl-dir').textContent = ws.downloadDir || '—';
  $('set-thumbs').checked = !!ws.thumbnails;
}

// Switching the automatic thumbnail download on looks for visible tiles again.
async function setThumbnails(ev) {
  const on = ev.target.checked;
  if ((await call('SetThumbnails', on)) === undefined) {
    ev.target.checked = !on;
    return;
  }
  ws.thumbnails = on;
  if (on) thumbsRescan();
}

// ---- the about panel ----

async function openAbout() {
  const ver = $('about-server-version');
  if (!page.settings || !page.settings.server_url) {
    ver.textContent = '—';
  } else {
    ver.textContent = 'zjišťuji…';
    bridge.call('ServerInfo').then((info) => { ver.textContent = serverVersionText(info); },
      () => { ver.textContent = 'nezjištěno'; });
  }
  let st = null;
  try {
    st = await bridge.call('ClientRegistry');
  } catch (_) {
    st = null;
  }
  fillList($('about-registry'), registryRows(st));
  $('about-registry-json').textContent = st ? registryJSON(st) : '';
}

export async function loadFormats() {
  const formats = await call('Formats');
  if (Array.isArray(formats)) fillList($('about-formats'), formatLines(formats));
}

// ---- binding ----

export function bindSettings() {
  $('btn-settings').addEventListener('click', () => togglePanel('panel-settings'));
  $('btn-about').addEventListener('click', () => togglePanel('panel-about'));
  $('btn-help').addEventListener('click', () => togglePanel('panel-help'));
  onPanelOpen('panel-about', openAbout);
  onPanelOpen('panel-settings', async () => {
    loadLimit();
    drawDownload();
    await loadDownloadTarget();
    drawDownload();
  });
  $('about-splash').addEventListener('click', showSplash);
  $('set-splash-show').addEventListener('click', showSplash);

  $('settings-form').addEventListener('submit', save);
  for (const f of SETTING_FIELDS) {
    $('set-' + f.key).addEventListener('input', (ev) => ev.target.setCustomValidity(''));
  }
  $('set-splash').addEventListener('change', (ev) => writeStore(SPLASH_KEY, ev.target.checked ? 'on' : 'off'));
  $('set-splash-sec').addEventListener('change', (ev) => {
    const n = splashSecondsInput(ev.target.value);
    ev.target.value = String(n);
    writeStore(SPLASH_SEC_KEY, String(n));
  });
  $('set-dl-change').addEventListener('click', chooseDownloadDir);
  $('set-thumbs').addEventListener('change', setThumbnails);
  bindLimit();
}
