// The file detail panel, opened by a click on a file's name: the item's state
// and times, and its timeline of events. Reloaded every second while open.
import { clock, dur, human } from './format.js';
import { statusLabel } from './queue.js';
import { $, call, el, fillList, openPanel, panelOpen } from './ui.js';

const EVENT = {
  added: 'přidáno do fronty',
  hash_start: 'SHA-256 začalo',
  hash_done: 'SHA-256 spočítáno',
  hash_stopped: 'SHA-256 přerušeno',
  checked: 'kontrola duplicit: server ho nemá → zařazeno k nahrání',
  upload_start: 'nahrávání začalo',
  upload_stop: 'nahrávání přerušeno',
  expired: 'upload na serveru vypršel',
  completing: 'odesláno, server ověřuje SHA-256',
  done: 'nahráno',
  skipped: 'server ho už má',
  failed: 'chyba',
  held: 'pozastaveno',
  released: 'pokračuje',
  retry: 'znovu po chybě',
  changed: 'soubor se změnil, SHA znovu',
  interrupted: 'předchozí běh skončil bez pauzy',
  meta: 'metadata přečtena',
  announced: 'ohlášeno serveru (metadata napřed)',
  announce_sha: 'SHA-256 doplněno k ohlášení',
};

let detailId = null;

export function openDetail(id) {
  detailId = id;
  openPanel('panel-detail');
  loadDetail();
}

// The one-second timer calls this; it does nothing while the panel is closed.
export async function loadDetail() {
  if (!detailId || !panelOpen('panel-detail')) return;
  const id = detailId;
  const d = await call('ItemDetail', id);
  if (d === undefined || id !== detailId) return;
  if (!d) {
    $('detail-title').textContent = 'Soubor už ve frontě není';
    $('detail-list').replaceChildren();
    $('detail-events').tBodies[0].replaceChildren();
    return;
  }
  draw(d);
}

function rows(d, now) {
  const out = [['Soubor', d.path || '']];
  out.push(['Velikost', human(d.size) + ' (' + Number(d.size || 0).toLocaleString('cs-CZ') + ' B)']);
  out.push(['Stav', statusLabel(d) + (d.error ? ' — ' + d.error : d.note ? ' — ' + d.note : '')]);
  out.push(['Přidáno do fronty', clock(d.added_at, now)]);
  out.push(['SHA-256', d.hash_start
    ? clock(d.hash_start, now) + ' → ' + (d.hash_end ? clock(d.hash_end, now) : 'počítá se') + ' · ' + dur(d.hash_ms)
    : 'ještě ne']);
  if (d.sha256) out.push(['', d.sha256]);
  out.push(['Zařazeno k nahrání', d.ready_at ? clock(d.ready_at, now) : 'ještě ne']);
  if (d.upload_first) {
    const last = d.upload_last && d.upload_last !== d.upload_first ? ' · naposledy ' + clock(d.upload_last, now) : '';
    out.push(['Nahrávání začalo', clock(d.upload_first, now) + last]);
    out.push(['Nahrávání skončilo', d.upload_end ? clock(d.upload_end, now) : 'ještě ne']);
    let net = dur(d.upload_ms);
    if (d.stops > 0) net += ' · přerušeno ' + d.stops + '×';
    if (d.upload_end && d.upload_ms > 0) net += ' · průměrně ' + human((d.size || 0) / (d.upload_ms / 1000)) + '/s';
    out.push(['Čistý čas nahrávání', net]);
  } else if (d.upload_end) {
    out.push(['Nahrávání', 'nebylo potřeba — ' + clock(d.upload_end, now)]);
  }
  return out;
}

function draw(d) {
  const now = new Date();
  $('detail-title').textContent = d.name || '';
  fillList($('detail-list'), rows(d, now));
  const body = document.createDocumentFragment();
  let prev = null;
  for (const ev of Array.isArray(d.events) ? d.events : []) {
    const at = Date.parse(ev.at);
    const tr = el('tr', ev.kind === 'failed' ? 'st-err' : ev.kind === 'done' || ev.kind === 'skipped' ? 'st-ok' : null);
    tr.append(el('td', null, clock(ev.at, now)));
    tr.append(el('td', 'muted', prev !== null && Number.isFinite(at) ? '+' + dur(at - prev) : ''));
    tr.append(el('td', null, EVENT[ev.kind] || String(ev.kind ?? '')));
    tr.append(el('td', 'num', ev.bytes > 0 ? human(ev.bytes) : ''));
    tr.append(el('td', null, ev.note || ''));
    body.append(tr);
    if (Number.isFinite(at)) prev = at;
  }
  $('detail-events').tBodies[0].replaceChildren(body);
}
