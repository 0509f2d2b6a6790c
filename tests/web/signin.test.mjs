// The rules of the start screen, the instance row, sign-in and SSO.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  ADD_INSTANCE, accountLine, instanceOptions, redeemStatus, redeemToast, rowButtons, splashProgress, splashSeconds,
  splashSecondsInput, splashUpdate, ssoButton, ssoSettings, statePill, studioURL,
} from '../../web/signin.js';

const PROD = { id: 'prod', name: 'PROD', url: 'https://app.kamvio.cz', preset: true, connected: false };
const MINE = { id: 'x1', name: 'TEST', url: 'http://127.0.0.1:8080/', preset: false, connected: true };
const settings = (over = {}) => ({ instances: [PROD, MINE], active: 'x1', logged_in: false, supplier: false, ...over });

describe('the instance row', () => {
  test('the choice lists the instances and the add entry, with a placeholder without an active one', () => {
    const none = instanceOptions(settings({ active: '' }));
    assert.deepEqual(none[0], { value: '', text: 'Vyber instanci…', disabled: true, selected: true });
    assert.deepEqual(none.map((o) => o.text), ['Vyber instanci…', '○ PROD · app.kamvio.cz',
      '● TEST · 127.0.0.1:8080', '+ Přidat instanci…']);
    const active = instanceOptions(settings());
    assert.equal(active.length, 3);
    assert.deepEqual(active.filter((o) => o.selected).map((o) => o.value), ['x1']);
    assert.equal(active.at(-1).value, ADD_INSTANCE);
  });

  test('pill and buttons follow the sign-in', () => {
    const table = [
      // settings, pill text, tone, connect, disconnect, remove
      [settings({ active: '' }), 'nevybráno', '', false, false, false],
      [settings(), 'nepřipojeno', 'warn', true, false, true],
      [settings({ logged_in: true, user: 'Jana' }), 'připojeno · Jana', 'ok', false, true, true],
      // A supplier alone: both "Připojit" (no code) and "Odpojit" (may upload).
      [settings({ supplier: true, user: 'Petr' }), 'fotograf partnera · Petr', 'ok', true, true, true],
      [settings({ active: 'prod', logged_in: true }), 'připojeno', 'ok', false, true, false],
    ];
    for (const [s, text, tone, connect, disconnect, remove] of table) {
      const pill = statePill(s);
      assert.equal(pill.text, text);
      assert.equal(pill.tone, tone, text);
      assert.deepEqual(rowButtons(s), { connect, disconnect, remove }, text);
    }
    assert.equal(statePill(settings({ supplier: true })).title, 'Nahrává se jen do zakázek, ke kterým tě pozval makléř');
  });

  test('the account line shows tenant and project only with a project', () => {
    assert.equal(accountLine(settings()), '');
    const withProject = { ...MINE, tenant_name: 'Studio Praha', project_title: 'Vila' };
    assert.equal(accountLine(settings({ instances: [withProject] })), 'Studio Praha › Vila');
  });
});

describe('the start screen', () => {
  test('display time: stored whole seconds 2 to 60, typed values rounded, anything else 7', () => {
    for (const [raw, want] of [[null, 7], ['2', 2], ['60', 60], ['1', 7], ['61', 7], ['3.5', 7], ['x', 7]]) {
      assert.equal(splashSeconds(raw), want, String(raw));
    }
    for (const [typed, want] of [['1', 7], ['61', 7], ['2.4', 2], ['59.6', 60], ['', 7], ['abc', 7]]) {
      assert.equal(splashSecondsInput(typed), want, typed);
    }
  });

  test('the bar starts quadratically and reaches 100 % at the close', () => {
    const T = 3000; // 3 s: the quadratic start lasts 1.5 s
    assert.equal(splashProgress(0, T), 0);
    assert.equal(splashProgress(-5, T), 0);
    assert.ok(Math.abs(splashProgress(1125, T) - 0.1) < 1e-9, '10 % at three quarters of the start');
    const a = 0.1 / 0.5625;
    assert.ok(Math.abs(splashProgress(1500, T) - a) < 1e-9);
    assert.ok(Math.abs(splashProgress(2250, T) - (a + (1 - a) / 2)) < 1e-9, 'straight after the start');
    assert.equal(splashProgress(T, T), 1);
    // With 7 s the start is capped at 2 s.
    assert.ok(Math.abs(splashProgress(1500, 7000) - 0.1) < 1e-9);
  });

  test('after a settings load it closes for a connected instance and waits otherwise', () => {
    assert.deepEqual(splashUpdate(settings({ logged_in: true, user: 'Jana' }), false),
      { status: 'Připojeno k TEST jako Jana', signin: false, close: true, focusCode: false });
    assert.deepEqual(splashUpdate(settings({ logged_in: true }), true), {
      status: 'Připojeno k TEST jako — · nový kód připojí jiný účet', signin: true, close: false, focusCode: false,
    });
    assert.equal(splashUpdate(settings({ supplier: true, user: 'Petr' }), false).status,
      'Připojeno k TEST jako Petr (fotograf partnera)');
    assert.deepEqual(splashUpdate(settings(), false),
      { status: 'TEST · 127.0.0.1:8080 — nepřipojeno', signin: true, close: false, focusCode: true });
    assert.deepEqual(splashUpdate(settings({ active: '' }), false),
      { status: 'Vyber instanci Kamvio', signin: true, close: false, focusCode: false });
  });

  test('the code page is the server without trailing slashes plus the desktop-client path', () => {
    assert.equal(studioURL('http://127.0.0.1:8080/', ''), 'http://127.0.0.1:8080/nastaveni/desktop-klient');
    assert.equal(studioURL('', 'https://app.kamvio.cz'), 'https://app.kamvio.cz/nastaveni/desktop-klient');
    for (const bad of ['', 'app.kamvio.cz', 'https://a b', 'javascript:alert(1)']) assert.equal(studioURL(bad, ''), null);
  });
});

test('invite results and SSO controls', () => {
  const r = { instance: 'DEV', supplier: 'Petr', grant: { label: 'Vila — od: Makléř', collection: { title: 'Fotky' } } };
  assert.equal(redeemToast(r), 'Zakázka Vila — od: Makléř přidána (DEV) · nahráváš do kolekce Fotky');
  assert.equal(redeemStatus(r), 'Zakázka Vila — od: Makléř přidána · nahráváš jako Petr');

  assert.deepEqual(ssoButton(null, false), { text: 'SSO pro tuto instanci není', disabled: true, ok: false });
  assert.deepEqual(ssoButton({ available: true }, true), { text: 'Přihlásit přes Kamvio SSO', disabled: true, ok: false });
  assert.deepEqual(ssoButton({ available: true, signed_in: true }, false),
    { text: 'SSO: přihlášeno ✓', disabled: false, ok: true });
  assert.deepEqual(ssoSettings({ available: true, signed_in: true, user: 'Jana' }, false),
    { text: 'Přihlášen: Jana', login: false, loginDisabled: false, logout: true });
  assert.equal(ssoSettings({ available: false }, false).text, 'Tato instance SSO nemá.');
  assert.deepEqual(ssoSettings({ available: true }, true),
    { text: 'Nepřihlášen', login: true, loginDisabled: true, logout: false });
});
