// The page's entry: start-up, the program's events, the one-second timer and
// following sign-ins made elsewhere. Each part of the page lives in its own
// module: the upload tab (queueview.js), the start screen (splash.js),
// instances and sign-in (instances.js), settings, about and help
// (settings.js), the status bar (statusbar.js), the tabs and the upload
// destination (tabs.js), the HTTP journal (journal.js) and the file detail
// (detail.js). Pure rules without the DOM are in format.js, queue.js,
// signin.js, netstatus.js, journalfmt.js and detailfmt.js. The page talks to
// the program only through bridge.js.
// The project tab is split further: tree.js, thumbs.js, downloads.js,
// grants.js and dest.js, with its rules in project.js.
import { bridge, waitForBridge } from './bridge.js';
import { loadDetail, openDetail } from './detail.js';
import { afterInstanceChange, bindInstances } from './instances.js';
import { bindJournal, openJournalErrors, showJournal } from './journal.js';
import { bindQueueControls, hooks, onQueue, redrawNow, refresh, state, tickSince } from './queueview.js';
import { bindPower } from './power.js';
import { bindSettings, loadFormats, loadSettings } from './settings.js';
import { bindSplash, closeSplash, initSplash, splashAfterSettings } from './splash.js';
import { barHooks, bindStatusBar, renderStatusBar, startStatusBar } from './statusbar.js';
import { followRunningDownload } from './downloads.js';
import { bindTabs } from './tabs.js';
import { bindWatch } from './watch.js';
import { $, errorText, page, toast } from './ui.js';

// How often a sign-in or sign-out made in another window or on the command
// line is looked for while the page is visible (and at once when it is
// shown again). A Settings call reads the keychain a few times; every 5 s
// costs nothing noticeable.
const FOLLOW_EVERY_MS = 5000;

// What of the settings decides the sign-in state of the page.
const signInOf = (s) => JSON.stringify(s && [s.active, s.server_url, s.logged_in, s.supplier, s.user,
  (s.instances || []).map((i) => [i.id, i.connected])]);

let following = false;

async function followSignIn() {
  if (following || document.hidden || !page.settings) return;
  following = true;
  try {
    const s = await bridge.call('Settings');
    if (signInOf(s) === signInOf(page.settings)) return;
    if (s.active !== page.settings.active) await afterInstanceChange();
    else await loadSettings();
    splashAfterSettings();
  } catch (_) {
    // The next look will tell.
  } finally {
    following = false;
  }
}

// A broken event stream (browser bridge) is shown until it is back; then the
// queue and the settings are read again, since events may have been lost.
function connectionChanged(up) {
  const lost = $('lost');
  lost.textContent = 'Spojení s aplikací se přerušilo — čekám, až se obnoví…';
  lost.hidden = up;
  if (up) {
    refresh();
    loadSettings();
  }
}

async function start() {
  initSplash();
  if (!(await waitForBridge())) {
    closeSplash(0);
    toast('Aplikace neodpovídá.');
    return;
  }
  let startupError = '';
  try {
    startupError = await bridge.call('StartupError');
  } catch (e) {
    startupError = errorText(e);
  }
  if (startupError) {
    $('splash').hidden = true;
    toast(startupError);
    return;
  }
  bindQueueControls();
  bindStatusBar();
  bindInstances();
  bindSettings();
  bindSplash();
  bindJournal();
  bindWatch();
  barHooks.openJournal = openJournalErrors;
  hooks.openDetail = openDetail;
  hooks.totalsChanged = renderStatusBar;
  bridge.on('queue', onQueue);
  bindPower();
  bridge.on('error', (msg) => toast(msg));
  bridge.onConnection(connectionChanged);
  setInterval(() => {
    tickSince();
    loadDetail();
  }, 1000);

  await loadSettings();
  splashAfterSettings();
  loadFormats();
  await refresh();
  startStatusBar();
  bindTabs();
  followRunningDownload();

  setInterval(followSignIn, FOLLOW_EVERY_MS);
  document.addEventListener('visibilitychange', followSignIn);
  window.addEventListener('focus', followSignIn);
  document.body.dataset.ready = 'true';
}

// Tests and benchmarks drive the page through this handle.
window.__kmsPage = { state, page, onQueue, redrawNow, refresh, followSignIn, showJournal };

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
