// SPDX-License-Identifier: MIT
// The page's worker: runs after tsraster-inline.js (the module and its API,
// the global `tsraster`) and png_decode.js (isPng, decodePng, crc32) in one
// blob: script. One job at a time, each a
// message {id, op, ...}; it answers with messages {id, kind, ...} and ends
// each job with kind 'done' or 'error'. Files come as Blobs and are read
// here, so the page never holds their bytes.
//
//   load                                'done' once the module is loaded
//   open {file, name, alpha, bandBytes, thumb}
//        'head' {info, infoError, check, size}, then 'rows' {y, data} a band
//        at a time (data an ArrayBuffer of RGBA, transferred), then 'done'
//        {width, height, alpha, ms}; with `thumb` no rows but, in
//        'done', thumb {width, height, data}: the image scaled down. ms:
//        milliseconds from the file's bytes in hand to the last band sent
//   rgba {file, name, alpha}            'done' {width, height, data}
//   png {file, name, alpha}             'done' {bytes}: the file Save as PNG writes
//   ras {file, name, depth, rle}        'done' {bytes, width, height, translucent}:
//                                       an image the browser decodes as Sun Raster
//   image {file, name}                  'done' {width, height, data}: its RGBA
//
// An 'error' carries the API's message; `fatal` when the module itself
// failed (out of memory, a crash), after which the page starts a new worker.
'use strict';

// The module is inside this script: without fetch, the loader takes it from
// there at once (it would try to fetch its data: URL first, which the page's
// policy refuses), and nothing in the worker can reach the network.
self.fetch = undefined;
const ready = tsraster.load();

function post(message, transfer = []) {
  self.postMessage(message, transfer);
}

async function bytesOf(file) {
  return new Uint8Array(await file.arrayBuffer());
}

// Whether every alpha of the RGBA is 255.
function opaque(data) {
  for (let i = 3; i < data.length; i += 4) if (data[i] !== 255) return false;
  return true;
}

// A thumbnail of at most `side` pixels a side, built as the bands go by:
// each pixel of it the average of a `factor` x `factor` block, colours
// weighted by alpha. Only the thumbnail's sums are kept.
class Thumbnail {
  constructor(width, height, side) {
    this.width = width;
    this.factor = Math.max(1, Math.ceil(Math.max(width, height) / side));
    this.columns = Math.ceil(width / this.factor);
    this.rows = Math.ceil(height / this.factor);
    this.sums = new Float64Array(this.columns * this.rows * 5);  // r*a, g*a, b*a, a, pixels
  }

  take(y, data) {
    const { width, factor, columns, sums } = this;
    for (let at = 0, row = y; at < data.length; ++row) {
      const base = Math.floor(row / factor) * columns;
      for (let x = 0; x < width; ++x, at += 4) {
        const cell = (base + Math.floor(x / factor)) * 5;
        const a = data[at + 3];
        sums[cell] += data[at] * a;
        sums[cell + 1] += data[at + 1] * a;
        sums[cell + 2] += data[at + 2] * a;
        sums[cell + 3] += a;
        sums[cell + 4] += 1;
      }
    }
  }

  rgba() {
    const out = new Uint8ClampedArray(this.columns * this.rows * 4);
    for (let i = 0, cell = 0; i < out.length; i += 4, cell += 5) {
      const [r, g, b, a, n] = this.sums.subarray(cell, cell + 5);
      if (a > 0) out.set([r / a, g / a, b / a, a / n], i);
    }
    return out;
  }
}

// Bands of about `bandBytes` bytes; a thumbnail of `thumb` pixels a side
// instead of bands, when asked.
async function open(id, { file, name, alpha, bandBytes = 1 << 20, thumb }) {
  const bytes = await bytesOf(file);
  const start = performance.now();
  let info = null;
  let infoError = null;
  try {
    info = tsraster.info(bytes, { name });
  } catch (e) {
    infoError = e.message;
  }
  const check = tsraster.check(bytes, { name });
  post({ id, kind: 'head', info, infoError, check, size: bytes.length });
  let small = null;
  const bandRows = info !== null && info.width > 0 ? Math.max(1, Math.floor(bandBytes / (info.width * 4))) : undefined;
  const result = tsraster.decode(bytes, {
    name,
    alpha,
    allowTruncated: true,
    bandRows,
    onRows(y, data) {
      if (thumb === undefined) {
        post({ id, kind: 'rows', y, data: data.buffer }, [data.buffer]);
        return;
      }
      if (small === null) small = new Thumbnail(info.width, info.height, thumb);
      small.take(y, data);
    },
  });
  const done = { id, kind: 'done', width: result.width, height: result.height, alpha: result.alpha,
    ms: performance.now() - start };
  if (small === null) {
    post(done);
    return;
  }
  const rgba = small.rgba();
  post({ ...done, thumb: { width: small.columns, height: small.rows, data: rgba.buffer } }, [rgba.buffer]);
}

function decodeWhole(bytes, { name, alpha }) {
  return tsraster.decode(bytes, { name, alpha, allowTruncated: true });
}

// crc32: png_decode.js's, before this in the worker's script.
function chunk(type, body) {
  const out = new Uint8Array(12 + body.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, body.length);
  for (let i = 0; i < 4; ++i) out[4 + i] = type.charCodeAt(i);
  out.set(body, 8);
  view.setUint32(8 + body.length, (crc32(out.subarray(4, 8 + body.length)) ^ 0xffffffff) >>> 0);
  return out;
}

// A PNG of 8-bit RGBA, every sample as given: rows with filter 0 (none),
// deflated into a zlib stream by the browser (CompressionStream).
async function pngOfRgba(data, width, height) {
  const ihdr = new Uint8Array(13);
  const view = new DataView(ihdr.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  ihdr.set([8, 6, 0, 0, 0], 8);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  const stream = new CompressionStream('deflate');
  const writer = stream.writable.getWriter();
  const zlib = new Response(stream.readable).arrayBuffer();
  const none = new Uint8Array([0]);
  const stride = width * 4;
  const bytes = new Uint8Array(data.buffer, data.byteOffset, data.length);
  for (let y = 0; y < height; ++y) {
    writer.write(none);
    writer.write(bytes.subarray(y * stride, (y + 1) * stride));
  }
  writer.close();
  const idat = new Uint8Array(await zlib);
  const parts = [new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', idat),
    chunk('IEND', new Uint8Array(0))];
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// The PNG Save as PNG writes: an opaque image by the browser's own encoder;
// one with any alpha below 255 written here, since a canvas keeps colours
// premultiplied by alpha and would change translucent pixels.
async function png(id, request) {
  const image = decodeWhole(await bytesOf(request.file), request);
  let bytes;
  if (opaque(image.data)) {
    const canvas = new OffscreenCanvas(image.width, image.height);
    canvas.getContext('2d').putImageData(new ImageData(image.data, image.width, image.height), 0, 0);
    bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
  } else {
    bytes = await pngOfRgba(image.data, image.width, image.height);
  }
  post({ id, kind: 'done', bytes: bytes.buffer }, [bytes.buffer]);
}

// The RGBA of an image to save as Sun Raster: {width, height, data,
// canvas}. A PNG (by its signature) is read by png_decode.js, every sample
// exact; any other image the browser decodes comes through a canvas
// (`canvas` true), which keeps colours premultiplied by alpha, so the
// colours of translucent pixels may change and fully transparent ones lose
// theirs.
async function imageOf(file, name) {
  if (isPng(new Uint8Array(await file.slice(0, 8).arrayBuffer())))
    return { ...(await decodePng(await bytesOf(file), { name })), canvas: false };
  let bitmap;
  try {
    bitmap = await createImageBitmap(file, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  } catch (e) {
    throw new Error(`tsras: ${name}: the browser cannot decode this image`);
  }
  const { width, height } = bitmap;
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d');
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  const { data } = context.getImageData(0, 0, width, height);
  return { width, height, data, canvas: true };
}

// An image the browser decodes saved as Sun Raster; `translucent`: it came
// through the canvas with pixels that are not opaque.
async function ras(id, { file, name, depth, rle }) {
  const { width, height, data, canvas } = await imageOf(file, name);
  const bytes = tsraster.encode({ width, height, data }, { depth, rle });
  post({ id, kind: 'done', bytes: bytes.buffer, width, height, translucent: canvas && !opaque(data) }, [bytes.buffer]);
}

self.onmessage = async (event) => {
  const { id, op } = event.data;
  try {
    await ready;
    if (op === 'load') post({ id, kind: 'done' });
    else if (op === 'open') await open(id, event.data);
    else if (op === 'rgba') {
      const image = decodeWhole(await bytesOf(event.data.file), event.data);
      post({ id, kind: 'done', width: image.width, height: image.height, data: image.data.buffer }, [image.data.buffer]);
    } else if (op === 'png') await png(id, event.data);
    else if (op === 'ras') await ras(id, event.data);
    else if (op === 'image') {
      const { width, height, data } = await imageOf(event.data.file, event.data.name);
      post({ id, kind: 'done', width, height, data: data.buffer }, [data.buffer]);
    }
    else throw new Error(`tsras: no such operation: ${op}`);
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    // The API's own failures are worded "tsras: ..."; anything else is the
    // module or the browser giving out (an abort, no memory).
    const fatal = !message.startsWith('tsras: ');
    post({ id, kind: 'error', message, fatal });
  }
};
