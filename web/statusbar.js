// The status bar at the bottom of the window and its options: traffic polled
// from Network every second, the periodic server check (Ping), and the queue
// figures from the last totals. With the bar switched off nothing is polled.
import { bridge } from './bridge.js';
import {
  BAR_ITEMS, addSample, connState, errorsItem, latencyText, mergeBar, protoText, queueText, rateText, speeds,
  totalText,
} from './netstatus.js';
import { $, openPanel, page, panelOpen, readStoreJSON, writeStore } from './ui.js';

const BAR_KEY = 'kamvio.statusbar';
const NETWORK_EVERY_MS = 1000;

export const bar = {
  options: mergeBar(readStoreJSON(BAR_KEY)),
  net: null, // the last Stats
  samples: [], // { t, sent, received } over the last 31 s
  lastPing: null, // the last Ping result
  netTimer: null,
  pingTimer: null,
};

// Other parts hook in: the journal panel opens from the HTTP error item.
export const barHooks = { openJournal: null };

// After an instance change: the samples and the last check are forgotten.
export function forgetNet() {
  bar.samples = [];
  bar.lastPing = null;
}

async function pollNetwork() {
  let net;
  try {
    net = await bridge.call('Network');
  } catch (_) {
    return; // the last figures stay
  }
  if (!net) return;
  bar.net = net;
  addSample(bar.samples, Date.now(), net);
  renderStatusBar();
}

// Checks the server now.
export async function ping() {
  const s = page.settings;
  if (!s || !s.server_url) {
    bar.lastPing = null;
  } else {
    try {
      bar.lastPing = await bridge.call('Ping');
    } catch (e) {
      bar.lastPing = { ok: false, error: e && e.message ? e.message : String(e) };
    }
  }
  renderStatusBar();
}

export function startStatusBar() {
  clearInterval(bar.netTimer);
  clearInterval(bar.pingTimer);
  bar.netTimer = null;
  bar.pingTimer = null;
  const o = bar.options;
  if (!o.show) return;
  pollNetwork();
  bar.netTimer = setInterval(pollNetwork, NETWORK_EVERY_MS);
  if (o.ping > 0) {
    ping();
    bar.pingTimer = setInterval(ping, o.ping * 1000);
  }
}

function item(id, on, text, title = '') {
  const e = $(id);
  const shown = on && !!text;
  e.hidden = !shown;
  if (!shown) return e;
  if (e.firstElementChild && e.id === 'sb-conn') e.lastElementChild.textContent = text;
  else e.textContent = text;
  e.title = title;
  return e;
}

export function renderStatusBar() {
  const o = bar.options;
  const root = $('statusbar');
  root.hidden = !o.show;
  if (!o.show) return;
  const s = page.settings;
  const net = bar.net;
  const on = o.items;

  const c = connState(s, bar.lastPing, net, Date.now());
  const conn = item('sb-conn', on.conn, c.text, c.title);
  conn.dataset.tone = c.tone;
  item('sb-latency', on.latency, latencyText(bar.lastPing));
  item('sb-proto', on.proto, protoText(net));
  const sp = speeds(bar.samples, o.window);
  item('sb-speed', on.speed, '↑ ' + rateText(sp.up, o.unit) + '  ↓ ' + rateText(sp.down, o.unit),
    'průměr za posledních ' + o.window + ' s, všechno HTTP klienta včetně Streamu');
  const tot = totalText(net);
  item('sb-total', on.total, tot.text, tot.title);
  item('sb-queue', on.queue, queueText(s, page.lastTotals));
  const err = errorsItem(net);
  item('sb-errors', on.errors && !!err, err ? err.text : '', err ? err.title : '');
  item('sb-version', on.version, s ? 'klient ' + s.version : '');
}

// ---- options in the settings panel ----

function saveOptions(restart) {
  writeStore(BAR_KEY, bar.options);
  if (restart) startStatusBar();
  renderStatusBar();
}

function fillOptions() {
  const o = bar.options;
  $('bar-show').checked = o.show;
  for (const box of $('bar-items').querySelectorAll('input[data-item]')) box.checked = !!o.items[box.dataset.item];
  $('bar-unit').value = o.unit;
  $('bar-window').value = String(o.window);
  $('bar-ping').value = String(o.ping);
}

export function bindStatusBar() {
  fillOptions();
  $('sb-conn').addEventListener('click', ping);
  $('sb-errors').addEventListener('click', () => { if (barHooks.openJournal) barHooks.openJournal(); });
  $('sb-settings').addEventListener('click', () => {
    if (!panelOpen('panel-settings')) openPanel('panel-settings');
    $('set-bar').scrollIntoView({ block: 'start' });
  });
  $('bar-show').addEventListener('change', (ev) => {
    bar.options.show = ev.target.checked;
    saveOptions(true);
  });
  for (const box of $('bar-items').querySelectorAll('input[data-item]')) {
    if (!BAR_ITEMS.includes(box.dataset.item)) continue;
    box.addEventListener('change', () => {
      bar.options.items[box.dataset.item] = box.checked;
      saveOptions(false);
    });
  }
  $('bar-unit').addEventListener('change', (ev) => {
    bar.options.unit = ev.target.value;
    saveOptions(false);
  });
  $('bar-window').addEventListener('change', (ev) => {
    bar.options.window = Number(ev.target.value);
    saveOptions(false);
  });
  $('bar-ping').addEventListener('change', (ev) => {
    bar.options.ping = Number(ev.target.value);
    saveOptions(true);
  });
}
