// SPDX-License-Identifier: MIT
// The large files browser_test.mjs times the page's decode on, made by
// tsras from netpbm images written here: photo-like content (smooth
// gradients with a little noise, and flat areas where byte-run packets
// find runs), and the tool's own time for them.
import { execFileSync } from 'node:child_process';
import { statSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// A netpbm image of `channels` (1: PGM, 3: PPM) samples a pixel.
function photo(width, height, channels) {
  const head = Buffer.from(`${channels === 1 ? 'P5' : 'P6'}\n${width} ${height}\n255\n`, 'latin1');
  const pixels = Buffer.alloc(width * height * channels);
  let seed = 0x9e3779b9;
  const noise = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) % 7 - 3;
  };
  for (let y = 0; y < height; ++y) {
    const flat = (y >> 6) % 4 === 0;  // a band of rows in one colour, a quarter of the image
    for (let x = 0, at = y * width * channels; x < width; ++x) {
      const base = [(x * 255) / width, (y * 255) / height, ((x + y) * 127) / (width + height) + 64];
      for (let c = 0; c < channels; ++c, ++at)
        pixels[at] = flat ? 200 : Math.max(0, Math.min(255, Math.round(base[c] + noise())));
    }
  }
  return Buffer.concat([head, pixels]);
}

// The speed cases' files in `dir`: [{name, file, what, bytes}].
export function speedFiles(dir, tsras) {
  const made = [
    { name: 'speed-4096-24bit.ras', width: 4096, height: 4096, channels: 3, options: ['--depth', '24'],
      what: '4096 x 4096, 24-bit' },
    { name: 'speed-8192-8bit-rle.ras', width: 8192, height: 8192, channels: 1, options: ['--depth', '8', '--rle'],
      what: '8192 x 8192, 8-bit byte-run' },
  ];
  return made.map(({ name, width, height, channels, options, what }) => {
    const source = join(dir, `${name}.${channels === 1 ? 'pgm' : 'ppm'}`);
    writeFileSync(source, photo(width, height, channels));
    const file = join(dir, name);
    execFileSync(tsras, ['convert', '-q', ...options, source, file]);
    unlinkSync(source);
    return { name, file, what, bytes: statSync(file).size };
  });
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Milliseconds of `tsras convert --to pam FILE OUT` (OUT: /dev/null, or a
// file, removed after), the median of `runs`.
export function nativeMs(tsras, file, runs, out = '/dev/null') {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = process.hrtime.bigint();
    execFileSync(tsras, ['convert', '-f', '--to', 'pam', file, out], { stdio: 'ignore' });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  if (out !== '/dev/null') unlinkSync(out);
  return median(times);
}

// The markdown table of the figures: [{what, bytes, worker, bands, whole,
// null, written}] in milliseconds.
export function speedTable(rows, how) {
  const lines = [
    '# Decode speed: the page against tsras',
    '',
    how,
    '',
    '| file | size | page worker (ms) | Node bands (ms) | Node decode() (ms) | tsras to /dev/null (ms) | ' +
      'tsras to a file (ms) | worker / tsras to /dev/null | worker / tsras to a file |',
    '|---|---:|---:|---:|---:|---:|---:|---:|---:|',
  ];
  for (const { what, bytes, worker, bands, whole, null: toNull, written } of rows)
    lines.push(`| ${what} | ${(bytes / 1048576).toFixed(1)} MiB | ${worker.toFixed(0)} | ${bands.toFixed(0)} | ` +
      `${whole.toFixed(0)} | ${toNull.toFixed(0)} | ${written.toFixed(0)} | ${(worker / toNull).toFixed(2)} | ` +
      `${(worker / written).toFixed(2)} |`);
  return `${lines.join('\n')}\n`;
}
