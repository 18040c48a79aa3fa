// SPDX-License-Identifier: MIT
// What the web tests share: the tool's answers for a file (RGBA from
// `tsras convert --to pam`, problems from `tsras check`), the damaged and
// hostile files both suites open, and the result lines the stages keep.
import { execFileSync } from 'node:child_process';
import { appendFileSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

// A PAM file's pixels as RGBA: grey repeated, alpha 255 where there is none,
// samples (two bytes, big-endian, above MAXVAL 255) scaled from MAXVAL to
// 255 (1-bit BLACKANDWHITE: 0 black, 1 white).
export function pamToRgba(bytes) {
  const text = bytes.subarray(0, Math.min(bytes.length, 256)).toString('latin1');
  const end = text.indexOf('ENDHDR\n');
  const field = (name) => Number(new RegExp(`^${name} (\\d+)$`, 'm').exec(text)[1]);
  const [width, height, depth, maxval] = ['WIDTH', 'HEIGHT', 'DEPTH', 'MAXVAL'].map(field);
  const raw = bytes.subarray(end + 7);
  const samples = maxval > 255 ? Uint16Array.from({ length: raw.length >> 1 }, (_, i) => (raw[2 * i] << 8) | raw[2 * i + 1]) : raw;
  const out = new Uint8Array(width * height * 4);
  const scale = (v) => Math.round((v * 255) / maxval);
  for (let i = 0; i < width * height; ++i) {
    const s = samples.subarray(i * depth, i * depth + depth);
    const [r, g, b, a] =
      depth === 1 ? [s[0], s[0], s[0], maxval] : depth === 2 ? [s[0], s[0], s[0], s[1]] : depth === 3 ? [...s, maxval] : s;
    out.set([scale(r), scale(g), scale(b), scale(a)], i * 4);
  }
  return { width, height, data: out };
}

// The tool's answers, through the tsras binary at `path`.
export function tool(path) {
  const tsras = resolve(path);  // the same binary from any directory
  return {
    // {image: {width, height, data}} of `tsras convert [extra] --to pam
    // FILE -` run in `cwd`, or {error} with its message.
    convert(file, extra = [], { cwd } = {}) {
      try {
        const pam = execFileSync(tsras, ['convert', ...extra, '--to', 'pam', file, '-'],
          { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30, cwd });
        return { image: pamToRgba(pam) };
      } catch (e) {
        return { error: String(e.stderr).trim() };
      }
    },
    // {ok, problems, notes} of `tsras check --json FILE`.
    checkJson(file) {
      const { ok, problems, notes } = JSON.parse(String(this.run(['check', '--json', file])));
      return { ok, problems, notes };
    },
    // The lines `tsras check FILE` prints, run in `cwd`.
    checkLines(file, { cwd } = {}) {
      return String(this.run(['check', file], { cwd })).split('\n').filter((line) => line !== '');
    },
    // stdout of a tsras command whose exit status 1 only says a file failed.
    run(args, { cwd } = {}) {
      try {
        return execFileSync(tsras, args, { stdio: ['ignore', 'pipe', 'ignore'], cwd });
      } catch (e) {
        if (e.status !== 1) throw e;
        return e.stdout;
      }
    },
  };
}

// A failure's words but for what each side says the caller can do about
// data cut short: "(--allow-truncated ...)" and "(allowTruncated ...)".
export function sameAdvice(message) {
  return message?.replace(/ \((--allow-truncated|allowTruncated) [^)]*\)$/, '');
}

// Where RGBA `got` differs from `want` ({width, height, data}), or null.
export function pixelDifference(got, want) {
  if (got.width !== want.width || got.height !== want.height)
    return `size ${got.width}x${got.height}, tool ${want.width}x${want.height}`;
  const at = want.data.findIndex((v, i) => v !== got.data[i]);
  if (at >= 0) return `first difference at byte ${at}: web ${got.data[at]}, tool ${want.data[at]}`;
  if (got.data.length !== want.data.length) return `${got.data.length} bytes of RGBA, tool ${want.data.length}`;
  return null;
}

// The Sun Raster files of `dirs`, by name: [{name, file}].
export function sunRasterFiles(dirs) {
  const found = [];
  for (const dir of dirs) {
    for (const name of readdirSync(dir).sort())
      if (/\.(ras|sun|rs|im1|im8|im24|im32)$/i.test(name)) found.push({ name, file: join(dir, name) });
  }
  return found;
}

// A 32-byte header of these eight words.
export function header(words) {
  const bytes = Buffer.alloc(32);
  words.forEach((v, i) => bytes.writeUInt32BE(v >>> 0, i * 4));
  return bytes;
}

const magic = 0x59a66a95;

// Damaged and hostile files, written into `dir`: [{name, file, what}].
// `sample` is a sound file to cut short.
export function hostileFiles(dir, sample) {
  const whole = readFileSync(sample);
  const made = [
    ['cut-short.ras', whole.subarray(0, 32 + Math.floor((whole.length - 32) / 2)), 'a sample cut in its pixel data'],
    ['huge.ras', header([magic, 65535, 65535, 8, 0, 1, 0, 0]), 'a 32-byte header claiming 65535 x 65535'],
    ['not-ras.ras', Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00;', 'latin1'), 'a file that is not Sun Raster'],
    ['map-cut.ras', Buffer.concat([header([magic, 4, 4, 8, 16, 1, 1, 768]), Buffer.alloc(100, 7)]),
      'a colormap cut short'],
    ['unknown-type.ras', Buffer.concat([header([magic, 4, 4, 8, 16, 9, 0, 0]), Buffer.alloc(16, 7)]),
      'an unknown type'],
  ];
  return made.map(([name, bytes, what]) => {
    const file = join(dir, name);
    writeFileSync(file, bytes);
    return { name, file, what };
  });
}

// Result lines ("pass NAME", "fail NAME", "skip NAME REASON", tab-separated) in the file
// TSRASTER_WEB_RESULTS names, each case's name prefixed; failures printed.
export function results(prefix) {
  let checked = 0;
  let failures = 0;
  return {
    // `problem`: null when the case passed, else what went wrong.
    record(label, problem) {
      ++checked;
      if (problem !== null) {
        ++failures;
        console.log(`FAIL ${label}: ${problem}`);
      }
      if (process.env.TSRASTER_WEB_RESULTS)
        appendFileSync(process.env.TSRASTER_WEB_RESULTS, `${problem === null ? 'pass' : 'fail'}\t${prefix}${label}\n`);
    },
    // A case that could not run, and why.
    skip(label, reason) {
      console.log(`SKIP ${label}: ${reason}`);
      if (process.env.TSRASTER_WEB_RESULTS)
        appendFileSync(process.env.TSRASTER_WEB_RESULTS, `skip\t${prefix}${label}\t${reason}\n`);
    },
    get checked() { return checked; },
    get failures() { return failures; },
  };
}

// ---- PNG files made here: the kinds the tool does not write (16 bits,
// interlaced, a palette with tRNS, a grey or RGB tRNS colour, every filter)
// and damaged ones.

// A chunk: length, type, body, CRC.
export function pngChunk(type, body, crc32) {
  const out = Buffer.alloc(12 + body.length);
  out.writeUInt32BE(body.length, 0);
  out.write(type, 4, 'latin1');
  Buffer.from(body).copy(out, 8);
  out.writeUInt32BE((crc32(out.subarray(4, 8 + body.length)) ^ 0xffffffff) >>> 0, 8 + body.length);
  return out;
}

const adam7Passes = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];
const channelsOf = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

// The image data of a PNG: each pixel's samples from `sample(x, y, s)`,
// packed at `bits`, rows filtered in turn by filters 0 to 4 (so every
// filter appears), before deflate.
function pngImageData({ width, height, colorType, bits, interlace }, sample) {
  const channels = channelsOf[colorType];
  const bpp = Math.max(1, (channels * bits) >> 3);
  const parts = [];
  let turn = 0;
  for (const [x0, y0, dx, dy] of interlace ? adam7Passes : [[0, 0, 1, 1]]) {
    const columns = width > x0 ? Math.ceil((width - x0) / dx) : 0;
    const rows = height > y0 ? Math.ceil((height - y0) / dy) : 0;
    if (columns === 0) continue;
    const n = Math.ceil((columns * channels * bits) / 8);
    let prior = Buffer.alloc(n);
    for (let r = 0; r < rows; ++r) {
      const raw = Buffer.alloc(n);
      for (let c = 0; c < columns; ++c) {
        for (let s = 0; s < channels; ++s) {
          const v = sample(x0 + c * dx, y0 + r * dy, s);
          const i = c * channels + s;
          if (bits === 16) raw.writeUInt16BE(v, i * 2);
          else if (bits === 8) raw[i] = v;
          else raw[(i * bits) >> 3] |= v << (8 - bits - ((i * bits) & 7));
        }
      }
      const filter = turn++ % 5;
      const out = Buffer.alloc(n + 1);
      out[0] = filter;
      for (let i = 0; i < n; ++i) {
        const a = i >= bpp ? raw[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
        const p = a + b - c;
        const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a
          : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
        const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
        out[i + 1] = (raw[i] - predicted) & 255;
      }
      parts.push(out);
      prior = raw;
    }
  }
  return Buffer.concat(parts);
}

// A PNG of `image` ({width, height, colorType, bits, interlace, palette:
// [[r, g, b]...], trns: bytes}); `before`: chunks between IHDR and IDAT;
// `idatParts`: the zlib stream in that many IDAT chunks.
export function makePng(image, sample, { crc32, deflate, before = [], idatParts = 1, idat } = {}) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(image.width, 0);
  ihdr.writeUInt32BE(image.height, 4);
  ihdr.set([image.bits, image.colorType, 0, 0, image.interlace ? 1 : 0], 8);
  const chunks = [pngChunk('IHDR', ihdr, crc32), ...before];
  if (image.palette) chunks.push(pngChunk('PLTE', Buffer.from(image.palette.flat()), crc32));
  if (image.trns) chunks.push(pngChunk('tRNS', Buffer.from(image.trns), crc32));
  const zlib = idat ?? deflate(pngImageData(image, sample));
  const step = Math.ceil(zlib.length / idatParts);
  for (let at = 0; at < zlib.length; at += step) chunks.push(pngChunk('IDAT', zlib.subarray(at, at + step), crc32));
  chunks.push(pngChunk('IEND', Buffer.alloc(0), crc32));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), ...chunks]);
}

// Samples that vary in every row and column, in [0, 2^bits).
function noisy(bits) {
  const top = 2 ** bits;
  return (x, y, s) => ((x * 37 + y * 101 + s * 59 + ((x * y) ^ (s * 7)) * 13) * (bits === 16 ? 977 : 1)) % top;
}

// PNG files written into `dir` with `crc32` and `deflate` (zlib format):
// [{name, file, what, page}], `page` what the page may do that the tool
// does not: 'refuses' (it reads, the page refuses), 'words' (both refuse,
// the page in its own words), 'figures' (both refuse in the same words but
// for their figures); else both must give the same.
export function pngFiles(dir, { crc32, deflate }) {
  const made = [];
  const add = (name, what, bytes, page) => {
    const file = join(dir, name);
    writeFileSync(file, bytes);
    made.push({ name, file, what, page });
  };
  const w = 13;
  const h = 11;
  const palette = (n) => Array.from({ length: n }, (_, i) => [(i * 53) & 255, (i * 97 + 11) & 255, (255 - i * 29) & 255]);
  const kinds = [
    ...[1, 2, 4, 8, 16].map((bits) => ({ name: `grey-${bits}`, colorType: 0, bits })),
    { name: 'grey-1-trns', colorType: 0, bits: 1, trns: [0, 1] },
    { name: 'grey-4-trns-wide', colorType: 0, bits: 4, trns: [0x12, 0x37] },  // masked to 4 bits: 7
    { name: 'grey-8-trns', colorType: 0, bits: 8, trns: [0, 44] },
    { name: 'grey-16-trns', colorType: 0, bits: 16, trns: [0x2a, 0x77] },
    { name: 'rgb-8', colorType: 2, bits: 8 },
    { name: 'rgb-16', colorType: 2, bits: 16 },
    { name: 'rgb-8-trns', colorType: 2, bits: 8, trns: [0, 37, 0, 59, 0, 96] },
    { name: 'rgb-16-trns', colorType: 2, bits: 16, trns: [0x8c, 0x25, 0xea, 0x3b, 0x47, 0x60] },
    ...[1, 2, 4, 8].map((bits) => ({ name: `palette-${bits}-trns`, colorType: 3, bits, palette: palette(2 ** bits),
      trns: [0, 90, 200].slice(0, Math.min(3, 2 ** bits)) })),
    { name: 'palette-8-short', colorType: 3, bits: 8, palette: palette(40), sampleTop: 48 },  // indices past it: refused
    { name: 'grey-alpha-8', colorType: 4, bits: 8 },
    { name: 'grey-alpha-16', colorType: 4, bits: 16 },
    { name: 'rgba-8', colorType: 6, bits: 8 },
    { name: 'rgba-16', colorType: 6, bits: 16 },
  ];
  for (const kind of kinds) {
    const base = noisy(kind.bits);
    const sample = kind.sampleTop ? (x, y, s) => base(x, y, s) % kind.sampleTop : base;
    // grey-16-trns and rgb-16-trns: their tRNS colour appears (at 0, 0).
    const marked = kind.trns && kind.bits === 16
      ? (x, y, s) => (x === 0 && y === 0 ? (kind.trns[s * 2] << 8) | kind.trns[s * 2 + 1] : sample(x, y, s)) : sample;
    for (const interlace of [false, true]) {
      const image = { width: w, height: h, interlace, ...kind };
      add(`${kind.name}${interlace ? '-adam7' : ''}.png`, `${kind.name}, ${interlace ? 'Adam7' : 'not interlaced'}`,
        makePng(image, marked, { crc32, deflate }));
    }
  }
  const rgb = { width: w, height: h, colorType: 2, bits: 8 };
  const sample = noisy(8);
  const png = (image, options = {}) => makePng(image, sample, { crc32, deflate, ...options });
  add('tiny-adam7.png', '1 x 1 interlaced: empty passes', png({ ...rgb, width: 1, height: 1, interlace: true }));
  add('small-adam7.png', '3 x 2 interlaced: empty passes', png({ ...rgb, width: 3, height: 2, interlace: true }));
  add('split-idat.png', 'the image data in 4 IDAT chunks, a text chunk and one with a bad CRC before them',
    png(rgb, { idatParts: 4, before: [pngChunk('tEXt', Buffer.from('a\0b'), crc32),
      Buffer.from(pngChunk('zzZz', Buffer.from('x'), crc32).map((v, i, a) => (i === a.length - 1 ? v ^ 1 : v)))] }));
  const whole = png(rgb);
  const wholeAdam7 = png({ ...rgb, interlace: true });
  const flip = (bytes, at) => Buffer.from(bytes.map((v, i) => (i === at ? v ^ 0x40 : v)));
  const idatAt = (bytes) => bytes.indexOf('IDAT');
  const idatEnd = idatAt(whole) + 4 + whole.readUInt32BE(idatAt(whole) - 4);
  add('bad-crc-idat.png', 'a byte of the IDAT chunk\'s CRC changed', flip(whole, idatEnd));
  add('changed-idat.png', 'a byte of the image data changed (the tool finds the zlib check wrong first)',
    flip(whole, idatAt(whole) + 20), 'words');
  add('bad-crc-ihdr.png', 'a byte of IHDR changed', flip(whole, 20));
  // Cut in IDAT: the tool reads the file in pieces of 8 KiB and counts the
  // rows of the pieces it has, the page those of the bytes there, so that
  // their figures may differ.
  add('cut-idat.png', 'cut in its IDAT', whole.subarray(0, idatAt(whole) + 60), 'figures');
  add('cut-idat-adam7.png', 'interlaced, cut in its IDAT', wholeAdam7.subarray(0, idatAt(wholeAdam7) + 60), 'figures');
  add('cut-idat-crc.png', 'cut in the CRC of its IDAT: every row there, the last unproven',
    whole.subarray(0, whole.length - 14));
  add('cut-header.png', 'cut in IHDR', whole.subarray(0, 20));
  add('no-iend.png', 'no IEND: the image is whole', whole.subarray(0, whole.length - 12));
  add('short-data.png', 'image data of 3 rows of 11', png(rgb, { idat: deflate(pngImageData({ ...rgb, height: 3 }, sample)) }));
  add('bad-filter.png', 'a row with filter 5', png(rgb, { idat: deflate(Buffer.from(pngImageData(rgb, sample).map((v, i) => (i === 0 ? 5 : v)))) }));
  add('no-idat.png', 'IEND straight after IHDR', Buffer.concat([whole.subarray(0, 33), whole.subarray(whole.length - 12)]));
  add('unknown-critical.png', 'an unknown critical chunk', png(rgb, { before: [pngChunk('ABCD', Buffer.from('x'), crc32)] }));
  add('bad-zlib.png', 'image data that does not inflate', png(rgb, { idat: Buffer.from([0x78, 0x9c, 0xff, 0xff, 0xff]) }), 'words');
  // Headers the data does not bear out: past the page's 1 GiB of RGBA, and
  // just under it with a row's worth of image data.
  add('huge.png', 'IHDR claiming 65535 x 65535', png({ ...rgb, width: 65535, height: 65535 },
    { idat: deflate(Buffer.alloc(10)) }), 'words');
  add('large-empty.png', 'IHDR claiming 16000 x 16000, one row of data', png({ ...rgb, width: 16000, height: 16000 },
    { idat: deflate(Buffer.alloc(48001)) }));
  const trns = png({ ...rgb, trns: [0, 37, 0, 59, 0, 96] });
  add('bad-crc-trns.png', 'a byte of tRNS changed (the tool drops the chunk)', flip(trns, trns.indexOf('tRNS') + 5), 'refuses');
  return made;
}

// Where the page's reading of a PNG ({image} or {error}) differs from the
// tool's (`tsras convert --to pam`, {image} or {error}), or null; `page` as
// pngFiles gives it. The page's refusal is a message of its own
// ("tsras: NAME: ..."), never some other failure.
export function pngDifference(got, want, page) {
  if (got.error !== undefined && !got.error.startsWith('tsras: ')) return `page: ${got.error}`;
  if (page === 'refuses')
    return got.error !== undefined && want.error === undefined ? null : `page: ${got.error ?? 'decoded'}; tool: ${want.error ?? 'decoded'}`;
  if (want.error !== undefined || got.error !== undefined) {
    const figures = (m) => m?.replace(/\d+/g, 'N');
    const same = page === 'words' ? got.error !== undefined && want.error !== undefined
      : page === 'figures' ? figures(got.error) === figures(want.error) : got.error === want.error;
    return same ? null : `page: ${got.error ?? 'decoded'}; tool: ${want.error ?? 'decoded'}`;
  }
  return pixelDifference(got.image, want.image);
}
