// The page's link to the program. In the desktop window the script message
// handler "kms" is present and answers each message; in a browser the page
// talks to the program's bridge over HTTP with the run's token, and receives
// events as a stream of server-sent events.
//
//   call(method, ...args)  -> Promise of the result; fails with the error's text
//   on(name, fn)           subscribe to an event ("queue", "error")
//   openURL(url)           open a web address in the system browser
//   clipboard(text)        -> Promise<boolean>, whether the clipboard took the text
//   present()              whether the program can be reached yet
//   kind                   "window" or "browser"

const listeners = new Map();

function handler() {
  return window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kms;
}

function dispatch(name, value) {
  const fns = listeners.get(name);
  if (!fns) return;
  for (const fn of fns) {
    try {
      fn(value);
    } catch (e) {
      console.error(e);
    }
  }
}

// Events from the window arrive by the program evaluating this function.
window.__kmsEvent = dispatch;

function errorOf(e) {
  if (e instanceof Error) return e;
  return new Error(typeof e === 'string' ? e : String(e && e.message ? e.message : e));
}

// Sends one message to the window's handler; its failure becomes an Error.
async function post(message) {
  try {
    return await handler().postMessage(JSON.stringify(message));
  } catch (e) {
    throw errorOf(e);
  }
}

// ---- the browser bridge ----

function readToken() {
  const m = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash || '');
  if (m) {
    try { sessionStorage.setItem('kms.token', m[1]); } catch (_) { /* storage off */ }
    // Keep the token out of the address bar once it is read.
    history.replaceState(null, '', location.pathname + location.search);
    return m[1];
  }
  try { return sessionStorage.getItem('kms.token') || ''; } catch (_) { return ''; }
}

const native = !!handler();
const token = native ? '' : readToken();
let source = null;

function eventSource() {
  if (!source && token) {
    source = new EventSource('/events?token=' + encodeURIComponent(token));
    source.addEventListener('kms:title', (ev) => { document.title = JSON.parse(ev.data); });
    source.addEventListener('kms:open', (ev) => { window.open(JSON.parse(ev.data), '_blank', 'noopener'); });
  }
  return source;
}

async function httpCall(method, args) {
  let res;
  try {
    res = await fetch('/call/' + encodeURIComponent(method), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kms-Token': token },
      body: JSON.stringify(args),
    });
  } catch (e) {
    throw new Error('aplikace neodpovídá');
  }
  let body = null;
  try { body = await res.json(); } catch (_) { body = null; }
  if (!res.ok) throw new Error(body && body.error ? body.error : 'volání selhalo (' + res.status + ')');
  return body ? body.result : null;
}

// ---- drops in the window ----
// The window asks the page whether a point lies over the drop target: an
// element whose style sets the property --kms-drop to "target". While files
// are dragged over it, it carries the class "kms-drop-active".

let dropActive = null;

function dropTargetAt(x, y) {
  let el = document.elementFromPoint(x, y);
  while (el && el.nodeType === 1) {
    if (getComputedStyle(el).getPropertyValue('--kms-drop').trim() === 'target') return el;
    el = el.parentElement;
  }
  return null;
}

window.__kmsDrop = (x, y, phase) => {
  const target = phase === 'leave' ? null : dropTargetAt(x, y);
  if (dropActive && dropActive !== target) dropActive.classList.remove('kms-drop-active');
  dropActive = null;
  if (phase === 'over' && target) {
    target.classList.add('kms-drop-active');
    dropActive = target;
  }
  return phase === 'drop' && !!target;
};

export const bridge = {
  kind: native ? 'window' : 'browser',

  present() {
    return native ? !!handler() : !!token;
  },

  async call(method, ...args) {
    if (native) {
      const reply = await post({ op: 'call', method, args });
      return reply === undefined || reply === null || reply === '' ? null : JSON.parse(reply);
    }
    return httpCall(method, args);
  },

  on(name, fn) {
    if (!listeners.has(name)) {
      listeners.set(name, []);
      if (!native) {
        const src = eventSource();
        if (src) src.addEventListener(name, (ev) => dispatch(name, JSON.parse(ev.data)));
      }
    }
    listeners.get(name).push(fn);
  },

  async openURL(url) {
    if (native) {
      await post({ op: 'open', url });
      return;
    }
    window.open(url, '_blank', 'noopener');
  },

  async clipboard(text) {
    if (native) {
      try {
        return (await post({ op: 'clipboard', text })) === 'true';
      } catch (_) {
        return false;
      }
    }
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (_) {
      return false;
    }
  },
};

// Waits until the program can be reached: up to 100 tries, 50 ms apart.
export async function waitForBridge() {
  for (let i = 0; i < 100; i++) {
    if (bridge.present()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return bridge.present();
}
