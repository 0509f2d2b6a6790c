// Choosing a server instance and getting permission to upload: the instance
// row in the header, the sign-in, add-instance and invite panels, invites,
// single sign-on and the page where access codes are issued. An access code
// typed here goes only to Login and is never written back into the page.
import { bridge } from './bridge.js';
import {
  ADD_INSTANCE, accountLine, activeInstance, connectHeading, instanceOptions, redeemToast, rowButtons, ssoButton,
  ssoDoneStatus, ssoPill, ssoSettings, statePill, studioURL,
} from './signin.js';
import { $, call, closePanels, el, errorText, openPanel, page, panelOpen, toast } from './ui.js';
import { refresh } from './queueview.js';
import { loadSettings } from './settings.js';
import { forgetNet, ping } from './statusbar.js';
import { resetWorkspace, setTab } from './tabs.js';
import { closeSplash, openLogin, splashAfterSettings, splashIsOpen, splashStatus } from './splash.js';

// After any change of instance or sign-in.
export async function afterInstanceChange() {
  forgetNet();
  await loadSettings();
  await refresh();
  ping();
  resetWorkspace();
}

// ---- the instance row ----

export function renderInstances() {
  const s = page.settings;
  const sel = $('instance-select');
  const frag = document.createDocumentFragment();
  for (const o of instanceOptions(s)) {
    const opt = el('option', null, o.text);
    opt.value = o.value;
    opt.disabled = o.disabled;
    opt.selected = o.selected;
    frag.append(opt);
  }
  sel.replaceChildren(frag);
  const pill = statePill(s);
  const p = $('state-pill');
  p.textContent = pill.text;
  p.className = 'pill' + (pill.tone ? ' ' + pill.tone : '');
  p.title = pill.title;
  const b = rowButtons(s);
  $('btn-connect').hidden = !b.connect;
  $('btn-disconnect').hidden = !b.disconnect;
  $('btn-remove-instance').hidden = !b.remove;
  $('account-line').textContent = accountLine(s);
}

export async function selectInstance(id) {
  if (id === ADD_INSTANCE) {
    renderInstances();
    openPanel('panel-add');
    $('add-url').focus();
    return;
  }
  try {
    await bridge.call('SelectInstance', id);
  } catch (e) {
    toast(errorText(e));
    renderInstances();
    return;
  }
  await afterInstanceChange();
  if (splashIsOpen()) splashAfterSettings();
  else if (page.settings && !page.settings.logged_in) showConnect();
}

async function logout() {
  await call('Logout');
  await afterInstanceChange();
}

async function removeInstance() {
  const act = activeInstance(page.settings);
  if (!act) return;
  await call('RemoveInstance', act.id);
  await afterInstanceChange();
}

// ---- signing in with a code ----

export function showConnect() {
  const act = activeInstance(page.settings);
  if (!act) {
    toast('Nejdřív vyber instanci Kamvio.');
    return;
  }
  fillConnect();
  openPanel('panel-connect');
  $('connect-code').focus();
}

function fillConnect() {
  const act = activeInstance(page.settings);
  $('connect-title').textContent = connectHeading(page.settings);
  $('connect-url').value = act ? act.url : '';
}

// Signs in at the active instance; the user's name, or undefined on failure.
export async function connect(code) {
  const act = activeInstance(page.settings);
  if (!act) {
    toast('Nejdřív vyber instanci Kamvio.');
    return undefined;
  }
  const user = await call('Login', act.url, code);
  if (user === undefined) return undefined;
  await afterInstanceChange();
  $('panel-connect').hidden = true;
  toast('Připojeno jako ' + (user || '—'), 'ok');
  return user ?? '';
}

// ---- invites ----

// Redeems a code or link; the RedeemView, or undefined.
export async function redeem(text) {
  const code = String(text || '').trim();
  if (!code) return undefined;
  const r = await call('RedeemInvite', code);
  if (!r) return undefined;
  toast(redeemToast(r), 'ok');
  await afterInstanceChange();
  return r;
}

// ---- single sign-on ----

export async function loadSSO() {
  try {
    page.ssoState = await bridge.call('SSO');
  } catch (_) {
    page.ssoState = null;
  }
  renderSSO();
}

export function renderSSO() {
  const st = page.ssoState;
  const pill = ssoPill(st);
  const p = $('sso-pill');
  p.hidden = !pill;
  if (pill) {
    p.textContent = pill.text;
    p.title = pill.title;
  }
  const b = ssoButton(st, page.ssoBusy);
  const btn = $('splash-sso');
  btn.textContent = b.text;
  btn.disabled = b.disabled;
  btn.classList.toggle('ok', b.ok);
  $('splash-sso-wait').hidden = !page.ssoBusy;
  const set = ssoSettings(st, page.ssoBusy);
  $('set-sso-text').textContent = set.text;
  $('set-sso-login').hidden = !set.login;
  $('set-sso-login').disabled = set.loginDisabled;
  $('set-sso-logout').hidden = !set.logout;
}

// A whole sign-in in the system browser (SSOLogin waits up to 5 minutes).
export async function ssoLogin() {
  if (page.ssoBusy) return;
  page.ssoBusy = true;
  renderSSO();
  if (splashIsOpen()) splashStatus('Otevírám přihlášení v prohlížeči…');
  try {
    page.ssoState = await bridge.call('SSOLogin');
    if (splashIsOpen()) splashStatus(ssoDoneStatus(page.ssoState, !!(page.settings && page.settings.logged_in)));
  } catch (e) {
    if (splashIsOpen()) splashStatus(errorText(e), true);
    else toast(errorText(e));
  }
  page.ssoBusy = false;
  renderSSO();
  if (splashIsOpen() && page.settings && page.settings.logged_in && page.ssoState && page.ssoState.signed_in) {
    closeSplash(1200);
  }
}

export const ssoCancel = () => call('SSOCancel');

async function ssoLogout() {
  await call('SSOLogout');
  await loadSSO();
}

// ---- the page where codes are issued ----

export function openStudio() {
  const url = studioURL(page.settings && page.settings.server_url, $('connect-url').value.trim());
  if (!url) {
    toast('Nejdřív zadej adresu serveru Kamvio.');
    return;
  }
  bridge.openURL(url);
}

// ---- binding ----

export function bindInstances() {
  $('btn-login').addEventListener('click', openLogin);
  $('instance-select').addEventListener('change', (ev) => selectInstance(ev.target.value));
  $('btn-connect').addEventListener('click', showConnect);
  $('btn-disconnect').addEventListener('click', logout);
  $('settings-logout').addEventListener('click', logout);
  $('btn-remove-instance').addEventListener('click', removeInstance);
  $('connect-studio').addEventListener('click', openStudio);
  $('help-studio').addEventListener('click', openStudio);

  $('connect-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const input = $('connect-code');
    const code = input.value;
    input.value = '';
    connect(code);
  });
  $('add-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const id = await call('AddInstance', $('add-name').value.trim(), $('add-url').value.trim());
    if (id === undefined) {
      // An instance whose switch failed is added all the same.
      await loadSettings();
      return;
    }
    $('add-name').value = '';
    $('add-url').value = '';
    $('panel-add').hidden = true;
    await afterInstanceChange();
    showConnect();
  });
  $('invite-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const input = $('invite-code');
    const r = await redeem(input.value);
    if (!r) return;
    input.value = '';
    $('panel-invite').hidden = true;
    setTab('ws');
  });
  $('btn-ws-invite').addEventListener('click', () => {
    openPanel('panel-invite');
    $('invite-code').focus();
  });

  $('set-sso-login').addEventListener('click', ssoLogin);
  $('set-sso-logout').addEventListener('click', ssoLogout);
  for (const b of document.querySelectorAll('section.panel [data-close]')) {
    b.addEventListener('click', () => { b.closest('section.panel').hidden = true; });
  }
}

// When a code is signed in, the sign-in panel has nothing left to do.
export function closeConnectIfSignedIn() {
  if (page.settings && page.settings.logged_in && panelOpen('panel-connect')) closePanels();
}
