// Measures the page's handling of queue records with 100,000 items.
import { browser, openPage, startApp, stop } from '../../tests/e2e/harness.mjs';

const N = 100000;
const RUNS = 7;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const app = await startApp();
const b = await browser();
try {
  const page = await openPage(b, app);
  await page.evaluate(() => localStorage.clear());
  const result = await page.evaluate(async ({ N, RUNS }) => {
    const p = window.__kmsPage;
    // Resolves after the next frame has been drawn.
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const folders = 200;
    const items = [];
    for (let i = 0; i < N; i++) {
      items.push({
        id: i.toString(16).padStart(16, '0'), name: `IMG_${i}.CR3`,
        path: `/home/foto/Zakázky/2024/akce-${i % folders}/IMG_${i}.CR3`, kind: 'photo', size: 25000000 + i,
        status: i < 2 ? 'uploading' : 'ready', percent: i < 2 ? 40 : 0, hashed: true,
        since: '2024-05-01T10:00:00+02:00', since_kind: i < 2 ? 'upload_start' : 'hash_done',
        added_at: '2024-05-01T09:00:00+02:00', mod_time: '2024-04-30T12:00:00+02:00',
      });
    }
    const eta = {};
    for (let i = 0; i < N; i++) eta[items[i].id] = 60 + i;
    const totals = { items: N, active: 2, waiting: N - 2, bytes: N * 25000000, bytes_done: 1000, speed: 50000000,
      eta_s: 3600, running: true };
    const text = JSON.stringify({ totals, items, full: true, eta });

    const parse = [], full = [], partial = [], redraw = [];
    for (let r = 0; r < RUNS; r++) {
      let t = performance.now();
      const d = JSON.parse(text);
      parse.push(performance.now() - t);

      await frame();
      t = performance.now();
      p.onQueue(d);
      p.redrawNow();
      await frame();
      full.push(performance.now() - t);

      // Partial records: the 2 uploading items and every estimate.
      for (let k = 0; k < 10; k++) {
        const up = [0, 1].map((i) => ({ ...items[i], percent: 40 + r + k / 10 }));
        const pd = JSON.parse(JSON.stringify({ totals, items: up, full: false, eta }));
        t = performance.now();
        p.onQueue(pd);
        partial.push(performance.now() - t);
      }
      // The throttled redraw that follows such records (at most twice a second).
      t = performance.now();
      p.redrawNow();
      await frame();
      redraw.push(performance.now() - t);
    }
    const rows = document.querySelectorAll('#rows tr.file-row').length;
    return { parse, full, partial, redraw, rows };
  }, { N, RUNS });
  if (result.rows !== 300) throw new Error(`expected 300 drawn rows, got ${result.rows}`);
  const full = median(result.full), partial = median(result.partial), redraw = median(result.redraw);
  const parse = median(result.parse);
  console.log(`page_full_ms_100k=${full.toFixed(1)}`);
  console.log(`page_partial_ms_100k=${partial.toFixed(2)}`);
  console.log(`page_redraw_ms_100k=${redraw.toFixed(1)}`);
  console.log(`ref_json_parse_ms_100k=${parse.toFixed(1)}`);
  console.log(`page_full_vs_json_parse=${(full / parse).toFixed(2)}`);
  console.log(`page_partial_vs_json_parse=${(partial / parse).toFixed(3)}`);
} finally {
  await b.close();
  stop(app.child);
}
