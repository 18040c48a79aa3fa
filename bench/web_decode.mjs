// SPDX-License-Identifier: MIT
// Decode time of tsraster.mjs in Node: for each file, bytes to RGBA
// (decode(): the file copied into the module's memory, measured, decoded,
// the RGBA copied out), best of three after one warm-up.
//   node bench/web_decode.mjs SITE_DIR FILE...
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [site, ...files] = process.argv.slice(2);
const t = await import(pathToFileURL(resolve(site, 'tsraster.mjs')).href);
await t.load();
for (const file of files) {
  const bytes = readFileSync(file);
  t.decode(bytes);
  let best = Infinity;
  for (let i = 0; i < 3; ++i) {
    const start = performance.now();
    t.decode(bytes);
    best = Math.min(best, performance.now() - start);
  }
  console.log(`${file}: ${best.toFixed(0)} ms`);
}
