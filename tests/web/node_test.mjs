// SPDX-License-Identifier: MIT
// tsraster.mjs in Node against the tool: every Sun Raster file of the given
// directories, whole and cut short, is decoded by both, and the RGBA must be
// the tool's PAM (`tsras convert --to pam`) byte for byte, a failure of one
// a failure of the other, in the same words; and check() must find the
// problems `tsras check --json` finds; and each decoded image, encoded again
// by encode(), must read back through the tool to the same RGBA. The
// page's PNG reader (web/png_decode.js) must read PNG files, the tool's and
// ones made here of every kind, whole and damaged, as the tool reads them.
//   node tests/web/node_test.mjs SITE_DIR TSRAS DIR...
// With TSRASTER_WEB_RESULTS set, each case's outcome is also a line of that
// file ("pass NAME" or "fail NAME", tab-separated), as the stages keep them.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { deflateSync } from 'node:zlib';
import { header, pixelDifference, pngDifference, pngFiles, results, sameAdvice, sunRasterFiles, tool } from './corpus.mjs';

const [site, tsras, ...dirs] = process.argv.slice(2);
if (!site || !tsras || dirs.length === 0) {
  console.error('usage: node_test.mjs SITE_DIR TSRAS DIR...');
  process.exit(2);
}
const t = await import(pathToFileURL(resolve(site, 'tsraster.mjs')).href);
await t.load();
// A second instance of the module (another URL is another ES module) with
// the pixel layer's scalar paths forced, so that both its vector kernels
// (wasm SIMD) and its plain loops are held to the tool.
const scalar = await import(`${pathToFileURL(resolve(site, 'tsraster.mjs')).href}?scalar`);
await scalar.load({ preRun: [(m) => { m.ENV.TSRASTER_SCALAR = '1'; }] });
const scratch = mkdtempSync(join(tmpdir(), 'tsraster-web-'));
const tsrasTool = tool(tsras);
const outcome = results('web.node.');

// The page's PNG reader (the worker reads PNG input with it).
const { crc32, decodePng } = await import(new URL('../../web/png_decode.js', import.meta.url).href);

// `sameWords` false: both must refuse, in their own figures (the tool
// counts the rows it would fill in its output format, the page in RGBA).
// `module`: the instance that decodes.
function compare(label, file, bytes, options, extra, sameWords = true, module = t) {
  const want = tsrasTool.convert(file, extra);
  let got;
  try {
    got = { image: module.decode(bytes, { ...options, name: file }) };
  } catch (e) {
    got = { error: e.message };
  }
  let problem = null;
  if (want.error !== undefined || got.error !== undefined) {
    const differ = sameWords ? sameAdvice(want.error) !== sameAdvice(got.error)
      : (want.error === undefined) !== (got.error === undefined);
    if (differ) problem = `tool: ${want.error ?? 'decoded'}; web: ${got.error ?? 'decoded'}`;
  } else {
    problem = pixelDifference(got.image, want.image);
  }
  outcome.record(label, problem);
}

function compareCheck(label, file, bytes) {
  const want = JSON.stringify(tsrasTool.checkJson(file));
  let got;
  try {
    got = JSON.stringify(t.check(bytes, { name: file }));
  } catch (e) {
    got = e.message;
  }
  outcome.record(label, want === got ? null : `check gives ${got}, tool ${want}`);
}

// The tool's Sun Raster file of `file`'s pixels at `depth` (0: its own
// choice), through a PAM; {bytes} or {error}.
function toolEncode(file, depth) {
  const pam = join(scratch, 'pixels.pam');
  const out = join(scratch, 'tool.ras');
  try {
    execFileSync(tsras, ['convert', '-f', '--to', 'pam', file, pam], { stdio: 'ignore' });
    execFileSync(tsras, ['convert', '-f', ...(depth ? ['--depth', String(depth)] : []), pam, out],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    return { bytes: readFileSync(out) };
  } catch (e) {
    return { error: String(e.stderr).trim() };
  }
}

// encode() of `file`'s decoded image: refused where the tool refuses that
// depth, else at the depth asked (or, left to it, no deeper than the tool's
// choice) and read back through the tool to the same RGBA.
function compareEncode(label, file, image, options) {
  let problem = null;
  const want = toolEncode(file, options.depth ?? 0);
  try {
    let bytes;
    try {
      bytes = t.encode(image, options);
    } catch (e) {
      if (want.error === undefined) throw new Error(`refused (${e.message}), the tool writes it`);
    }
    if (bytes !== undefined) {
      const written = join(scratch, 'encoded.ras');
      writeFileSync(written, bytes);
      const depth = Buffer.from(bytes).readUInt32BE(12);
      const back = tsrasTool.convert(written);
      if (want.error !== undefined) problem = `written, the tool refuses: ${want.error}`;
      else if (back.error !== undefined) problem = `the tool refuses it: ${back.error}`;
      else if (Buffer.compare(Buffer.from(back.image.data), Buffer.from(image.data)) !== 0) problem = 'other pixels';
      else if (options.depth ? depth !== options.depth : depth > want.bytes.readUInt32BE(12))
        problem = `depth ${depth}, the tool's ${want.bytes.readUInt32BE(12)}`;
    }
  } catch (e) {
    problem = e.message;
  }
  outcome.record(label, problem);
}

// decode with onRows, a band of `bandRows` at a time, must give the whole
// decode's RGBA (a failure in the same words), each band at its row, the
// rows top to bottom once each; and pixels said to carry no alpha are opaque.
function compareBands(label, bytes, options, bandRows) {
  let want;
  try {
    want = t.decode(bytes, options);
  } catch (e) {
    want = { error: e.message };
  }
  let problem = null;
  try {
    let next = 0;
    let data = null;
    const got = t.decode(bytes, {
      ...options,
      bandRows,
      onRows(y, rgba) {
        if (data === null) data = new Uint8ClampedArray(want.data?.length ?? 0);
        if (y !== next) throw new Error(`band at row ${y}, want ${next}`);
        data.set(rgba, y * want.width * 4);
        next += rgba.length / (want.width * 4);
      },
    });
    if (want.error !== undefined) problem = `decoded; whole decode: ${want.error}`;
    else if (got.width !== want.width || got.height !== want.height || got.data !== undefined)
      problem = `gives ${got.width}x${got.height}${got.data ? ' with data' : ''}, whole ${want.width}x${want.height}`;
    else if (next !== want.height) problem = `${next} rows of ${want.height}`;
    else {
      const at = want.data.findIndex((v, i) => v !== data[i]);
      if (at >= 0) problem = `first difference at byte ${at}: bands ${data[at]}, whole ${want.data[at]}`;
      else if (!got.alpha && want.data.some((v, i) => i % 4 === 3 && v !== 255)) problem = 'alpha false, but translucent';
    }
  } catch (e) {
    if (want.error === undefined || e.message !== want.error) problem = `bands: ${e.message}; whole: ${want.error ?? 'decoded'}`;
  }
  outcome.record(label, problem);
}

const kBandCases = [
  { label: 'bands', options: {} },
  { label: 'bands --alpha', options: { alpha: true } },
  { label: 'bands --no-alpha', options: { alpha: false } },
];

for (const { name, file } of sunRasterFiles(dirs)) {
  const bytes = readFileSync(file);
  compare(name, file, bytes, {}, []);
  compareCheck(`${name} check`, file, bytes);
  const image = t.decode(bytes);
  for (const options of [{}, { rle: true }, { depth: 1 }, { depth: 4 }, { depth: 8 }, { depth: 8, rle: true },
    { depth: 24 }, { depth: 32 }, { depth: 32, rle: true }])
    compareEncode(`${name} encode ${JSON.stringify(options)}`, file, image, options);
  compare(`${name} --alpha`, file, bytes, { alpha: true }, ['--alpha']);
  compare(`${name} --no-alpha`, file, bytes, { alpha: false }, ['--no-alpha']);
  compare(`${name} scalar`, file, bytes, {}, [], true, scalar);
  compare(`${name} scalar --alpha`, file, bytes, { alpha: true }, ['--alpha'], true, scalar);
  // Cut in its pixel data: refused by both, and with --allow-truncated
  // the same rows and zeros from both.
  const cut = join(scratch, `cut-${name}`);
  writeFileSync(cut, bytes.subarray(0, 32 + Math.floor((bytes.length - 32) / 2)));
  const cutBytes = readFileSync(cut);
  compare(`${name} cut`, cut, cutBytes, {}, []);
  compareCheck(`${name} cut check`, cut, cutBytes);
  compare(`${name} cut --allow-truncated`, cut, cutBytes, { allowTruncated: true }, ['--allow-truncated']);
  // Band sizes: a row, a few rows that do not divide the height, the default.
  for (const bandRows of [1, 7, undefined]) {
    for (const { label, options } of kBandCases)
      compareBands(`${name} ${label} of ${bandRows ?? 'default'} rows`, bytes, { ...options, name: file }, bandRows);
    compareBands(`${name} cut bands --allow-truncated of ${bandRows ?? 'default'} rows`, cutBytes,
      { allowTruncated: true, name: cut }, bandRows);
    compareBands(`${name} cut bands of ${bandRows ?? 'default'} rows`, cutBytes, { name: cut }, bandRows);
  }
}

// 32-bit files whose alpha the samples do not cover, made by encode(): the
// pad byte 0 throughout (no alpha), alpha only in the rows a cut removes
// (none in what is left), and byte-run data of both; each whole and cut, by
// the tool and in bands.
function gradient(width, height, alphaOf) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) data.set([x * 7, y * 5, (x ^ y) & 255, alphaOf(y, height)], (y * width + x) * 4);
  return { width, height, data };
}
const kMadeCases = [
  { name: 'made-32bit-opaque', image: gradient(19, 13, () => 255), options: { depth: 32 } },
  { name: 'made-32bit-alpha-late', image: gradient(19, 13, (y, h) => (y < h - 2 ? 255 : 90)), options: { depth: 32 } },
  { name: 'made-32bit-opaque-rle', image: gradient(19, 13, () => 255), options: { depth: 32, rle: true } },
  { name: 'made-32bit-alpha-rle', image: gradient(19, 13, (y) => y * 9), options: { depth: 32, rle: true } },
  { name: 'made-32bit-alpha-late-rle', image: gradient(19, 13, (y, h) => (y < h - 2 ? 255 : 90)), options: { depth: 32, rle: true } },
];
for (const { name, image, options } of kMadeCases) {
  const bytes = Buffer.from(t.encode(image, options));
  const file = join(scratch, `${name}.ras`);
  writeFileSync(file, bytes);
  const cut = join(scratch, `${name}-cut.ras`);
  const cutBytes = bytes.subarray(0, bytes.length - (3 * 19 * 4) / 2);  // the last row, half the one before
  writeFileSync(cut, cutBytes);
  for (const [label, b, f, extra] of [[name, bytes, file, []], [`${name} cut`, cutBytes, cut, ['--allow-truncated']]]) {
    const allowTruncated = extra.length > 0;
    compare(`${label}${allowTruncated ? ' --allow-truncated' : ''}`, f, b, { allowTruncated }, extra);
    for (const bandRows of [1, 7])
      for (const { label: kind, options: o } of kBandCases)
        compareBands(`${label} ${kind} of ${bandRows} rows`, b, { ...o, allowTruncated, name: f }, bandRows);
  }
}

// Translucent RGBA at depths without alpha: encode() must refuse what
// `tsras convert --depth N` refuses of the same pixels (as a PAM), in the
// same words but for the file's name, and save nothing.
function compareEncodeRefusal(label, image, options) {
  const pam = join(scratch, 'translucent.pam');
  writeFileSync(pam, Buffer.concat([Buffer.from(`P7\nWIDTH ${image.width}\nHEIGHT ${image.height}\nDEPTH 4\nMAXVAL 255\n` +
    'TUPLTYPE RGB_ALPHA\nENDHDR\n', 'latin1'), Buffer.from(image.data)]));
  const args = ['convert', '-q', '-f', '--depth', String(options.depth), ...(options.rle ? ['--rle'] : []), pam,
    join(scratch, 'translucent.ras')];
  let want = null;
  try {
    execFileSync(tsras, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    want = String(e.stderr).trim().split('\n')[0];
  }
  let got = null;
  try {
    t.encode(image, options);
  } catch (e) {
    got = e.message;
  }
  const words = (m) => m?.replace(/^tsras: .*?: /, '').replace(/; nothing was written$/, '');
  outcome.record(label, want !== null && words(got) === words(want) ? null : `encode: ${got ?? 'saved'}; tool: ${want ?? 'saved'}`);
}
const translucent = gradient(5, 3, (y) => (y === 2 ? 200 : 255));
for (const options of [{ depth: 24 }, { depth: 24, rle: true }])
  compareEncodeRefusal(`translucent RGBA encode ${JSON.stringify(options)} refused`, translucent, options);

// A 32-byte header that claims 65535 x 65535: a message, no hang, no
// allocation of the pixels it claims.
const huge = header([0x59a66a95, 65535, 65535, 8, 0, 1, 0, 0]);
const hugeFile = join(scratch, 'huge.ras');
writeFileSync(hugeFile, huge);
compare('32-byte file claiming 65535 x 65535', hugeFile, huge, {}, []);
compareCheck('32-byte file claiming 65535 x 65535, check', hugeFile, huge);
// Two kinds of damage the tool reads in its own way: a colormap cut short
// (its colours, every row missing) and rows one byte short each under a
// length field of padded rows (the stream gathered again into padded rows).
const damaged = {
  'colormap-cut.ras': Buffer.concat([header([0x59a66a95, 5, 3, 8, 18, 1, 1, 768]), Buffer.from([...Array(100).keys()])]),
  'rows-one-short.ras': Buffer.concat([header([0x59a66a95, 5, 4, 8, 24, 1, 0, 0]),
    Buffer.from([...Array(20).keys()].map((i) => i * 11))]),
};
for (const [name, bytes] of Object.entries(damaged)) {
  const file = join(scratch, name);
  writeFileSync(file, bytes);
  compare(name, file, bytes, {}, []);
  compareCheck(`${name} check`, file, bytes);
  compare(`${name} --allow-truncated`, file, bytes, { allowTruncated: true }, ['--allow-truncated']);
  compareBands(`${name} bands --allow-truncated of 1 rows`, bytes, { allowTruncated: true, name: file }, 1);
}
const notRas = join(scratch, 'not-ras.ras');
writeFileSync(notRas, 'P6\n1 1\n255\n\0\0\0');
compareCheck('a file that is not Sun Raster, check', notRas, readFileSync(notRas));
compare('32-byte file claiming 65535 x 65535, --allow-truncated', hugeFile, huge, { allowTruncated: true },
  ['--allow-truncated'], false);
compareBands('32-byte file claiming 65535 x 65535, bands', huge, { allowTruncated: true, name: hugeFile }, 1);

// PNG input as the page reads it to save as Sun Raster: the PNG the tool
// writes of each sample, and PNGs made here of every colour type, bit depth,
// filter and interlace, whole and damaged. The RGBA must be the tool's byte
// for byte, a refusal the tool's in its words (but where the case says).
const pngs = sunRasterFiles(dirs).map(({ name, file }) => {
  const png = join(scratch, `${name}.png`);
  execFileSync(tsras, ['convert', '-q', '-f', file, png]);
  return { name: `${name}.png`, file: png, what: 'written by tsras' };
});
for (const f of [...pngs, ...pngFiles(scratch, { crc32, deflate: deflateSync })]) {
  let got;
  try {
    got = { image: await decodePng(readFileSync(f.file), { name: f.file }) };
  } catch (e) {
    got = { error: e.message };
  }
  outcome.record(`PNG ${f.name} (${f.what})`, pngDifference(got, tsrasTool.convert(f.file), f.page));
}

rmSync(scratch, { recursive: true, force: true });
console.log(`${outcome.checked - outcome.failures} of ${outcome.checked} cases match the tool`);
process.exit(outcome.failures === 0 ? 0 : 1);
