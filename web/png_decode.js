// SPDX-License-Identifier: MIT
// PNG files read to 8-bit RGBA exactly as `tsras convert --to pam` reads
// them: every colour type and bit depth, a tRNS colour as alpha (0 where a
// grey or RGB sample equals it, masked to the bit depth as libpng masks
// it), grey of 1, 2 or 4 bits scaled by 255 / (2^bits - 1), 16-bit samples
// narrowed as (v * 255 + 32767) / 65535, Adam7 interlace; gamma and colour
// profiles ignored, as the tool ignores them. The image data inflates in
// the browser's (or Node's) DecompressionStream.
//
// An ES module in Node; in the page's worker embed.mjs drops the `export`
// words and this is part of one classic script, so its top-level names are
// the worker's too.
//
// Memory: a header claiming more RGBA than `maxPixelBytes` is refused
// before anything is allocated, and the inflated data, kept as it comes
// and no further than the image needs, must reach the size the header
// implies before the RGBA is allocated.

// CRC-32 of PNG chunks (ISO 3309, the polynomial reversed).
const crcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

// The running CRC of `bytes` from `crc`; the chunk's CRC is the result
// xor 0xffffffff.
export function crc32(bytes, crc = 0xffffffff) {
  for (let i = 0; i < bytes.length; ++i) crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return crc;
}

const pngSignature = [137, 80, 78, 71, 13, 10, 26, 10];

// Whether `bytes` (at least its first 8) start as a PNG file does.
export function isPng(bytes) {
  return bytes.length >= 8 && pngSignature.every((v, i) => bytes[i] === v);
}

// Adam7: each pass's first column and row and its steps; one pass of the
// whole image without interlace.
const adam7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];

// Bit depths each colour type allows, and its samples a pixel.
const pngKinds = { 0: [[1, 2, 4, 8, 16], 1], 2: [[8, 16], 3], 3: [[1, 2, 4, 8], 1], 4: [[8, 16], 2], 6: [[8, 16], 4] };

// The chunks of `bytes` as the tool's libpng reads them: IHDR first, PLTE
// and tRNS before the image data, the first run of IDAT chunks; others
// skipped unread (an unknown critical one refused). Every chunk read must
// hold its CRC. Gives the header, palette and transparency and the IDAT
// bodies; `cut` when the file ends inside one of them (the last body then
// what the file holds of it: a file cut there is refused whatever it
// holds, and that part only counts the rows in the message), `ended` when
// it ends after one, with no IEND.
function pngChunks(bytes, fail) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const found = { header: null, palette: null, trns: null, idat: [], cut: false, ended: false };
  let inIdat = false;
  let idatDone = false;
  for (let at = 8; ;) {
    if (at + 8 > bytes.length) {
      if (inIdat) found.ended = true;
      else if (!idatDone) fail('PNG: file ends early (truncated PNG)');
      return found;
    }
    const length = view.getUint32(at);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    if (length > 0x7fffffff) fail(`PNG: ${type}: chunk length ${length} is out of range`);
    if (at + 12 + length > bytes.length) {
      // Cut in the image data: what is there counts the rows present.
      if (type === 'IDAT' && !idatDone) found.idat.push(bytes.subarray(at + 8, Math.min(bytes.length, at + 8 + length)));
      if (inIdat || type === 'IDAT') found.cut = true;
      else if (!idatDone) fail('PNG: file ends early (truncated PNG)');
      return found;
    }
    const body = bytes.subarray(at + 8, at + 8 + length);
    at += 12 + length;
    if (type !== 'IDAT' && inIdat) {
      inIdat = false;
      idatDone = true;
    }
    const known = ['IHDR', 'PLTE', 'tRNS', 'IDAT', 'IEND'].includes(type);
    if (!known) {
      if ((type.charCodeAt(0) & 0x20) === 0) fail(`PNG: ${type}: unhandled critical chunk`);
      continue;
    }
    if ((crc32(bytes.subarray(at - 8 - length, at - 4)) ^ 0xffffffff) >>> 0 !== view.getUint32(at - 4))
      fail(`PNG: ${type}: CRC error`);
    if (found.header === null && type !== 'IHDR') fail(`PNG: ${type}: missing IHDR`);
    if (type === 'IEND') {
      if (!idatDone) fail('PNG: IEND: out of place');  // before any image data
      return found;
    }
    if (type === 'IHDR') {
      if (found.header !== null) continue;
      found.header = pngHeader(body, fail);
    } else if (type === 'IDAT') {
      if (idatDone) continue;  // a second run: not image data
      if (found.header.colorType === 3 && found.palette === null) fail('PNG: IDAT: Missing PLTE before IDAT');
      inIdat = true;
      found.idat.push(body);
    } else if (idatDone || inIdat) {
      // PLTE and tRNS count only before the image data.
    } else if (type === 'PLTE') {
      if (found.palette === null && length % 3 === 0 && length > 0) found.palette = body;
    } else if (type === 'tRNS') {
      if (found.trns === null) found.trns = body;
    }
  }
}

function pngHeader(body, fail) {
  if (body.length !== 13) fail('PNG: Invalid IHDR data');
  const view = new DataView(body.buffer, body.byteOffset, 13);
  const header = { width: view.getUint32(0), height: view.getUint32(4), bitDepth: body[8], colorType: body[9],
    interlace: body[12] };
  const kind = pngKinds[header.colorType];
  if (header.width === 0 || header.height === 0 || header.width > 0x7fffffff || header.height > 0x7fffffff ||
      kind === undefined || !kind[0].includes(header.bitDepth) || body[10] !== 0 || body[11] !== 0 ||
      header.interlace > 1)
    fail('PNG: Invalid IHDR data');
  header.channels = kind[1];
  return header;
}

// The pass's columns and rows: [columns, rows], either 0 for an empty pass.
function passSize([x0, y0, dx, dy], width, height) {
  return [width > x0 ? Math.ceil((width - x0) / dx) : 0, height > y0 ? Math.ceil((height - y0) / dy) : 0];
}

// Up to `need` bytes of the zlib stream in `parts`, inflated: {chunks,
// total, damaged} (`damaged`: the inflate failed; where, in the data or at
// its end, the stream does not say alike in every browser). Stops reading
// once `need` bytes are there.
async function pngInflate(parts, need) {
  const stream = new DecompressionStream('deflate');
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  (async () => {
    for (const part of parts) await writer.write(part);
    await writer.close();
  })().catch(() => {});  // the reader sees the failure too
  const chunks = [];
  let total = 0;
  let damaged = false;
  try {
    while (total < need) {
      const { value, done } = await reader.read();
      if (done) break;
      const take = Math.min(value.length, need - total);
      chunks.push(take < value.length ? value.slice(0, take) : value);
      total += take;
    }
  } catch {
    damaged = true;
  }
  reader.cancel().catch(() => {});
  return { chunks, total, damaged };
}

// Reads the inflated chunks a row at a time.
class PngRows {
  constructor(chunks) {
    this.chunks = chunks;
    this.index = 0;
    this.at = 0;
  }

  // The next `row.length` bytes into `row`.
  read(row) {
    for (let filled = 0; filled < row.length;) {
      const chunk = this.chunks[this.index];
      const take = Math.min(row.length - filled, chunk.length - this.at);
      row.set(chunk.subarray(this.at, this.at + take), filled);
      filled += take;
      this.at += take;
      if (this.at === chunk.length) {
        this.chunks[this.index++] = null;  // read: let it go
        this.at = 0;
      }
    }
  }
}

// Undoes the row's filter in place: `row` and `prior` (zeros above a pass's
// first row) without the filter byte, `bpp` bytes a whole pixel (at least 1).
function unfilter(filter, row, prior, bpp, fail) {
  const n = row.length;
  switch (filter) {
    case 0: break;
    case 1: for (let i = bpp; i < n; ++i) row[i] += row[i - bpp]; break;
    case 2: for (let i = 0; i < n; ++i) row[i] += prior[i]; break;
    case 3:
      for (let i = 0; i < bpp && i < n; ++i) row[i] += prior[i] >> 1;
      for (let i = bpp; i < n; ++i) row[i] += (row[i - bpp] + prior[i]) >> 1;
      break;
    case 4:
      for (let i = 0; i < bpp && i < n; ++i) row[i] += prior[i];
      for (let i = bpp; i < n; ++i) {
        const a = row[i - bpp], b = prior[i], c = prior[i - bpp];
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        row[i] += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      break;
    default: fail('PNG: bad adaptive filter value');
  }
}

function narrow16(v) {
  return Math.floor((v * 255 + 32767) / 65535);
}

// The file's pixels: {width, height, data} with data a Uint8ClampedArray of
// RGBA. Throws Error("tsras: NAME: ...") in the tool's words where it has
// them: a CRC error, the file or its image data cut short, a palette index
// past the palette, a header too large for `maxPixelBytes` of RGBA.
export async function decodePng(bytes, { name = 'image.png', maxPixelBytes = 2 ** 30 } = {}) {
  const fail = (text) => {
    throw new Error(`tsras: ${name}: ${text}`);
  };
  if (!isPng(bytes)) fail('not a PNG file');
  const { header, palette, trns, idat, cut, ended } = pngChunks(bytes, fail);
  if (header === null) fail('PNG: file ends early (truncated PNG)');
  const { width, height, bitDepth, colorType, channels } = header;
  if (width * height * 4 > maxPixelBytes)
    fail(`${width} x ${height} pixels are more than this page decodes (${maxPixelBytes / 2 ** 20} MiB of RGBA)`);
  const passes = header.interlace === 1 ? adam7 : [[0, 0, 1, 1]];
  const pixelBits = bitDepth * channels;
  const rowBytes = (columns) => Math.ceil((columns * pixelBits) / 8);
  let need = 0;
  for (const pass of passes) {
    const [columns, rows] = passSize(pass, width, height);
    if (columns > 0) need += rows * (rowBytes(columns) + 1);
  }
  const inflated = await pngInflate(idat, need);
  const { chunks, damaged } = inflated;
  // A file cut in its last IDAT's CRC holds every row, but not the proof
  // of the last one: it counts as missing.
  const total = cut ? Math.min(inflated.total, need - 1) : inflated.total;
  if (total < need) {
    if (damaged && !cut && !ended) fail('PNG: IDAT: the compressed image data is damaged or ends early');
    if (header.interlace === 0)
      fail(`truncated pixel data: ${height - Math.floor(total / (rowBytes(width) + 1))} of ${height} rows missing`);
    // The pass libpng would be reading when the data runs out.
    let ends = 7;
    for (let p = 0, left = total; p < 7; ++p) {
      const [columns, rows] = passSize(adam7[p], width, height);
      const size = columns > 0 ? rows * (rowBytes(columns) + 1) : 0;
      if (left < size) {
        ends = p + 1;
        break;
      }
      left -= size;
    }
    fail(`truncated pixel data: the interlaced image data ends in pass ${ends} of 7`);
  }

  // The colours: a palette's entries with tRNS alpha (a tRNS longer than
  // the palette is not used), and the transparent grey or RGB sample.
  const mask = bitDepth === 16 ? 0xffff : (1 << bitDepth) - 1;
  const trnsView = trns === null ? null : new DataView(trns.buffer, trns.byteOffset, trns.length);
  let colours = null;
  let entries = 0;
  if (colorType === 3) {
    entries = Math.min(palette.length / 3, 1 << bitDepth);
    const useAlpha = trns !== null && trns.length <= entries;
    colours = new Uint8Array(256 * 4);  // past the palette: black
    for (let i = 0; i < 256; ++i) colours[i * 4 + 3] = 255;
    for (let i = 0; i < entries; ++i) {
      colours.set(palette.subarray(i * 3, i * 3 + 3), i * 4);
      if (useAlpha && i < trns.length) colours[i * 4 + 3] = trns[i];
    }
  }
  const clearGrey = colorType === 0 && trns !== null && trns.length === 2 ? trnsView.getUint16(0) & mask : -1;
  const clearRgb = colorType === 2 && trns !== null && trns.length === 6
    ? [0, 2, 4].map((o) => trnsView.getUint16(o) & mask) : null;

  const data = new Uint8ClampedArray(width * height * 4);
  const source = new PngRows(chunks);
  const bpp = Math.max(1, pixelBits >> 3);
  const scale = bitDepth < 8 ? 255 / mask : 1;
  let pastAt = -1;  // the first pixel (y * width + x) whose index passes the palette
  let pastIndex = 0;
  for (const pass of passes) {
    const [x0, y0, dx, dy] = pass;
    const [columns, rows] = passSize(pass, width, height);
    if (columns === 0) continue;
    const n = rowBytes(columns);
    let row = new Uint8Array(n + 1);
    let prior = new Uint8Array(n + 1);
    for (let r = 0; r < rows; ++r) {
      source.read(row);
      const line = row.subarray(1);
      unfilter(row[0], line, prior.subarray(1), bpp, fail);
      const y = y0 + r * dy;
      // The common kinds, 8-bit RGBA and RGB, a whole row at a time.
      if (bitDepth === 8 && dx === 1 && colorType === 6) {
        data.set(line, y * width * 4);
        [row, prior] = [prior, row];
        continue;
      }
      if (bitDepth === 8 && colorType === 2 && clearRgb === null) {
        for (let c = 0, i = 0, out = (y * width + x0) * 4; c < columns; ++c, i += 3, out += dx * 4) {
          data[out] = line[i];
          data[out + 1] = line[i + 1];
          data[out + 2] = line[i + 2];
          data[out + 3] = 255;
        }
        [row, prior] = [prior, row];
        continue;
      }
      const sample = bitDepth === 8 ? (i) => line[i]
        : bitDepth === 16 ? (i) => (line[2 * i] << 8) | line[2 * i + 1]
        : (i) => (line[(i * bitDepth) >> 3] >> (8 - bitDepth - ((i * bitDepth) & 7))) & mask;
      const eight = (raw) => (bitDepth < 8 ? raw * scale : bitDepth === 8 ? raw : narrow16(raw));
      for (let c = 0; c < columns; ++c) {
        const x = x0 + c * dx;
        const out = (y * width + x) * 4;
        if (colorType === 3) {
          const index = sample(c);
          if (index >= entries && (pastAt < 0 || y * width + x < pastAt)) {
            pastAt = y * width + x;
            pastIndex = index;
          }
          data.set(colours.subarray(index * 4, index * 4 + 4), out);
        } else if (colorType === 0 || colorType === 4) {
          const g = sample(c * channels);
          data[out] = data[out + 1] = data[out + 2] = eight(g);
          data[out + 3] = colorType === 4 ? eight(sample(c * 2 + 1)) : g === clearGrey ? 0 : 255;
        } else {
          const r = sample(c * channels), g = sample(c * channels + 1), b = sample(c * channels + 2);
          data[out] = eight(r);
          data[out + 1] = eight(g);
          data[out + 2] = eight(b);
          data[out + 3] = colorType === 6 ? eight(sample(c * 4 + 3))
            : clearRgb !== null && r === clearRgb[0] && g === clearRgb[1] && b === clearRgb[2] ? 0 : 255;
        }
      }
      [row, prior] = [prior, row];
    }
  }
  if (pastAt >= 0)
    fail(`PNG: palette index ${pastIndex} in row ${Math.floor(pastAt / width) + 1} is past the ${entries} colours of the palette`);
  return { width, height, data };
}
