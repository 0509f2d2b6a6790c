// The start screen: an overlay shown at start-up, with its countdown bar and
// the sign-in area (instances, code, SSO, invite) for an instance that is not
// connected. Every opening and closing increases `seq`; a timed close runs
// only when the counter has not changed meanwhile, so a later opening or
// closing cancels it.
import { hostOf, redeemStatus, splashProgress, splashSeconds, splashUpdate } from './signin.js';
import { $, el, page, readStore } from './ui.js';
import { connect, openStudio, redeem, renderSSO, selectInstance, ssoCancel, ssoLogin } from './instances.js';
import { setTab } from './tabs.js';

export const SPLASH_KEY = 'kamvio.splash';
export const SPLASH_SEC_KEY = 'kamvio.splash.sec';
const BAR_TICK_MS = 50;
const FADE_MS = 500;

const sp = {
  open: true, // counts as open (at page load too, also when switched off)
  manual: false, // opened from the header: does not close by itself
  start: performance.now(),
  seq: 0,
  bar: null,
};

export const splashIsOpen = () => sp.open;
const visible = () => !$('splash').hidden;
const displayMs = () => splashSeconds(readStore(SPLASH_SEC_KEY)) * 1000;

export function splashStatus(text, error = false) {
  const s = $('splash-status');
  s.textContent = text;
  s.classList.toggle('st-err', error);
}

function startBar() {
  clearInterval(sp.bar);
  const tick = () => {
    const share = splashProgress(performance.now() - sp.start, displayMs());
    $('splash-fill').style.width = (share * 100).toFixed(1) + '%';
    if (share >= 1 || !visible()) {
      clearInterval(sp.bar);
      sp.bar = null;
    }
  };
  tick();
  sp.bar = setInterval(tick, BAR_TICK_MS);
}

function show(manual) {
  const s = $('splash');
  s.classList.remove('fading');
  s.classList.toggle('manual', manual);
  s.hidden = false;
  $('splash-close').textContent = manual ? 'Zpět do aplikace' : 'Pokračovat do aplikace';
}

// Start-up: the countdown runs; switched off, the screen stays hidden (it
// still counts as open until the first settings load decides).
export function initSplash() {
  sp.start = performance.now();
  if (readStore(SPLASH_KEY) === 'off') $('splash').hidden = true;
  startBar();
}

// The header's person button: a manual opening without animation or countdown.
export function openLogin() {
  if (!page.settings) return;
  sp.seq++;
  sp.open = true;
  sp.manual = true;
  show(true);
  splashAfterSettings();
  renderSSO();
}

// The full showing, with animation and countdown.
export function showSplash() {
  sp.seq++;
  sp.open = true;
  sp.manual = false;
  sp.start = performance.now();
  show(false);
  startBar();
  splashAfterSettings();
  renderSSO();
}

// Closes after `delay` ms: fades out, then hides.
export function closeSplash(delay = 0) {
  sp.open = false;
  sp.manual = false;
  if (!visible()) return;
  const seq = ++sp.seq;
  setTimeout(() => {
    if (seq !== sp.seq) return;
    $('splash').classList.add('fading');
    setTimeout(() => {
      if (seq !== sp.seq) return;
      const s = $('splash');
      s.hidden = true;
      s.classList.remove('fading', 'manual');
      $('splash-close').textContent = 'Pokračovat do aplikace';
    }, FADE_MS);
  }, Math.max(0, delay));
}

// After a settings load, while the screen counts as open.
export function splashAfterSettings() {
  if (!sp.open) return;
  const u = splashUpdate(page.settings, sp.manual);
  splashStatus(u.status);
  $('splash-signin').hidden = !u.signin;
  if (u.signin) renderSplashInstances();
  if (u.close) {
    if (!visible()) {
      sp.open = false;
      return;
    }
    closeSplash(displayMs() - (performance.now() - sp.start));
    return;
  }
  if (!visible()) show(sp.manual);
  if (u.focusCode) $('splash-code').focus();
}

function renderSplashInstances() {
  const s = page.settings;
  const box = $('splash-instances');
  const frag = document.createDocumentFragment();
  for (const i of (s && s.instances) || []) {
    const b = el('button', i.id === s.active ? 'on' : null, (i.connected ? '● ' : '') + i.name);
    b.type = 'button';
    b.dataset.id = i.id;
    b.title = hostOf(i.url) + (i.connected ? ' · připojeno' : '');
    b.addEventListener('click', () => selectInstance(i.id));
    frag.append(b);
  }
  box.replaceChildren(frag);
}

export function bindSplash() {
  $('splash-close').addEventListener('click', () => closeSplash(0));
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && visible()) closeSplash(0);
  });
  $('splash-code-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const input = $('splash-code');
    const code = input.value;
    input.value = '';
    splashStatus('Ověřuji kód…');
    const user = await connect(code);
    if (user === undefined) {
      splashAfterSettings();
      return;
    }
    splashStatus('Připojeno jako ' + (user || '—'));
    $('splash-signin').hidden = true;
    closeSplash(700);
  });
  $('splash-invite-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const input = $('splash-invite');
    const text = input.value.trim();
    if (!text) return;
    splashStatus('Ověřuji pozvánku…');
    const r = await redeem(text);
    if (!r) {
      splashStatus('Pozvánku nejde přidat — viz hlášení dole.', true);
      return;
    }
    input.value = '';
    splashStatus(redeemStatus(r));
    $('splash-signin').hidden = true;
    setTab('ws');
    closeSplash(1500);
  });
  $('splash-sso').addEventListener('click', ssoLogin);
  $('splash-sso-cancel').addEventListener('click', ssoCancel);
  $('splash-studio').addEventListener('click', openStudio);
}
