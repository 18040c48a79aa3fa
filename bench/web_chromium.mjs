// SPDX-License-Identifier: MIT
// Where the page's decode time goes in chromium: the module in a worker of
// headless chromium (build/web/bin/tsraster-inline.js, the build the
// page's workers run), for each file, medians of five after one warm-up:
// info(), check(), and the banded decode of the view (bands of 256 KiB of
// RGBA) twice: with each band copied out into an array of its own, as
// decode()'s onRows hands it out, and with the bands left in the module's
// memory, which is the decode alone.
//   node bench/web_chromium.mjs INLINE_JS FILE...
// Needs tests/web's puppeteer-core (`npm ci` there) and /usr/bin/chromium
// (TS_CHROMIUM names another); serves INLINE_JS and the files on 127.0.0.1.
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const require = createRequire(new URL('../tests/web/', import.meta.url));
const puppeteer = require('puppeteer-core');
const [inline, ...files] = process.argv.slice(2).map((f) => resolve(f));

// Runs in the worker after the module's script.
const bench = `
self.onmessage = async ({ data: url }) => {
  const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
  await tsraster.load();
  const median = (run) => {
    run();
    const times = [];
    for (let i = 0; i < 5; ++i) {
      const start = performance.now();
      run();
      times.push(performance.now() - start);
    }
    return Math.round(times.sort((a, b) => a - b)[2]);
  };
  const { width } = tsraster.info(bytes);
  const bandRows = Math.max(1, Math.floor((256 << 10) / (width * 4)));
  const out = { info: median(() => tsraster.info(bytes)), check: median(() => tsraster.check(bytes)),
    bands: median(() => tsraster.decode(bytes, { onRows() {}, bandRows })) };
  // A module of its own, its band hook left empty: the decode alone.
  const m = await createTsraster();
  const name = m._malloc(8);
  m.stringToUTF8('x.ras', name, 8);
  m.tswBand = () => {};
  out.decodeAlone = median(() => {
    const at = m._tsw_file(name, bytes.length);  // may grow the memory: HEAPU8 after it
    m.HEAPU8.set(bytes, at);
    m._tsw_decode_bands(0, 1, bandRows);
  });
  self.postMessage(out);
};`;

const served = new Map([['/', '<!doctype html><title>bench</title>'], ['/bench.js', readFileSync(inline, 'utf8') + bench]]);
const server = createServer((req, res) => {
  const path = decodeURIComponent(req.url);
  if (served.has(path)) {
    res.writeHead(200, { 'content-type': path === '/' ? 'text/html' : 'text/javascript' }).end(served.get(path));
  } else if (files.includes(path)) {
    res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(readFileSync(path));
  } else {
    res.writeHead(404).end();
  }
}).listen(0, '127.0.0.1');
await new Promise((ready) => server.once('listening', ready));
const profile = mkdtempSync(join(tmpdir(), 'tsraster-bench-'));
const browser = await puppeteer.launch({
  executablePath: process.env.TS_CHROMIUM ?? '/usr/bin/chromium', headless: true, protocolTimeout: 600_000,
  args: ['--headless=new', '--disable-gpu', `--user-data-dir=${profile}`,
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
});
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  for (const file of files) {
    const t = await page.evaluate((url) => new Promise((done) => {
      const worker = new Worker('/bench.js');
      worker.onmessage = (e) => {
        worker.terminate();
        done(e.data);
      };
      worker.onerror = (e) => {
        worker.terminate();
        done({ error: e.message || 'the worker failed' });
      };
      worker.postMessage(url);
    }), file);
    if (t.error !== undefined) throw new Error(`${file}: ${t.error}`);
    console.log(`${file}: info ${t.info} ms, check ${t.check} ms, bands copied out ${t.bands} ms, ` +
      `decode alone ${t.decodeAlone} ms`);
  }
} finally {
  await browser.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
