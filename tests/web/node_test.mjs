// SPDX-License-Identifier: MIT
// tsraster.mjs in Node against the tool: every Sun Raster file of the given
// directories, whole and cut short, is decoded by both, and the RGBA must be
// the tool's PAM (`tsras convert --to pam`) byte for byte, a failure of one
// a failure of the other, in the same words; and check() must find the
// problems `tsras check --json` finds; and each decoded image, encoded again
// by encode(), must read back through the tool to the same RGBA.
//   node tests/web/node_test.mjs SITE_DIR TSRAS DIR...
// With TSRASTER_WEB_RESULTS set, each case's outcome is also a line of that
// file ("pass NAME" or "fail NAME", tab-separated), as the stages keep them.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { header, pixelDifference, results, sameAdvice, sunRasterFiles, tool } from './corpus.mjs';

const [site, tsras, ...dirs] = process.argv.slice(2);
if (!site || !tsras || dirs.length === 0) {
  console.error('usage: node_test.mjs SITE_DIR TSRAS DIR...');
  process.exit(2);
}
const t = await import(pathToFileURL(resolve(site, 'tsraster.mjs')).href);
await t.load();
const scratch = mkdtempSync(join(tmpdir(), 'tsraster-web-'));
const tsrasTool = tool(tsras);
const outcome = results('web.node.');

// `sameWords` false: both must refuse, in their own figures (the tool
// counts the rows it would fill in its output format, the page in RGBA).
function compare(label, file, bytes, options, extra, sameWords = true) {
  const want = tsrasTool.convert(file, extra);
  let got;
  try {
    got = { image: t.decode(bytes, { ...options, name: file }) };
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

function compareEncode(label, image, options) {
  let problem = null;
  try {
    const file = join(scratch, 'encoded.ras');
    writeFileSync(file, t.encode(image, options));
    const back = tsrasTool.convert(file);
    if (back.error !== undefined) problem = `the tool refuses it: ${back.error}`;
    else if (Buffer.compare(Buffer.from(back.image.data), Buffer.from(image.data)) !== 0) problem = 'other pixels';
  } catch (e) {
    problem = e.message;
  }
  outcome.record(label, problem);
}

for (const { name, file } of sunRasterFiles(dirs)) {
  const bytes = readFileSync(file);
  compare(name, file, bytes, {}, []);
  compareCheck(`${name} check`, file, bytes);
  const image = t.decode(bytes);
  for (const options of [{}, { rle: true }, { depth: 32 }, { depth: 32, rle: true }])
    compareEncode(`${name} encode ${JSON.stringify(options)}`, image, options);
  compare(`${name} --alpha`, file, bytes, { alpha: true }, ['--alpha']);
  compare(`${name} --no-alpha`, file, bytes, { alpha: false }, ['--no-alpha']);
  // Cut in its pixel data: refused by both, and with --allow-truncated
  // the same rows and zeros from both.
  const cut = join(scratch, `cut-${name}`);
  writeFileSync(cut, bytes.subarray(0, 32 + Math.floor((bytes.length - 32) / 2)));
  const cutBytes = readFileSync(cut);
  compare(`${name} cut`, cut, cutBytes, {}, []);
  compareCheck(`${name} cut check`, cut, cutBytes);
  compare(`${name} cut --allow-truncated`, cut, cutBytes, { allowTruncated: true }, ['--allow-truncated']);
}

// A 32-byte header that claims 65535 x 65535: a message, no hang, no
// allocation of the pixels it claims.
const huge = header([0x59a66a95, 65535, 65535, 8, 0, 1, 0, 0]);
const hugeFile = join(scratch, 'huge.ras');
writeFileSync(hugeFile, huge);
compare('32-byte file claiming 65535 x 65535', hugeFile, huge, {}, []);
compareCheck('32-byte file claiming 65535 x 65535, check', hugeFile, huge);
const notRas = join(scratch, 'not-ras.ras');
writeFileSync(notRas, 'P6\n1 1\n255\n\0\0\0');
compareCheck('a file that is not Sun Raster, check', notRas, readFileSync(notRas));
compare('32-byte file claiming 65535 x 65535, --allow-truncated', hugeFile, huge, { allowTruncated: true },
  ['--allow-truncated'], false);

rmSync(scratch, { recursive: true, force: true });
console.log(`${outcome.checked - outcome.failures} of ${outcome.checked} cases match the tool`);
process.exit(outcome.failures === 0 ? 0 : 1);
