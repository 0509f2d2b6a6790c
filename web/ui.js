// What every part of the page shares: the page state, element helpers,
// toasts, calls of bound methods whose failure only needs reporting, the
// one-open-panel rule and local storage. The page's script runs on one
// thread; the state here is read and written only from it.
import { bridge } from './bridge.js';
import { canUpload as settingsAllowUpload } from './signin.js';

const TOAST_MS = 6000;

export const $ = (id) => document.getElementById(id);

// The state the page's parts share.
export const page = {
  settings: null, // the last Settings record, none before the first load
  running: false, // the queue is running (from the totals)
  lastTotals: null, // the last queue totals
  ssoState: null, // the last SSOState, or none
  ssoBusy: false, // an SSO sign-in is in progress
};

export const canUpload = () => settingsAllowUpload(page.settings);

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}

export function button(text, cls, onClick, title) {
  const b = el('button', cls, text);
  b.type = 'button';
  if (title) b.title = title;
  b.addEventListener('click', (ev) => {
    ev.stopPropagation();
    onClick(ev);
  });
  return b;
}

// Replaces the children of `parent` by [key, value] rows of a definition list.
export function fillList(parent, rows) {
  const frag = document.createDocumentFragment();
  for (const [k, v] of rows) {
    frag.append(el('dt', null, k));
    frag.append(el('dd', null, v));
  }
  parent.replaceChildren(frag);
}

// ---- messages ----

let toastTimer = null;

// One line at the bottom: red for errors, green ('ok') for confirmations.
export function toast(text, kind = 'error') {
  const t = $('toast');
  t.textContent = String(text);
  t.className = 'toast ' + (kind === 'ok' ? 'ok' : 'error');
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, TOAST_MS);
}

export const errorText = (e) => (e && e.message ? e.message : String(e));

// Calls a bound method whose failure only needs reporting: a failure becomes
// a toast and the call yields undefined.
export async function call(method, ...args) {
  try {
    return await bridge.call(method, ...args);
  } catch (e) {
    toast(errorText(e));
    return undefined;
  }
}

// ---- panels: at most one is open ----

const panelHooks = new Map(); // panel id -> function run when it opens

export function onPanelOpen(id, fn) {
  panelHooks.set(id, fn);
}

export const panelOpen = (id) => !$(id).hidden;

export function closePanels(except) {
  for (const p of document.querySelectorAll('section.panel')) if (p.id !== except) p.hidden = true;
}

export function openPanel(id) {
  closePanels(id);
  const p = $(id);
  if (!p.hidden) return;
  p.hidden = false;
  const fn = panelHooks.get(id);
  if (fn) fn();
}

// A header button's rule: opens its panel and closes any other; pressed
// again, closes it. Returns whether the panel is now open.
export function togglePanel(id) {
  if (panelOpen(id)) {
    $(id).hidden = true;
    return false;
  }
  openPanel(id);
  return true;
}

// ---- local storage (unusable storage: defaults, changes not remembered) ----

export function readStore(key) {
  try {
    return localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

export function readStoreJSON(key) {
  try {
    const raw = localStorage.getItem(key);
    return raw ? JSON.parse(raw) : null;
  } catch (_) {
    return null;
  }
}

export function writeStore(key, value) {
  try {
    localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
  } catch (_) { /* kept for this session only */ }
}
