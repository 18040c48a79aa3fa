// SPDX-License-Identifier: MIT
// tsraster.mjs's API, appended to emscripten's loader (createTsraster):
// Sun Raster files as bytes in, RGBA out, and the other way; in a page, a
// worker or Node 18+. Nothing here reaches the network or a file system.

let core = null;

// Loads the WebAssembly module once; every other call needs it loaded.
// In Node the .wasm beside this file is read from disk (the loader's own
// fetch of a file: URL fails there); a page fetches it.
export async function load(options = {}) {
  if (core !== null) return core;
  const settings = { ...options };
  const node = typeof process === 'object' && process.versions != null && process.versions.node != null;
  if (node && settings.wasmBinary === undefined) {
    const fs = await import('node:fs/promises');
    settings.wasmBinary = await fs.readFile(new URL('tsraster.wasm', import.meta.url));
  }
  core = await createTsraster(settings);
  return core;
}

function loaded() {
  if (core === null) throw new Error('tsraster: call await load() first');
  return core;
}

function text(m) {
  return m.UTF8ToString(m._tsw_text(), m._tsw_text_size());
}

// Puts `bytes` (Uint8Array or ArrayBuffer) into the module's memory as the
// file `name`.
function putFile(m, bytes, name) {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const size = m.lengthBytesUTF8(name) + 1;
  const at = m._malloc(size);
  m.stringToUTF8(name, at, size);
  const file = m._tsw_file(at, data.length);
  m._free(at);
  if (file === 0) throw new Error(`tsras: ${name}: out of memory for ${data.length} bytes`);
  m.HEAPU8.set(data, file);
}

// A failure as the tool words it: "tsras: NAME: message".
function check_result(m, result, name) {
  if (result !== 1) throw new Error(`tsras: ${name}: ${text(m)}`);
}

// The header's facts: width, height, depth, length, type, map_type,
// map_length, image_size, compression.
export function info(bytes, { name = 'image.ras' } = {}) {
  const m = loaded();
  putFile(m, bytes, name);
  check_result(m, m._tsw_info(), name);
  return JSON.parse(text(m));
}

// The file's problems as `tsras check --json` gives them: {ok, problems,
// notes}, each problem {kind, have, want, text}. A file that is not Sun
// Raster is a problem too (not_sun_raster), not an error.
export function check(bytes, { name = 'image.ras' } = {}) {
  const m = loaded();
  putFile(m, bytes, name);
  check_result(m, m._tsw_check(), name);
  const problems = [];
  const notes = [];
  for (const line of text(m).split('\n')) {
    if (line === '') continue;
    const [kind, have, want, note, ...words] = line.split('\t');
    (note === '1' ? notes : problems).push({ kind, have: Number(have), want: Number(want), text: words.join('\t') });
  }
  return { ok: problems.length === 0, problems, notes };
}

// Decodes to {width, height, data}: data is RGBA, 4 bytes a pixel, top row
// first, ready for ImageData. alpha: undefined (a 32-bit file's pad byte is
// alpha when it holds alpha), true (always) or false (never: opaque).
// allowTruncated: rows the file is missing come as zeros instead of an error.
// onRows(y, rgba): decoded a band at a time instead, each band handed to
// onRows as it is decoded (rgba: `rows` whole rows from row y, a
// Uint8ClampedArray of its own) and the image never held whole; the result
// is then {width, height, alpha} (alpha: whether the pixels carry alpha),
// with no data. bandRows: the rows a band (default: about 1 MiB of RGBA).
export function decode(bytes, { alpha, allowTruncated = false, name = 'image.ras', onRows, bandRows } = {}) {
  const m = loaded();
  putFile(m, bytes, name);
  const mode = alpha === undefined ? 0 : alpha ? 1 : 2;
  if (onRows !== undefined) return decodeBands(m, mode, allowTruncated, name, onRows, bandRows);
  check_result(m, m._tsw_decode(mode, allowTruncated ? 1 : 0), name);
  const width = m._tsw_width();
  const height = m._tsw_height();
  const at = m._tsw_pixels();
  // A copy: the module's memory is reused by the next call.
  const data = new Uint8ClampedArray(m.HEAPU8.buffer, at, width * height * 4).slice();
  return { width, height, data };
}

// A Sun Raster file (Uint8Array) of {width, height, data} (RGBA, as decode
// gives it), saved by the module: depth 1, 4, 8, 24 or 32, refused where a
// pixel would change, or left out for the smallest that keeps every pixel;
// rle: byte-run encoded (type 2).
export function encode({ width, height, data }, { depth = 0, rle = false } = {}) {
  const m = loaded();
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0)
    throw new Error('tsras: encode: width and height must be whole numbers');
  if (data.length !== width * height * 4)
    throw new Error(`tsras: encode: ${data.length} bytes of RGBA for ${width} x ${height} pixels (want ${width * height * 4})`);
  const at = m._malloc(Math.max(data.length, 1));
  if (at === 0) throw new Error(`tsras: encode: out of memory for ${data.length} bytes`);
  try {
    m.HEAPU8.set(data, at);
    check_result(m, m._tsw_encode(at, width, height, depth, rle ? 1 : 0), 'encode');
  } finally {
    m._free(at);
  }
  return new Uint8Array(m.HEAPU8.buffer, m._tsw_output(), m._tsw_output_size()).slice();
}

function decodeBands(m, mode, allowTruncated, name, onRows, bandRows = 0) {
  if (!Number.isInteger(bandRows) || bandRows < 0) throw new Error(`tsras: ${name}: bandRows must be a whole number`);
  let failure = null;
  m.tswBand = (y, rows, at) => {
    if (failure !== null) return;
    try {
      onRows(y, new Uint8ClampedArray(m.HEAPU8.buffer, at, rows * m._tsw_width() * 4).slice());
    } catch (e) {
      failure = e;  // thrown once the decode is back out of the module
    }
  };
  let result;
  try {
    result = m._tsw_decode_bands(mode, allowTruncated ? 1 : 0, bandRows);
  } finally {
    m.tswBand = null;
  }
  if (failure !== null) throw failure;
  check_result(m, result, name);
  return { width: m._tsw_width(), height: m._tsw_height(), alpha: m._tsw_alpha() === 1 };
}
