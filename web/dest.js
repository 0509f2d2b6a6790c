// The row "Nahrávat do:" above the queue: where new uploads go, changing it
// from the project tab, and back to the Studio's inbox.
import { bridge } from './bridge.js';
import { drawGrants } from './grants.js';
import { destText, STUDIO } from './project.js';
import { setTab } from './tabs.js';
import { drawDestButtons } from './tree.js';
import { $, call, page, toast } from './ui.js';
import { ws } from './wsstate.js';

export function bindDest() {
  $('btn-dest-change').addEventListener('click', () => setTab('ws'));
  $('btn-dest-studio').addEventListener('click', () => setDest({}));
}

// After every settings load.
export async function loadDest() {
  let d;
  try {
    d = await bridge.call('UploadDest');
  } catch (_) {
    return;
  }
  ws.dest = d || {};
  const label = $('dest-label');
  label.textContent = destText(ws.dest);
  label.classList.toggle('partner', !!ws.dest.supplier);
  label.title = ws.dest.supplier ? 'Zakázka od partnera — nahrává se do kolekce z pozvánky' : '';
  $('btn-dest-studio').hidden = !(ws.dest.label && page.settings && page.settings.logged_in);
  // The buttons of the partner projects and the collections show the destination.
  drawGrants();
  drawDestButtons();
}

export async function setDest(d) {
  if ((await call('SetUploadDest', d)) === undefined) return;
  await loadDest();
  toast('Nová nahrávání půjdou do: ' + (d.label || STUDIO) + '. Soubory už ve frontě zůstanou, kam byly.', 'ok');
}
