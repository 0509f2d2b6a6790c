// Measures the journal panel drawing 2,000 entries, from the list received
// to the next drawn frame, in Chromium against the real page. Only the rows
// near the panel's view are drawn at once; the check at the end scrolls to
// the oldest entry. The reference
// is JSON.parse of the same list in the same page, which every load of the
// panel pays anyway.
import { browser, openPage, startApp, stop } from '../../tests/e2e/harness.mjs';

const N = 2000;
const RUNS = 7;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const app = await startApp();
const b = await browser();
try {
  const page = await openPage(b, app);
  const result = await page.evaluate(async ({ N, RUNS }) => {
    const p = window.__kmsPage;
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    // A run's traffic: chunks, their HEADs, API calls, some failures.
    const list = (run) => Array.from({ length: N }, (_, i) => {
      const kind = i % 10;
      const id = run * N + i + 1;
      const base = {
        id, time: new Date(Date.UTC(2024, 4, 1, 8, 0, 0) + i * 250).toISOString(), req_size: 0, status: 200,
        resp_size: 0, duration_ms: 20 + (i % 400), done: true,
        req_header: { Authorization: 'Bearer <skryto>', 'User-Agent': 'KamvioMediaSync/0.6.1' },
        resp_header: { 'Content-Type': 'application/json' },
      };
      if (kind < 6) {
        return { ...base, method: 'PATCH', url: `https://app.kamvio.cz/files/up-${i >> 3}`, req_size: 52428800,
          status: 204, resp_header: { 'Upload-Offset': String(52428800 * (i % 8 + 1)), 'Tus-Resumable': '1.0.0' } };
      }
      if (kind === 6) return { ...base, method: 'HEAD', url: `https://app.kamvio.cz/files/up-${i >> 3}` };
      if (kind === 7) {
        return { ...base, method: 'POST', url: 'https://app.kamvio.cz/api/v1/uploads/announce', status: 503,
          req_body: '{\n  "files": []\n}', req_size: 16, resp_body: 'údržba', resp_size: 6 };
      }
      if (kind === 8) {
        return { ...base, method: 'GET', url: 'https://app.kamvio.cz/api/v1/me', status: 404, resp_size: 30 };
      }
      return { ...base, method: 'POST', url: 'https://app.kamvio.cz/api/v1/uploads', resp_size: 120,
        resp_body: '{\n  "id": "up-1",\n  "upload_url": "https://app.kamvio.cz/files/up-1"\n}' };
    });
    document.getElementById('panel-journal').hidden = false;
    const draw = [], parse = [];
    for (let r = 0; r < RUNS; r++) {
      const text = JSON.stringify(list(r + 1));
      let t = performance.now();
      const entries = JSON.parse(text);
      parse.push(performance.now() - t);
      await frame();
      t = performance.now();
      p.showJournal(entries);
      await frame();
      draw.push(performance.now() - t);
    }
    // Every entry is listed: the parts drawn and those waiting to come into view.
    const listed = [...document.querySelectorAll('#journal-rows .jpart')].reduce((n, p) => n + Number(p.dataset.count), 0);
    // Scrolled to the end, the oldest entry is drawn too.
    const panel = document.getElementById('panel-journal');
    panel.scrollTop = panel.scrollHeight;
    await frame();
    await frame();
    const rows = [...document.querySelectorAll('#journal-rows .jrow')];
    return { draw, parse, listed, oldest: rows.at(-1).dataset.id === String(RUNS * N + 1) };
  }, { N, RUNS });
  if (result.listed !== N || !result.oldest) throw new Error(`expected ${N} listed entries: ${JSON.stringify(result)}`);
  const draw = median(result.draw), parse = median(result.parse);
  console.log(`journal_render_ms_2000=${draw.toFixed(1)}`);
  console.log(`ref_json_parse_ms_2000=${parse.toFixed(2)}`);
  console.log(`journal_render_vs_json_parse=${(draw / parse).toFixed(1)}`);
} finally {
  await b.close();
  stop(app.child);
}
