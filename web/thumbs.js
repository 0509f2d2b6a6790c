// Thumbnails of the project tab's tiles: a tile is queued once it comes
// within 200 px of the visible part of the tab's body, and leaves the queue
// again when it goes out of that area before its turn; at most
// THUMB_PARALLEL requests run at once (the queue is in project.js). Photos
// off screen are never asked for.
import { bridge } from './bridge.js';
import { ThumbQueue } from './project.js';
import { $, el } from './ui.js';

const MARGIN = '200px';

const queue = new ThumbQueue((id) => bridge.call('Thumbnail', id), applyThumb);
let tiles = new Map(); // thumbnail ID -> tiles drawn with it
let observer = null;
let nearTiles = new WeakSet(); // watched tiles within the area
let near = new Map(); // thumbnail ID -> how many of its watched tiles are within the area

function leave(tile) {
  nearTiles.delete(tile);
  const id = tile.dataset.thumb;
  const n = (near.get(id) || 1) - 1;
  if (n > 0) {
    near.set(id, n);
    return;
  }
  near.delete(id);
  queue.drop(id);
}

function onVisible(entries) {
  for (const e of entries) {
    const tile = e.target;
    const id = tile.dataset.thumb;
    if (e.isIntersecting && !nearTiles.has(tile)) {
      nearTiles.add(tile);
      near.set(id, (near.get(id) || 0) + 1);
      queue.want(id);
    } else if (!e.isIntersecting && nearTiles.has(tile)) {
      leave(tile);
    }
    // Once its thumbnail was asked for, a tile needs no more watching.
    if (queue.thumbs.has(id)) {
      if (nearTiles.has(tile)) leave(tile);
      observer.unobserve(tile);
    }
  }
}

function newObserver() {
  if (observer) observer.disconnect();
  observer = new IntersectionObserver(onVisible, { root: $('ws-body'), rootMargin: MARGIN });
  nearTiles = new WeakSet();
  near = new Map();
  // The tiles that waited are no longer watched: those still near the view
  // are queued again as the new observer finds them.
  queue.wait = [];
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
