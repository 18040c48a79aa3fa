#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The interop stage: a release build in build/interop of what the netpbm
# interop tests need (the tsras tool, the module and interop_pnm), then the
# tests labelled "interop" (tests/interop/). Needs netpbm besides the native
# build's packages, and installs them through scripts/deps.sh when missing.
#
#   TS_JOBS   build and test jobs (default: every core)
#
# Reads no input.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

build=build/interop
jobs=${TS_JOBS:-$(nproc 2>/dev/null || echo 2)}  # scripts/test.sh sets TS_JOBS for side-by-side stages
started=$SECONDS
phase() { echo "== interop: $1 ($((SECONDS - started)) s)"; }

for tool in cmake ninja pnmtorast rasttopnm pnmtopng; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    phase "installing packages ($tool missing)"
    scripts/deps.sh native interop
    break
  fi
done
# Without netpbm every test would be skipped, which must not pass for a run.
for tool in pnmtorast rasttopnm pnmtopng; do
  command -v "$tool" >/dev/null 2>&1 || { echo "stage-interop.sh: $tool not found (package netpbm)" >&2; exit 1; }
done

phase "configure"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

phase "build"
cmake --build "$build" --target tsras interop_pnm -j "$jobs"

phase "test"
source scripts/results.sh
ts_ctest interop --test-dir "$build" -L interop --no-tests=error --output-on-failure -j "$jobs"

phase "done"
