// Thumbnails of the project tab's tiles: a tile is queued once it comes
// within 200 px of the visible part of the tab's body, and at most
// THUMB_PARALLEL requests run at once (the queue is in project.js). Photos
// off screen are never asked for.
import { bridge } from './bridge.js';
import { ThumbQueue } from './project.js';
import { $, el } from './ui.js';

const MARGIN = '200px';

const queue = new ThumbQueue((id) => bridge.call('Thumbnail', id), applyThumb);
let tiles = new Map(); // thumbnail ID -> tiles drawn with it
let observer = null;

function onVisible(entries) {
  for (const e of entries) {
    if (!e.isIntersecting) continue;
    observer.unobserve(e.target);
    queue.want(e.target.dataset.thumb);
  }
}

function newObserver() {
  if (observer) observer.disconnect();
  observer = new IntersectionObserver(onVisible, { root: $('ws-body'), rootMargin: MARGIN });
}

// A new drawing of the tiles begins: the tiles drawn before are forgotten.
export function thumbsBegin() {
  tiles = new Map();
  newObserver();
}

// A tile of an open collection, drawn with thumbnail ID `tile.dataset.thumb`.
export function watchTile(tile) {
  const id = tile.dataset.thumb;
  let list = tiles.get(id);
  if (!list) tiles.set(id, (list = []));
  list.push(tile);
  observer.observe(tile);
}

function applyThumb(id, url) {
  for (const tile of tiles.get(id) || []) {
    const pic = tile.firstChild;
    if (pic.firstChild && pic.firstChild.tagName === 'IMG') continue;
    const img = el('img');
    img.alt = '';
    img.decoding = 'async';
    img.src = url;
    pic.replaceChildren(img);
  }
}

// With the automatic thumbnail download switched on: the tiles answered
// without a picture are looked at again.
export function thumbsRescan() {
  queue.forgetEmpty();
  const drawn = tiles;
  newObserver();
  for (const list of drawn.values()) {
    for (const tile of list) if (!tile.querySelector('img') && tile.isConnected) observer.observe(tile);
  }
}

// After an instance or sign-in change.
export function resetThumbs() {
  queue.reset();
  thumbsBegin();
}

// For tests and benchmarks: the queue's state.
export const thumbQueue = queue;
