#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The web stage: the module built as WebAssembly (the `web` preset:
# build/web/site/tsraster.mjs + tsraster.wasm), then tests/web/node_test.mjs
# in Node, which decodes the sample files, whole and cut short, with it and
# with the tsras tool and compares the RGBA byte for byte, then
# tests/web/browser_test.mjs, the page in headless chromium against the
# tool. Installs what is missing (scripts/deps.sh web; the browser test's
# puppeteer-core with `npm ci` from tests/web/package-lock.json). Every
# case's outcome is a line of build/logs/results/web.txt.
#
#   build/web        the emscripten build (its site/ is what a page serves)
#   build/web-tool   tsras and tsras_samples, built natively
#   build/logs/web   the browser test's screenshots (and speed.md)
#   TS_JOBS          build jobs (default 2)
#   TS_CHROMIUM      the browser (default /usr/bin/chromium)
#   TS_WEB_SPEED=1   also time the page's decode of two large files against
#                    tsras (build/logs/web/speed.md)
#
# Reads no input.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null
root=$(pwd)
results=${TS_RESULTS_DIR:-$root/build/logs/results}
jobs=${TS_JOBS:-2}
started=$SECONDS
phase() { echo "== web: $1 ($((SECONDS - started)) s)"; }

ready() {
  command -v cmake >/dev/null && command -v ninja >/dev/null && command -v g++ >/dev/null &&
    command -v emcc >/dev/null && command -v node >/dev/null && [ -d /usr/share/nodejs/acorn ] &&
    [ -f /usr/include/png.h ] && command -v npm >/dev/null &&
    { [ -n "${TS_CHROMIUM:-}" ] || [ -x /usr/bin/chromium ] || command -v chromium >/dev/null; }
}
if ! ready; then
  phase "installing packages"
  scripts/deps.sh native web
fi
# emscripten finds acorn through NODE_PATH when the node on PATH is not
# Debian's (the preset sets it too).
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

phase "WebAssembly build (preset web)"
cmake --preset web >/dev/null
cmake --build --preset web -j "$jobs"
ls -l build/web/site

phase "tsras and the samples, native"
cmake -S . -B build/web-tool -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/web-tool -j "$jobs" --target tsras tsras_samples
samples=build/web-tool/samples
rm -rf "$samples"
mkdir -p "$samples"
build/web-tool/bin/tsras_samples demo "$samples" >/dev/null

# puppeteer-core as the lock file pins it, installed again when the lock
# has changed since (its copy in node_modules says which it was).
if ! cmp -s tests/web/package-lock.json tests/web/node_modules/.tsraster-lock; then
  phase "npm ci (tests/web)"
  (cd tests/web && npm ci --no-audit --no-fund)
  cp tests/web/package-lock.json tests/web/node_modules/.tsraster-lock
fi

mkdir -p "$results"
rm -f "$results/web.txt"
export TSRASTER_WEB_RESULTS=$results/web.txt
failed=0
phase "Node tests"
node tests/web/node_test.mjs build/web/site build/web-tool/bin/tsras "$samples" || failed=1
phase "browser tests (headless chromium)"
node tests/web/browser_test.mjs build/web/site build/web-tool/bin/tsras "$samples" build/logs/web || failed=1
phase "done"
exit $failed
