#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: builds the release preset, makes sample Sun Raster images from
# code, converts them to PNG with tsras, and describes them with tsras info.
# Usage: scripts/demo.sh [OUTPUT_DIR]   (default: build/release/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh native

echo "== building (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release --target tsras tsras_samples

bin=build/release/bin
out=${1:-build/release/demo}
mkdir -p "$out"

echo "== making sample images in $out"
"$bin/tsras_samples" demo "$out"

echo "== converting to PNG"
"$bin/tsras" convert --to png -o "$out" "$out"/*.ras
ls -l "$out"/*.png

echo "== tsras check"
"$bin/tsras" check "$out"/*.ras

echo "== tsras info"
"$bin/tsras" info "$out"/*.ras

echo "== and in a browser: scripts/web.sh serves a page that opens these files"
echo "   (the module as WebAssembly; nothing is uploaded) at http://127.0.0.1:8000/"
