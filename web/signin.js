// Rules of the start screen, the instance row, sign-in, invites and single
// sign-on, without the DOM: what each control shows for a settings record
// (see settings.js) and an SSO state. The DOM side is in splash.js and
// instances.js.

// Personal access codes of the service begin with this.
export const ACCESS_PREFIX = 'kmvu_';

// The value of the instance choice's last entry.
export const ADD_INSTANCE = '__add__';

// Start screen: how long it stays for a connected instance.
export const SPLASH_DEFAULT_S = 7;

// The host part of an address (with its port), or the text itself when it
// does not parse.
export function hostOf(url) {
  const text = String(url ?? '');
  try {
    return new URL(text).host || text;
  } catch (_) {
    return text;
  }
}

export function activeInstance(s) {
  if (!s || !Array.isArray(s.instances)) return null;
  return s.instances.find((i) => i.id === s.active) || null;
}

// The page may upload with an access code or a supplier key.
export const canUpload = (s) => !!s && (!!s.logged_in || !!s.supplier);

// The entries of the instance choice: { value, text, disabled, selected }.
export function instanceOptions(s) {
  const act = activeInstance(s);
  const out = [];
  if (!act) out.push({ value: '', text: 'Vyber instanci…', disabled: true, selected: true });
  for (const i of (s && s.instances) || []) {
    out.push({
      value: i.id,
      text: (i.connected ? '● ' : '○ ') + i.name + ' · ' + hostOf(i.url),
      disabled: false,
      selected: !!act && i.id === act.id,
    });
  }
  out.push({ value: ADD_INSTANCE, text: '+ Přidat instanci…', disabled: false, selected: false });
  return out;
}

const withUser = (head, user) => (user ? head + ' · ' + user : head);

// The state pill beside the choice: { text, tone ('ok', 'warn' or ''), title }.
export function statePill(s) {
  const act = activeInstance(s);
  if (!act) return { text: 'nevybráno', tone: '', title: '' };
  const tone = canUpload(s) ? 'ok' : 'warn';
  if (s.logged_in) return { text: withUser('připojeno', s.user), tone, title: '' };
  if (s.supplier) {
    return {
      text: withUser('fotograf partnera', s.user), tone,
      title: 'Nahrává se jen do zakázek, ke kterým tě pozval makléř',
    };
  }
  return { text: 'nepřipojeno', tone, title: '' };
}

// Which of the row's buttons show.
export function rowButtons(s) {
  const act = activeInstance(s);
  return {
    connect: !!act && !s.logged_in,
    disconnect: !!act && canUpload(s),
    remove: !!act && !act.preset,
  };
}

// The muted line under the row: tenant and project of the active instance.
export function accountLine(s) {
  const act = activeInstance(s);
  if (!act || !act.project_title) return '';
  return (act.tenant_name || '') + ' › ' + act.project_title;
}

export function connectHeading(s) {
  const act = activeInstance(s);
  return act ? 'Připojení k ' + act.name + ' (' + hostOf(act.url) + ')' : 'Připojení k Kamvio';
}

// ---- the start screen ----

// The stored display time: whole seconds from 2 to 60, anything else is 7.
export function splashSeconds(raw) {
  const text = String(raw ?? '');
  if (!/^\d+$/.test(text)) return SPLASH_DEFAULT_S;
  const n = Number(text);
  return n >= 2 && n <= 60 ? n : SPLASH_DEFAULT_S;
}

// A display time typed in the settings: rounded, 7 when outside 2 to 60.
export function splashSecondsInput(value) {
  const n = Math.round(Number(value));
  return Number.isFinite(n) && n >= 2 && n <= 60 ? n : SPLASH_DEFAULT_S;
}

// The filled share of the start screen's bar `t` ms after its start with a
// display time of `total` ms: a gentle quadratic start up to s (10 % at three
// quarters of it), then straight to 100 % at the moment of closing.
export function splashProgress(t, total) {
  if (!(t > 0)) return 0;
  if (t >= total) return 1;
  const s = Math.min(2000, total / 2);
  const a = 0.1 / 0.5625;
  if (t <= s) return a * (t / s) ** 2;
  return a + ((1 - a) * (t - s)) / (total - s);
}

// What the start screen shows after a settings load: { status, signin
// (show the sign-in area), close (close once the display time is over),
// focusCode }.
export function splashUpdate(s, manual) {
  const act = activeInstance(s);
  if (canUpload(s)) {
    const as = s.logged_in ? s.user || '—' : (s.user || '—') + ' (fotograf partnera)';
    const head = 'Připojeno k ' + ((act && act.name) || 'Kamvio') + ' jako ' + as;
    if (manual) return { status: head + ' · nový kód připojí jiný účet', signin: true, close: false, focusCode: false };
    return { status: head, signin: false, close: true, focusCode: false };
  }
  return {
    status: act ? act.name + ' · ' + hostOf(act.url) + ' — nepřipojeno' : 'Vyber instanci Kamvio',
    signin: true,
    close: false,
    focusCode: !!act,
  };
}

// The page where access codes are issued, for the configured server (else
// the address typed in the sign-in panel); null when neither is a web address.
export function studioURL(serverURL, typed) {
  const base = serverURL || typed || '';
  if (!/^https?:\/\/\S+$/.test(base)) return null;
  return base.replace(/\/+$/, '') + '/nastaveni/desktop-klient';
}

// ---- invites ----

const grantLabel = (r) => (r && r.grant && r.grant.label) || '';
const collectionTitle = (r) => (r && r.grant && r.grant.collection && r.grant.collection.title) || '';

export function redeemToast(r) {
  return 'Zakázka ' + grantLabel(r) + ' přidána (' + (r.instance || '') + ') · nahráváš do kolekce ' +
    collectionTitle(r);
}

export function redeemStatus(r) {
  return 'Zakázka ' + grantLabel(r) + ' přidána · nahráváš jako ' + (r.supplier || '');
}

// ---- single sign-on ----

// The SSO pill of the row, or null while not signed in.
export function ssoPill(st) {
  if (!st || !st.signed_in) return null;
  return {
    text: 'SSO · ' + (st.user || 'přihlášeno'),
    title: 'Účet organizace na jejím SSO serveru ' + hostOf(st.issuer || '') + ' (realm „orvex“)',
  };
}

// The start screen's SSO button: { text, disabled, ok }.
export function ssoButton(st, busy) {
  if (!st || !st.available) return { text: 'SSO pro tuto instanci není', disabled: true, ok: false };
  if (st.signed_in) return { text: 'SSO: ' + (st.user || 'přihlášeno') + ' ✓', disabled: busy, ok: true };
  return { text: 'Přihlásit přes Kamvio SSO', disabled: busy, ok: false };
}

// The settings panel's SSO part: { text, login (shown), loginDisabled, logout (shown) }.
export function ssoSettings(st, busy) {
  const available = !!(st && st.available);
  const signedIn = !!(st && st.signed_in);
  let text = 'Nepřihlášen';
  if (!available) text = 'Tato instance SSO nemá.';
  else if (signedIn) text = 'Přihlášen: ' + (st.user || '');
  return { text, login: available && !signedIn, loginDisabled: busy, logout: signedIn };
}

// The start screen's status after an SSO sign-in.
export function ssoDoneStatus(st, loggedIn) {
  return 'Přihlášeno přes SSO: ' + ((st && st.user) || '') + (loggedIn ? '' : ' · pro nahrávání zadej ještě kód');
}
