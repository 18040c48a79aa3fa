// SPDX-License-Identifier: MIT
// Decode time of tsraster.mjs in Node: for each file, bytes to RGBA, best of
// five after one warm-up, two ways: decode() (the file copied into the
// module's memory, measured, decoded, the RGBA copied out whole) and decode()
// with onRows in bands of 256 KiB of RGBA, as the page's view decodes (each
// band copied out, the image never held whole); and check(), whose pass of
// the module over every row decodes no pixels.
//   node bench/web_decode.mjs SITE_DIR FILE...
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [site, ...files] = process.argv.slice(2);
const t = await import(pathToFileURL(resolve(site, 'tsraster.mjs')).href);
await t.load();

function best(run) {
  run();
  let fastest = Infinity;
  for (let i = 0; i < 5; ++i) {
    const start = performance.now();
    run();
    fastest = Math.min(fastest, performance.now() - start);
  }
  return fastest;
}

for (const file of files) {
  const bytes = readFileSync(file);
  const bandRows = Math.max(1, Math.floor((256 << 10) / (t.info(bytes).width * 4)));
  const whole = best(() => t.decode(bytes));
  const bands = best(() => t.decode(bytes, { onRows() {}, bandRows }));
  const check = best(() => t.check(bytes));
  console.log(`${file}: decode() ${whole.toFixed(0)} ms, in bands ${bands.toFixed(0)} ms, check() ${check.toFixed(0)} ms`);
}
