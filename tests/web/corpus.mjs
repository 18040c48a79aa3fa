// SPDX-License-Identifier: MIT
// What the web tests share: the tool's answers for a file (RGBA from
// `tsras convert --to pam`, problems from `tsras check`), the damaged and
// hostile files both suites open, and the result lines the stages keep.
import { execFileSync } from 'node:child_process';
import { appendFileSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

// A PAM file's pixels as RGBA: grey repeated, alpha 255 where there is none,
// samples scaled from MAXVAL to 255 (1-bit BLACKANDWHITE: 0 black, 1 white).
export function pamToRgba(bytes) {
  const text = bytes.subarray(0, Math.min(bytes.length, 256)).toString('latin1');
  const end = text.indexOf('ENDHDR\n');
  const field = (name) => Number(new RegExp(`^${name} (\\d+)$`, 'm').exec(text)[1]);
  const [width, height, depth, maxval] = ['WIDTH', 'HEIGHT', 'DEPTH', 'MAXVAL'].map(field);
  const samples = bytes.subarray(end + 7);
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
