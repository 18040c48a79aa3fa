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
import { accessSync, constants, copyFileSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, statSync,
  unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, delimiter, dirname, extname, join, resolve, sep } from 'node:path';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';
import { median, nativeMs, speedFiles, speedTable } from './speed.mjs';
import { hostileFiles, pixelDifference, results, sameAdvice, sunRasterFiles, tool } from './corpus.mjs';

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

const served = [];
const server = createServer((req, res) => {
  served.push(req.url);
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
const browser = await puppeteer.launch({
  executablePath: chromiumPath(),
  headless: true,
  args: ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
    // Chromium's sandbox refuses to start as root; anyone else keeps it.
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
  protocolTimeout: 60_000,
});

// A tab that keeps what it requests and every error it logs.
async function openTab(url) {
  const page = await browser.newPage();
  const seen = { requests: [], errors: [] };
  page.on('request', (r) => seen.requests.push(r.url()));
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => seen.errors.push(`page error: ${e.message}`));
  await page.setViewport({ width: 1100, height: 800 });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.tsrasterPage?.ready === true || document.querySelector('#pick') !== null);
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

// The page's open files by name, through the input.
async function pick(page, files) {
  const input = await page.$('#pick');
  await input.uploadFile(...files.map((f) => f.file));
}

// The same files dropped on the page: a DataTransfer built in the page.
async function drop(page, files) {
  const payload = files.map((f) => ({ name: f.name, data: readFileSync(f.file).toString('base64') }));
  await page.evaluate(async (payload) => {
    const transfer = new DataTransfer();
    for (const { name, data } of payload) {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      transfer.items.add(new File([bytes], name, { type: 'application/octet-stream' }));
    }
    const target = document.querySelector('[data-drop], #drop') ?? document.body;
    for (const type of ['dragenter', 'dragover', 'drop'])
      target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, payload);
}

// What the page shows for the file `name` once it is done with it:
// {lines: [#problems lines], message, rgba: {width, height, data} | null}.
// Without the page's hook (window.tsrasterPage), the one-file page: its
// #facts and its canvas.
async function shown(page, name, timeout = 20_000) {
  const handle = await page.waitForFunction(async (name) => {
    const base64 = (data) => {
      const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    };
    const facts = document.querySelector('#facts')?.textContent ?? '';
    const failed = facts.startsWith(`tsras: ${name}:`);
    if (!failed && !facts.startsWith(`${name}\n`)) return null;
    const canvas = document.querySelector('#view');
    const drawn = canvas.getAttribute('aria-label')?.startsWith(`${name},`);
    if (!failed && !drawn) return null;
    const rgba = failed ? null : canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    return { lines: facts.split('\n').filter((l) => l.startsWith(`${name}: `)), message: failed ? facts : undefined,
      rgba: rgba ? { width: rgba.width, height: rgba.height, data: base64(rgba.data) } : null };
  }, { timeout, polling: 50 }, name);
  const got = await handle.jsonValue();
  if (got.rgba) got.rgba.data = new Uint8Array(Buffer.from(got.rgba.data, 'base64'));
  return got;
}

// What the page should show for `file`, by the tool: the lines of `tsras
// check` and the RGBA of `tsras convert` (or its message).
function wanted(file) {
  return { lines: tsrasTool.checkLines(basename(file), { cwd: dirname(resolve(file)) }), ...tsrasTool.convert(file, ['--allow-truncated']) };
}

// Where the page's view of `name` differs from the tool's, or null.
function difference(got, want) {
  const lines = JSON.stringify(got.lines);
  if (lines !== JSON.stringify(want.lines)) return `page lines ${lines}, tool ${JSON.stringify(want.lines)}`;
  if (want.error !== undefined || got.rgba === null) {
    if (sameAdvice(got.message) !== sameAdvice(want.error))
      return `page: ${got.message ?? 'decoded'}; tool: ${want.error ?? 'decoded'}`;
    return null;
  }
  return pixelDifference(got.rgba, want.image);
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
// medians of 5 in this run, into LOG_DIR/speed.md.
async function speed(page) {
  const runs = 5;
  const rows = [];
  for (const f of speedFiles(scratch, tsras)) {
    await attempt(`speed: ${f.what}`, async () => {
      const input = await page.evaluateHandle(() => {
        const input = document.createElement('input');
        input.type = 'file';
        input.hidden = true;
        document.body.append(input);
        return input;
      });
      await input.uploadFile(f.file);
      const times = await page.evaluate(async (input, runs) => {
        const bytes = new Uint8Array(await input.files[0].arrayBuffer());
        input.remove();
        const module = await import('./tsraster.mjs');
        await module.load();
        const times = [];
        for (let i = 0; i < runs; ++i) {
          const start = performance.now();
          module.decode(bytes);
          times.push(performance.now() - start);
        }
        return times;
      }, input, runs);
      rows.push({ ...f, page: median(times), native: nativeMs(tsras, f.file, runs) });
      unlinkSync(f.file);
      return null;
    });
  }
  const how = 'Written by `TS_WEB_SPEED=1 scripts/stage-web.sh` (tests/web/browser_test.mjs): page = ' +
    '`decode()` of tsraster.mjs in headless chromium, bytes to RGBA; tsras = `tsras convert --to pam FILE /dev/null`, ' +
    'the whole process; medians of 5 in one run.';
  writeFileSync(join(logDir, 'speed.md'), speedTable(rows, how));
  console.log(speedTable(rows, how));
}

// Shows the grid of the files opened (the page's own view of them).
async function showGrid(page) {
  if (hooked) await page.evaluate(() => window.tsrasterPage.showGrid?.());
}

// Opens `name`, one of the files the page holds, as a click would.
async function openInPage(page, name) {
  await page.evaluate((name) => window.tsrasterPage.open(name), name);
}

async function keyboard(page) {
  return 'not written yet';
}

// ---- The cases.

const { page, seen } = await openTab(`${origin}/`);

await attempt('the server refuses paths out of the site', async () => {
  for (const path of ['/../package.json', '/%2e%2e/package.json', '/..%2fpackage.json', '/%00', '/tsraster.mjs/..'])
    if ((await rawStatus(path)) !== 404) return `${path} served`;
  return (await rawStatus('/index.html')) === 200 ? null : 'index.html not served';
});

const hooked = await page.evaluate(() => typeof window.tsrasterPage === 'object');
// A case that needs the page's hook: skipped on a page without it.
async function hookCase(label, body) {
  if (!hooked) outcome.skip(label, 'the page has no tsrasterPage hook');
  else await attempt(label, body);
}

// Every sample and damaged file through the picker, then again dropped, and
// the view must be the tool's; the picker takes them one at a time, a drop
// all at once.
for (const f of [...samples, ...hostile]) {
  await attempt(`${f.name} picked`, async () => {
    await pick(page, [f]);
    return difference(await shown(page, f.name), wanted(f.file));
  });
}
await hookCase('the samples and damaged files dropped at once', async () => {
  const files = [...samples, ...hostile];
  await drop(page, files);
  for (const f of files) {
    await openInPage(page, f.name);
    const problem = difference(await shown(page, f.name), wanted(f.file));
    if (problem !== null) return `${f.name}: ${problem}`;
  }
  return null;
});

// The hostile header: a message within seconds, and the tab answers.
await attempt('a 32-byte header claiming 65535 x 65535 ends in a message, the tab responsive', async () => {
  const huge = hostile.find((f) => f.name === 'huge.ras');
  const start = Date.now();
  await pick(page, [huge]);
  const got = await shown(page, huge.name, 5_000);
  const answer = await Promise.race([page.evaluate(() => 6 * 7), new Promise((done) => setTimeout(done, 1000, null))]);
  if (answer !== 42) return 'the tab does not answer within 1 s';
  if (got.message === undefined) return `no message after ${Date.now() - start} ms`;
  return null;
});

// Saved from the page: a PNG of each sample, and Sun Raster files of PNGs
// the tool made of them, at each depth, plain and byte-run.
await hookCase('each sample saved as PNG reads back to the same pixels', async () => {
  for (const f of samples) {
    await pick(page, [f]);
    const { rgba } = await shown(page, f.name);
    const png = join(scratch, `${f.name}.png`);
    writeFileSync(png, await fromPage(page, (name) => window.tsrasterPage.pngBytes(name), f.name));
    const back = tsrasTool.convert(png);
    const problem = back.error ?? pixelDifference(rgba, back.image);
    if (problem !== null) return `${f.name}: ${problem}`;
  }
  return null;
});
for (const f of samples) {
  await hookCase(`${f.name} as PNG saved as Sun Raster at each depth`, async () => {
    const png = join(scratch, basename(f.name, '.ras') + '.png');
    execFileSync(tsras, ['convert', '-q', '-f', f.file, png]);
    const want = tsrasTool.convert(png);
    await pick(page, [{ name: basename(png), file: png }]);
    await shown(page, basename(png));
    for (const depth of [0, 1, 4, 8, 24, 32]) {
      for (const rle of [false, true]) {
        const how = `depth ${depth}${rle ? ' rle' : ''}`;
        const ras = join(scratch, `saved-${depth}-${rle}.ras`);
        const refusal = saveRefusal(png, depth, rle);
        let bytes;
        try {
          bytes = await fromPage(page, (name, depth, rle) => window.tsrasterPage.rasBytes(name, { depth, rle }),
            basename(png), depth, rle);
        } catch (e) {
          const message = e.message.split('\n')[0];
          if (refusal !== null && withoutName(message) === withoutName(refusal)) continue;
          return `${how}: page: ${message}; tool: ${refusal ?? 'saved'}`;
        }
        if (refusal !== null) return `${how}: saved; tool: ${refusal}`;
        writeFileSync(ras, bytes);
        const back = tsrasTool.convert(ras);
        const problem = back.error ?? pixelDifference(back.image, want.image);
        if (problem !== null) return `${how}: ${problem}`;
      }
    }
    return null;
  });
}

await hookCase('the keyboard: Tab reaches the grid, arrows move, Enter opens', async () => keyboard(page));

await attempt('screenshots of the grid and of a file', async () => {
  await showGrid(page);
  await page.screenshot({ path: join(logDir, 'grid.png') });
  const f = samples.find((s) => /24bit-rgb/.test(s.name)) ?? samples[0];
  await pick(page, [f]);
  await shown(page, f.name);
  await page.screenshot({ path: join(logDir, 'view.png') });
  return null;
});

if (process.env.TS_WEB_SPEED === '1') await speed(page);

await attempt('no request but to the page\'s own server', async () => {
  const other = seen.requests.filter((url) => !url.startsWith(`${origin}/`) && !/^(blob|data):/.test(url));
  return other.length === 0 ? null : `requested ${other.join(', ')}`;
});
await attempt('no error logged', async () => (seen.errors.length === 0 ? null : seen.errors.join('; ')));
await page.close();

// The page opened from file://: a sample's pixels, and no request that is
// not a file of the site.
const fileVariant = ['index-file.html', 'file.html'].find((n) => { try { return statSync(join(site, n)).isFile(); } catch { return false; } });
if (!fileVariant) {
  outcome.skip('the page from file://', 'no file:// variant of the page in the site');
} else {
  await attempt('the page from file://', async () => {
    const { page, seen } = await openTab(pathToFileURL(join(site, fileVariant)).href);
    const f = samples.find((s) => /32bit/.test(s.name)) ?? samples[0];
    await pick(page, [f]);
    const problem = difference(await shown(page, f.name), wanted(f.file));
    const other = seen.requests.filter((url) => !url.startsWith(pathToFileURL(site).href + '/') && !/^(blob|data):/.test(url));
    await page.close();
    if (problem !== null) return problem;
    if (other.length > 0) return `requested ${other.join(', ')}`;
    return seen.errors.length === 0 ? null : seen.errors.join('; ');
  });
}

await browser.close();
server.close();
rmSync(profile, { recursive: true, force: true });
rmSync(scratch, { recursive: true, force: true });
console.log(`${outcome.checked - outcome.failures} of ${outcome.checked} browser cases pass`);
process.exit(outcome.failures === 0 ? 0 : 1);
