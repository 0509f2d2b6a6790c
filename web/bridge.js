// The page's link to the program. In the desktop window the script message
// handler "kms" is present and answers each message; in a browser the page
// talks to the program's bridge over HTTP with the run's token, and receives
// events as a stream of server-sent events.
//
//   call(method, ...args)  -> Promise of the result; fails with the error's text
//   on(name, fn)           subscribe to an event ("queue", "error")
//   onConnection(fn)       fn(false) when the program's event stream broke,
//                          fn(true) when it is back (browser bridge only)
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
const connectionListeners = [];
let connected = null; // null before the stream first opened

function connection(up) {
  if (connected === up) return;
  const first = connected === null;
  connected = up;
  if (first && up) return; // the first opening is no news
  for (const fn of connectionListeners) {
    try {
      fn(up);
    } catch (e) {
      console.error(e);
    }
  }
}

// The stream's messages are JSON; anything else is dropped, never thrown.
function parsed(ev) {
  try {
    return { ok: true, value: JSON.parse(ev.data) };
  } catch (_) {
    return { ok: false };
  }
}

// The program's events come as "app:" + name; the stream's own "open" and
// "error" events tell whether the connection stands.
function eventSource() {
  if (!source && token) {
    source = new EventSource('/events?token=' + encodeURIComponent(token));
    source.addEventListener('open', () => connection(true));
    source.addEventListener('error', () => connection(false));
    source.addEventListener('kms:title', (ev) => {
      const m = parsed(ev);
      if (m.ok && typeof m.value === 'string') document.title = m.value;
    });
    source.addEventListener('kms:open', (ev) => {
      const m = parsed(ev);
      if (m.ok && typeof m.value === 'string') window.open(m.value, '_blank', 'noopener');
    });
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

const dropMark = (el) => getComputedStyle(el).getPropertyValue('--kms-drop').trim() === 'target';

// The element that sets the property. Custom properties are inherited, so
// every element inside the target carries the value too: the target is the
// outermost element of the run that has it.
function dropTargetAt(x, y) {
  let el = document.elementFromPoint(x, y);
  let target = null;
  while (el && el.nodeType === 1) {
    if (dropMark(el)) target = el;
    else if (target) break;
    el = el.parentElement;
  }
  return target;
}

window.__kmsDrop = (x, y, phase) => {
  const target = phase === 'leave' ? null : dropTargetAt(x, y);
  // The mark goes with a drop or a leave too, not only with a move elsewhere.
  if (dropActive && (phase !== 'over' || dropActive !== target)) dropActive.classList.remove('kms-drop-active');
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
        if (src) {
          src.addEventListener('app:' + name, (ev) => {
            const m = parsed(ev);
            if (m.ok) dispatch(name, m.value);
          });
        }
      }
    }
    listeners.get(name).push(fn);
  },

  onConnection(fn) {
    connectionListeners.push(fn);
    if (!native) eventSource();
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
