// SPDX-License-Identifier: MIT
// The page in headless chromium against the tool: the site is served on
// 127.0.0.1 by a server of this test's own, files are opened through the
// picker and by a drop, and what the page shows must be what tsras gives:
// the RGBA of `tsras convert --to pam` byte for byte, the lines of `tsras
// check`, the tool's message for a file it refuses. The page's saved PNG and
// Sun Raster files must read back through the tool to the same pixels. It
// must make no request but to its own origin (none from file://), log no
// error, stay responsive on a hostile header and be usable from the
// keyboard. Screenshots of the grid and of a file go to LOG_DIR.
//   node tests/web/browser_test.mjs SITE_DIR TSRAS SAMPLES_DIR LOG_DIR
// With TSRASTER_WEB_RESULTS set, each case's outcome is a line of that file
// as node_test.mjs writes them. TS_CHROMIUM: the browser (default
// /usr/bin/chromium, else chromium on PATH). TS_WEB_SPEED=1 also times the
// page's decode of two large files against the tool's (LOG_DIR/speed.md).
import { execFileSync } from 'node:child_process';
import { createServer, request } from 'node:http';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, statSync,
  unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, delimiter, dirname, extname, join, resolve, sep } from 'node:path';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';
import { median, nativeMs, speedFiles, speedTable } from './speed.mjs';
import { deflateSync } from 'node:zlib';
import { hostileFiles, pixelDifference, pngDifference, pngFiles, results, sameAdvice, sunRasterFiles, tool } from './corpus.mjs';

const [siteArg, tsrasArg, samplesDir, logDir] = process.argv.slice(2);
if (!siteArg || !tsrasArg || !samplesDir || !logDir) {
  console.error('usage: browser_test.mjs SITE_DIR TSRAS SAMPLES_DIR LOG_DIR');
  process.exit(2);
}
const site = realpathSync(siteArg);
const tsras = resolve(tsrasArg);
mkdirSync(logDir, { recursive: true });
const scratch = mkdtempSync(join(tmpdir(), 'tsraster-browser-'));
const tsrasTool = tool(tsras);
// tsraster.mjs in Node: encode()'s answers for the pixels the page saves.
const web = await import(pathToFileURL(join(site, 'tsraster.mjs')).href);
await web.load();
// The page's PNG chunks' CRC, for the PNG files made here.
const { crc32 } = await import(new URL('../../web/png_decode.js', import.meta.url).href);
const outcome = results('web.browser.');
const samples = sunRasterFiles([samplesDir]);
const hostile = hostileFiles(scratch, samples.find((s) => /24bit/.test(s.name))?.file ?? samples[0].file);

// ---- The server: GET and HEAD of files under the site, nothing else.

const types = { '.html': 'text/html; charset=utf-8', '.mjs': 'text/javascript', '.js': 'text/javascript',
  '.wasm': 'application/wasm', '.json': 'application/json', '.css': 'text/css', '.png': 'image/png',
  '.svg': 'image/svg+xml' };

// The file under `site` that a request path names, or null: decoded once,
// no NUL, no segment that leaves the site (after symbolic links too).
function siteFile(rawPath) {
  let path;
  try {
    path = decodeURIComponent(rawPath.split('?')[0]);
  } catch {
    return null;
  }
  if (path.includes('\0') || !path.startsWith('/')) return null;
  if (path.split(/[\\/]/).some((segment) => segment === '..')) return null;
  if (path.endsWith('/')) path += 'index.html';
  let file;
  try {
    file = realpathSync(join(site, path));
  } catch {
    return null;
  }
  if (!file.startsWith(site + sep) || !statSync(file).isFile()) return null;
  return file;
}

const server = createServer((req, res) => {
  const file = req.method === 'GET' || req.method === 'HEAD' ? siteFile(req.url) : null;
  if (file === null) {
    res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
    return;
  }
  const body = readFileSync(file);
  res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream',
    'content-length': body.length, 'cache-control': 'no-store' });
  res.end(req.method === 'HEAD' ? undefined : body);
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const origin = `http://127.0.0.1:${server.address().port}`;

// A request of this exact path (no client-side normalising): its status.
function rawStatus(path) {
  return new Promise((done, fail) => {
    const req = request({ host: '127.0.0.1', port: server.address().port, path, method: 'GET' }, (res) => {
      res.resume();
      done(res.statusCode);
    });
    req.on('error', fail);
    req.end();
  });
}

// ---- The browser.

function chromiumPath() {
  if (process.env.TS_CHROMIUM) return process.env.TS_CHROMIUM;
  for (const candidate of ['/usr/bin/chromium', ...(process.env.PATH ?? '').split(delimiter).map((d) => join(d, 'chromium'))]) {
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // the next one
    }
  }
  throw new Error('no chromium: set TS_CHROMIUM or install it (scripts/deps.sh web)');
}

const profile = mkdtempSync(join(tmpdir(), 'tsraster-chromium-'));
let browser;
try {
  browser = await puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
      // Chromium's sandbox refuses to start as root; anyone else keeps it.
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
    protocolTimeout: 60_000,
  });
} catch (e) {
  outcome.record('chromium starts', e.message.split('\n')[0]);
  server.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
  process.exit(1);
}

// A tab that keeps what it requests and every error it logs.
async function openTab(url) {
  const page = await browser.newPage();
  const seen = { requests: [], errors: [] };
  page.on('request', (r) => seen.requests.push(r.url()));
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => seen.errors.push(`page error: ${e.message}`));
  await page.setViewport({ width: 1100, height: 800 });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => typeof window.tsrasterPage === 'object', { timeout: 10_000 });
  await page.evaluate(() => window.tsrasterPage.ready);
  return { page, seen };
}

// Runs `body`; its exception, if any, is the case's failure.
async function attempt(label, body) {
  let problem;
  try {
    problem = await body();
  } catch (e) {
    problem = e.message.split('\n')[0];
  }
  outcome.record(label, problem ?? null);
}

// ---- Opening files, and what the page shows for one.

// Opens `files` ([{name, file}]) through the picker, all at once, and
// waits for their tiles.
async function pick(page, files) {
  const input = await page.$('#pick');
  await input.uploadFile(...files.map((f) => f.file));
  await page.evaluate(() => window.tsrasterPage.settled());
}

// The same files dropped on the page: a DataTransfer built in the page.
async function drop(page, files) {
  const payload = files.map((f) => ({ name: f.name, data: readFileSync(f.file).toString('base64') }));
  await page.evaluate((payload) => {
    const transfer = new DataTransfer();
    for (const { name, data } of payload) {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      transfer.items.add(new File([bytes], name, { type: 'application/octet-stream' }));
    }
    for (const type of ['dragenter', 'dragover', 'drop'])
      document.body.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, payload);
  await page.waitForFunction((names) => {
    const open = window.tsrasterPage.files();
    return names.every((n) => open.some((e) => e.name === n && e.state !== 'loading'));
  }, { timeout: 20_000, polling: 50 }, files.map((f) => f.name));
}

// The result of `body(...args)` in the page, a Uint8Array there, as a
// Buffer here; its exception is thrown here with the page's message.
async function fromPage(page, body, ...args) {
  const handle = await page.evaluateHandle(body, ...args);
  const data = await page.evaluate((data) => {
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }, handle);
  await handle.dispose();
  return Buffer.from(data, 'base64');
}

// Shows `name` in the view and gives what the page shows for it:
// {lines: #problems lines, message: #message or undefined, rgba:
// tsrasterPage.rgba's {width, height, data}, drawn: the view canvas's, both
// null where the page refuses the file}.
async function shown(page, name) {
  const view = await page.evaluate(async (name) => {
    await window.tsrasterPage.select(name);
    const message = document.getElementById('message').textContent;
    const entry = window.tsrasterPage.files().find((e) => e.name === name);
    return { lines: document.getElementById('problems').textContent.split('\n').filter((l) => l !== ''),
      message: message === '' ? undefined : message, width: entry.width, height: entry.height,
      label: document.getElementById('view').getAttribute('aria-label') };
  }, name);
  let rgba = null;
  let drawn = null;
  if (view.message === undefined) {
    const data = await fromPage(page, (name) => window.tsrasterPage.rgba(name), name);
    rgba = { width: view.width, height: view.height, data: new Uint8Array(data) };
    const canvas = await fromPage(page, () => {
      const view = document.getElementById('view');
      return view.getContext('2d').getImageData(0, 0, view.width, view.height).data;
    });
    drawn = { width: view.width, height: view.height, data: new Uint8Array(canvas) };
  }
  return { ...view, rgba, drawn };
}

// What the page should show for `file`, by the tool: the lines of `tsras
// check`; the RGBA of `tsras convert --allow-truncated` (the page fills in
// what a file lacks, as the tool does with it), or the tool's refusal.
function wanted(file) {
  const [name, cwd] = [basename(file), { cwd: dirname(resolve(file)) }];
  return { lines: tsrasTool.checkLines(name, cwd), ...tsrasTool.convert(name, ['--allow-truncated'], cwd),
    plain: tsrasTool.convert(name, [], cwd).error };
}

// Where the page's view differs from the tool's, or null: the lines, the
// pixels drawn on the view's canvas (which keeps colours premultiplied by
// alpha) and those of tsrasterPage.rgba. A refusal is the
// tool's, but for the figures past its cause ("; filling them in would
// make ..."), which each side counts in its own pixels.
function difference(got, want) {
  const lines = JSON.stringify(got.lines);
  if (lines !== JSON.stringify(want.lines)) return `page lines ${lines}, tool ${JSON.stringify(want.lines)}`;
  if (got.message === undefined) {
    if (want.error !== undefined) return `page decodes it; tool: ${want.error}`;
    const drawn = pixelDifference(premultiplied(got.drawn), premultiplied(want.image));
    if (drawn !== null) return `the view: ${drawn}`;
    return pixelDifference(got.rgba, want.image);
  }
  if (want.error === undefined) return `page: ${got.message}; tool converts it`;
  // The tool's refusals; and for a file that is not Sun Raster (which the
  // tool refuses as "not a Sun Raster, PNG or netpbm file") its check line.
  const causes = [want.error, want.plain, want.lines.length === 1 ? `tsras: ${want.lines[0]}` : undefined]
    .filter((c) => c !== undefined).map(sameAdvice);
  const said = got.message;
  if (causes.some((c) => said === c || said.startsWith(`${c}; `))) return null;
  return `page: ${got.message}; tool: ${want.error ?? want.plain}`;
}

// RGBA as a 2D canvas keeps it: colours premultiplied by alpha.
function premultiplied({ width, height, data }) {
  const out = new Uint8Array(data);
  for (let i = 0; i < out.length; i += 4) {
    const a = out[i + 3];
    if (a === 255) continue;
    for (let c = 0; c < 3; ++c) out[i + c] = Math.round((out[i + c] * a) / 255);
  }
  return { width, height, data: out };
}

// A GIF89a of `width` x `height` pixels of `indices` into `colours` (four),
// index `clear` transparent: each index after a clear code, so that the
// LZW codes stay 3 bits wide.
function gifOf(width, height, colours, indices, clear) {
  let bits = 0;
  let count = 0;
  const lzw = [];
  const put = (code) => {
    bits |= code << count;
    for (count += 3; count >= 8; count -= 8, bits >>= 8) lzw.push(bits & 255);
  };
  for (const index of indices) {
    put(4);
    put(index);
  }
  put(5);
  if (count > 0) lzw.push(bits & 255);
  const le = (v) => [v & 255, v >> 8];
  return Buffer.from([...Buffer.from('GIF89a'), ...le(width), ...le(height), 0x91, 0, 0, ...colours.flat(),
    0x21, 0xf9, 4, 1, 0, 0, clear, 0, 0x2c, 0, 0, 0, 0, ...le(width), ...le(height), 0, 2, lzw.length, ...lzw, 0, 0x3b]);
}

// A message without its "tsras: NAME: " start.
function withoutName(message) {
  return message.replace(/^tsras: (.*?): /, '');
}

// The tool's refusal to save `file` at `depth` (0: its default), byte-run
// or not, or null when it saves it.
function saveRefusal(file, depth, rle) {
  const out = join(scratch, 'tool-saved.ras');
  try {
    execFileSync(tsras, ['convert', '-q', '-f', ...(depth ? ['--depth', String(depth)] : []), ...(rle ? ['--rle'] : []),
      file, out], { stdio: ['ignore', 'ignore', 'pipe'] });
    return null;
  } catch (e) {
    return String(e.stderr).trim().split('\n')[0];
  }
}

// The speed cases: the page's decode of two large files against the tool's,
// medians of 5 in this run, into LOG_DIR/speed.md: the page's worker as the
// view decodes a file (its `ms`: from the file's bytes in hand, through
// info, check and the banded decode, to the last band sent), tsraster.mjs in
// Node decoding the same bands and the whole image, and the tool's
// conversion to PAM, to /dev/null and to a file in the scratch directory.
async function speed(page) {
  const runs = 5;
  const kViewBandBytes = 256 << 10;  // app.js's bands of the view
  const rows = [];
  for (const f of speedFiles(scratch, tsras)) {
    await attempt(`speed: ${f.what}`, async () => {
      await pick(page, [f]);
      const worker = await page.evaluate(async (name, runs) => {
        const times = [];
        for (let i = 0; i < runs; ++i) {
          await window.tsrasterPage.select(name);
          times.push(window.tsrasterPage.files().find((e) => e.name === name).workerMs);
        }
        return times;
      }, f.name, runs);
      const bytes = readFileSync(f.file);
      const { width } = web.info(bytes);
      const bandRows = Math.max(1, Math.floor(kViewBandBytes / (width * 4)));
      const nodeMs = (options) => {
        web.decode(bytes, options);
        const times = [];
        for (let i = 0; i < runs; ++i) {
          const start = performance.now();
          web.decode(bytes, options);
          times.push(performance.now() - start);
        }
        return median(times);
      };
      rows.push({ ...f, worker: median(worker), bands: nodeMs({ onRows() {}, bandRows }), whole: nodeMs({}),
        null: nativeMs(tsras, f.file, runs), written: nativeMs(tsras, f.file, runs, join(scratch, 'speed.pam')) });
      unlinkSync(f.file);
      return null;
    });
  }
  const how = 'Written by `TS_WEB_SPEED=1 scripts/stage-web.sh` (tests/web/browser_test.mjs). Page worker: in headless ' +
    'chromium, the view\'s worker opening the file (`tsrasterPage.select(name)`), from its bytes in hand through ' +
    'info, check and the decode in bands of 256 KiB of RGBA to the last band sent. Node: tsraster.mjs\'s `decode()` ' +
    'of the bytes in Node, in the same bands and whole. tsras: `tsras convert --to pam FILE OUT`, the whole ' +
    'process, OUT /dev/null or a file in the scratch directory. Medians of 5 in one run.';
  writeFileSync(join(logDir, 'speed.md'), speedTable(rows, how));
  console.log(speedTable(rows, how));
}

// Tab from the top reaches the grid; ArrowRight moves to the next tile,
// Enter opens it, ArrowLeft goes back.
async function keyboard(page) {
  const focused = () => page.evaluate(() => ({ name: document.activeElement?.closest('#grid > *')?.dataset.name,
    tag: document.activeElement?.tagName }));
  const viewed = () => page.evaluate(() => document.getElementById('view').getAttribute('aria-label'));
  await page.evaluate(() => { document.activeElement?.blur(); window.scrollTo(0, 0); });
  let at = null;
  for (let i = 0; i < 40 && !at?.name; ++i) {
    await page.keyboard.press('Tab');
    at = await focused();
  }
  if (!at?.name) return 'Tab never reaches the grid';
  const first = at.name;
  await page.keyboard.press('ArrowRight');
  const second = (await focused()).name;
  if (!second || second === first) return `ArrowRight from ${first} gives ${second}`;
  await page.keyboard.press('Enter');
  await page.waitForFunction((name) => document.getElementById('view').getAttribute('aria-label').startsWith(`${name},`),
    { timeout: 5000 }, second).catch(() => {});
  if (!(await viewed()).startsWith(`${second},`)) return `Enter on ${second} shows ${await viewed()}`;
  await page.keyboard.press('ArrowLeft');
  if ((await focused()).name !== first) return `ArrowLeft from ${second} gives ${(await focused()).name}`;
  await page.keyboard.press(' ');
  await page.waitForFunction((name) => document.getElementById('view').getAttribute('aria-label').startsWith(`${name},`),
    { timeout: 5000 }, first).catch(() => {});
  if (!(await viewed()).startsWith(`${first},`)) return `Space on ${first} shows ${await viewed()}`;
  return null;
}

// ---- The cases.

async function run() {
  const { page, seen } = await openTab(`${origin}/`);

  await attempt('the server refuses paths out of the site', async () => {
    for (const path of ['/../package.json', '/%2e%2e/package.json', '/..%2fpackage.json', '/%00', '/tsraster.mjs/..'])
      if ((await rawStatus(path)) !== 404) return `${path} served`;
    return (await rawStatus('/index.html')) === 200 ? null : 'index.html not served';
  });

  // Every sample and damaged file through the picker, one at a time, then
  // all at once by a drop into a new tab; the view must be the tool's.
  const opened = [...samples, ...hostile];
  for (const f of opened) {
    await attempt(`${f.name} picked`, async () => {
      await pick(page, [f]);
      return difference(await shown(page, f.name), wanted(f.file));
    });
  }
  await attempt('the samples and damaged files dropped at once', async () => {
    const { page, seen } = await openTab(`${origin}/`);
    await drop(page, opened);
    const problems = [];
    for (const f of opened) {
      const problem = difference(await shown(page, f.name), wanted(f.file));
      if (problem !== null) problems.push(`${f.name}: ${problem}`);
    }
    if (seen.errors.length > 0) problems.push(...seen.errors);
    await page.close();
    return problems.length === 0 ? null : problems.join('; ');
  });

  // The hostile header: a message within seconds, and the tab answers.
  await attempt('a 32-byte header claiming 65535 x 65535: a message within 5 s, the tab responsive', async () => {
    const huge = hostile.find((f) => f.name === 'huge.ras');
    const start = Date.now();
    await pick(page, [huge]);
    const got = await Promise.race([shown(page, huge.name), new Promise((done) => setTimeout(done, 5000, null))]);
    if (got === null) return 'no message within 5 s';
    const answer = await Promise.race([page.evaluate(() => 6 * 7), new Promise((done) => setTimeout(done, 1000, null))]);
    if (answer !== 42) return 'the tab does not answer within 1 s';
    if (got.message === undefined) return `decoded after ${Date.now() - start} ms`;
    return null;
  });

  // Saved from the page: each sample as PNG, read back by the tool.
  for (const f of samples) {
    await attempt(`${f.name} saved as PNG`, async () => {
      const { rgba } = await shown(page, f.name);
      const png = join(scratch, `${f.name}.png`);
      writeFileSync(png, await fromPage(page, (name) => window.tsrasterPage.pngBytes(name), f.name));
      const back = tsrasTool.convert(png);
      return back.error ?? pixelDifference(rgba, back.image);
    });
  }

  // Saved from the page as Sun Raster: a PNG the tool made of each sample,
  // at each depth, plain and byte-run. What the page saves must read back
  // through the tool to the PNG's pixels exactly (the page reads PNG
  // itself, not through a canvas); where the module's encode
  // refuses a depth, the page must refuse it in encode's words, and encode
  // must not refuse a depth the tool saves. (Encode may save what the tool
  // refuses: a few grey levels at 4 bits, which the tool keeps as grey.)
  for (const f of samples) {
    const label = `${f.name} as PNG saved as Sun Raster at each depth`;
    await attempt(label, async () => {
      const png = join(scratch, `${basename(f.name, '.ras')}.png`);
      execFileSync(tsras, ['convert', '-q', '-f', f.file, png]);
      const want = tsrasTool.convert(png);
      await (await page.$('#encode-pick')).uploadFile(png);
      const problems = [];
      for (const depth of [0, 1, 4, 8, 24, 32]) {
        for (const rle of [false, true]) {
          const how = `depth ${depth}${rle ? ' rle' : ''}`;
          const toolRefusal = saveRefusal(png, depth, rle);
          let encodeRefusal = null;
          try {
            web.encode(want.image, { depth, rle });
          } catch (e) {
            encodeRefusal = e.message;
          }
          let bytes = null;
          let pageRefusal = null;
          try {
            bytes = await fromPage(page, (depth, rle) =>
              window.tsrasterPage.rasBytes(document.getElementById('encode-pick').files[0], { depth, rle }), depth, rle);
          } catch (e) {
            pageRefusal = e.message.split('\n')[0].replace(/^Error: /, '');
          }
          if (toolRefusal === null && encodeRefusal !== null)
            problems.push(`${how}: encode refuses (${encodeRefusal}), the tool saves it`);
          if (pageRefusal !== null) {
            if (encodeRefusal === null || withoutName(pageRefusal) !== withoutName(encodeRefusal))
              problems.push(`${how}: page: ${pageRefusal}; encode: ${encodeRefusal ?? 'saves it'}`);
            continue;
          }
          if (encodeRefusal !== null) {
            problems.push(`${how}: page saved; encode: ${encodeRefusal}`);
            continue;
          }
          const ras = join(scratch, 'page-saved.ras');
          writeFileSync(ras, bytes);
          const back = tsrasTool.convert(ras);
          const problem = back.error ?? pixelDifference(back.image, want.image);
          if (problem !== null) problems.push(`${how}: ${problem}`);
        }
      }
      return problems.length === 0 ? null : problems.join('; ');
    });
  }

  // PNG input of every colour type, bit depth, filter and interlace, whole
  // and damaged, in #encode-pick: the RGBA saving starts from
  // (tsrasterPage.imageRgba) must be the tool's byte for byte, a refusal
  // the tool's in its words (but where the case says).
  for (const f of pngFiles(scratch, { crc32, deflate: deflateSync })) {
    await attempt(`PNG ${f.name} (${f.what}) read for saving`, async () => {
      const want = tsrasTool.convert(basename(f.file), [], { cwd: dirname(f.file) });
      await (await page.$('#encode-pick')).uploadFile(f.file);
      let got;
      try {
        const data = await fromPage(page, () => window.tsrasterPage.imageRgba(document.getElementById('encode-pick').files[0]));
        // The hook gives the RGBA alone: its length checks the size.
        got = { image: { ...(want.image ?? {}), data: new Uint8Array(data) } };
      } catch (e) {
        got = { error: e.message.split('\n')[0].replace(/^Error: /, '') };
      }
      return pngDifference(got, want, f.page);
    });
  }

  // Other images keep the canvas: a GIF of four colours, one transparent,
  // read with its opaque pixels exact and the transparent one at alpha 0;
  // saved through #save-ras, the page says its colours came through the
  // canvas.
  await attempt('a GIF with a transparent pixel: read through the canvas, and the page says so', async () => {
    const gif = join(scratch, 'four.gif');
    const colours = [[200, 100, 50], [10, 250, 30], [0, 0, 255], [255, 255, 255]];
    writeFileSync(gif, gifOf(2, 2, colours, [0, 1, 2, 3], 1));
    await (await page.$('#encode-pick')).uploadFile(gif);
    const data = await fromPage(page, () => window.tsrasterPage.imageRgba(document.getElementById('encode-pick').files[0]));
    const want = [0, 2, 3].map((i) => [...colours[i], 255].join());
    const got = [0, 2, 3].map((i) => [...data.subarray(i * 4, i * 4 + 4)].join());
    if (got.join(' ') !== want.join(' ')) return `opaque pixels ${got.join(' ')}, want ${want.join(' ')}`;
    if (data[7] !== 0) return `the transparent pixel's alpha is ${data[7]}`;
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'deny' });
    await page.evaluate(() => {
      document.getElementById('depth').value = '32';
      document.getElementById('save-ras').disabled = false;
      document.getElementById('save-ras').click();
    });
    await page.waitForFunction(() => /bytes\./.test(document.getElementById('encode-message').textContent), { timeout: 5000 });
    const said = await page.evaluate(() => document.getElementById('encode-message').textContent);
    await cdp.detach();
    return /came through the browser's canvas/.test(said) ? null : `the page says: ${said}`;
  });

  await attempt('the keyboard: Tab reaches the grid, arrows move, Enter and Space open', async () => keyboard(page));

  // The grid of the samples alone, in a tab of its own; a file's view.
  await attempt('screenshots of the grid and of a file', async () => {
    const grid = await openTab(`${origin}/`);
    await pick(grid.page, samples);
    await grid.page.evaluate(() => document.activeElement?.blur());
    await grid.page.screenshot({ path: join(logDir, 'grid.png') });
    await grid.page.close();
    const f = samples.find((s) => /24bit-rgb/.test(s.name)) ?? samples[0];
    await shown(page, f.name);
    await (await page.$('#viewer')).screenshot({ path: join(logDir, 'view.png') });
    return grid.seen.errors.length === 0 ? null : grid.seen.errors.join('; ');
  });

  if (process.env.TS_WEB_SPEED === '1') await speed(page);

  await attempt('no request but to the page\'s own server', async () => {
    const other = seen.requests.filter((url) => !url.startsWith(`${origin}/`) && !/^(blob|data):/.test(url));
    return other.length === 0 ? null : `requested ${other.join(', ')}`;
  });
  await attempt('no error logged', async () => (seen.errors.length === 0 ? null : seen.errors.join('; ')));
  await page.close();

  // The page opened from file://: a sample's pixels, and no request but
  // for the site's own files.
  await attempt('the page from file://', async () => {
    const { page, seen } = await openTab(pathToFileURL(join(site, 'index.html')).href);
    const f = samples.find((s) => /32bit/.test(s.name)) ?? samples[0];
    await pick(page, [f]);
    const problem = difference(await shown(page, f.name), wanted(f.file));
    await page.close();
    const other = seen.requests.filter((url) => !url.startsWith(`${pathToFileURL(site).href}/`) && !/^(blob|data):/.test(url));
    if (problem !== null) return problem;
    if (other.length > 0) return `requested ${other.join(', ')}`;
    return seen.errors.length === 0 ? null : seen.errors.join('; ');
  });
}

// The browser, the server and the scratch files go however the run ends; a
// run that hangs past 150 s fails as a whole.
async function finish() {
  await browser.close().catch(() => {});
  server.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
}
const watchdog = setTimeout(async () => {
  outcome.record('the browser test ends within 150 s', 'it did not');
  await finish();
  process.exit(1);
}, 150_000);
try {
  await run();
} catch (e) {
  outcome.record('the browser test runs to its end', e.stack ?? String(e));
} finally {
  clearTimeout(watchdog);
  await finish();
}
console.log(`${outcome.checked - outcome.failures} of ${outcome.checked} browser cases pass`);
process.exit(outcome.failures === 0 ? 0 : 1);
