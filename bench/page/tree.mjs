// Measures the project tab with a project of 10,000 photos in 50
// collections: its ProjectTree record drawn as tiles and shown (the next
// frame painted), how many thumbnails that asks for (only those of tiles
// near the visible part may be) and how many at once, and the slowest step
// of scrolling through the whole project a screen at a time.
import { browser, openPage, startApp, stop } from '../../tests/e2e/harness.mjs';

const PHOTOS = 10000;
const COLLECTIONS = 50;
const RUNS = 7;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function projectTree() {
  const per = PHOTOS / COLLECTIONS;
  const collections = [];
  for (let c = 0; c < COLLECTIONS; c++) {
    const photos = [];
    for (let i = 0; i < per; i++) {
      const n = c * per + i;
      photos.push({
        id: 'p' + n, name: `IMG_${String(n).padStart(5, '0')}.CR3`, kind: n % 40 === 0 ? 'video' : 'photo',
        created_at: '2024-05-01T10:00:00Z', asset_id: 'a' + n, size: 25000000 + n, downloadable: n % 97 !== 0,
        reason: n % 97 === 0 ? 'video_stream_no_original' : undefined, thumb_id: 't' + n,
        roles: ['source', 'thumb_standard', 'thumb_light'], on_disk: n % 3 === 0,
        path: `/home/foto/Kamvio/Svatba/Kolekce ${c}/IMG_${n}.CR3`,
      });
    }
    collections.push({ id: 'c' + c, title: 'Kolekce ' + c, photos, bytes: per * 25000000, missing: per - per / 3,
      missing_bytes: 0 });
  }
  return { project_id: 'p', title: 'Svatba', fetched_at: '2024-05-02T08:00:00Z', collections, photos: PHOTOS,
    bytes: PHOTOS * 25000000, missing: 6000, missing_bytes: 6000 * 25000000, unavailable: 104,
    download_dir: '/home/foto/Kamvio', project_dir: '/home/foto/Kamvio/Svatba' };
}

const app = await startApp();
const b = await browser();
try {
  const page = await openPage(b, app);
  await page.evaluate(() => localStorage.clear());
  await page.click('#tabs button[data-tab="ws"]');
  const result = await page.evaluate(async ({ text, RUNS }) => {
    const { bridge } = await import('./bridge.js');
    // Thumbnails are answered here after a few milliseconds; the requests
    // and how many run at once are counted.
    const asked = new Set();
    let inFlight = 0, most = 0;
    const real = bridge.call;
    bridge.call = (method, ...args) => {
      if (method !== 'Thumbnail') return real(method, ...args);
      asked.add(args[0]);
      most = Math.max(most, ++inFlight);
      return new Promise((r) => setTimeout(() => {
        inFlight--;
        r('data:image/gif;base64,R0lGODlhAQABAAAAACw=');
      }, 2));
    };
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const p = window.__kmsProject;
    const parse = [], render = [];
    for (let r = 0; r < RUNS; r++) {
      let t = performance.now();
      const tree = JSON.parse(text);
      parse.push(performance.now() - t);
      await frame();
      t = performance.now();
      p.showTree(tree);
      await frame();
      render.push(performance.now() - t);
    }
    // Wait until the queue of thumbnails of the last drawing is empty.
    const q = p.thumbQueue;
    while (q.busy > 0 || q.wait.length > 0) await frame();
    await frame();
    const tiles = document.querySelectorAll('#ws-body .ptile').length;
    const sections = document.querySelectorAll('#ws-body section.coll').length;
    const pictures = document.querySelectorAll('#ws-body .ptile img').length;
    const askedFirst = asked.size;
    // Scrolling through the whole project a screen at a time: the slowest
    // step (the collections coming near are drawn then).
    const body = document.getElementById('ws-body');
    let slowest = 0;
    body.scrollTop = 0;
    await frame();
    while (body.scrollTop + body.clientHeight < body.scrollHeight - 1) {
      const t = performance.now();
      const top = body.scrollTop;
      body.scrollTop += body.clientHeight;
      await frame();
      slowest = Math.max(slowest, performance.now() - t);
      if (body.scrollTop === top) break;
    }
    const drawnAll = document.querySelectorAll('#ws-body .ptile').length;
    return { parse, render, tiles, sections, asked: askedFirst, pictures, most, slowest, drawnAll };
  }, { text: JSON.stringify(projectTree()), RUNS });
  // Every collection is there; the photos of those far below the view are
  // drawn when they come near it.
  if (result.sections !== COLLECTIONS) throw new Error(`expected ${COLLECTIONS} collections, got ${result.sections}`);
  if (result.tiles < PHOTOS / COLLECTIONS) throw new Error(`the first collection is not drawn: ${result.tiles} tiles`);
  if (result.pictures === 0) throw new Error('no thumbnail was shown');
  if (result.drawnAll !== PHOTOS) throw new Error(`scrolled to the end, ${result.drawnAll} tiles drawn`);
  if (result.most > 4) throw new Error(`${result.most} thumbnail requests ran at once`);
  if (result.asked > 200) throw new Error(`${result.asked} thumbnails asked for; only those near the view may be`);
  const render = median(result.render), parse = median(result.parse);
  console.log(`tree_render_ms_10k=${render.toFixed(1)}`);
  console.log(`tree_tiles_drawn_10k=${result.tiles}`);
  console.log(`tree_thumbs_asked_10k=${result.asked}`);
  console.log(`tree_thumbs_at_once_max=${result.most}`);
  console.log(`tree_scroll_step_ms_max_10k=${result.slowest.toFixed(1)}`);
  console.log(`ref_tree_json_parse_ms_10k=${parse.toFixed(1)}`);
  console.log(`tree_render_vs_json_parse=${(render / parse).toFixed(2)}`);
} finally {
  await b.close();
  stop(app.child);
}
