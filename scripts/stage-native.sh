#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The native stage: the release preset (build/release) built, then its CTest
# suite but the tests labelled "interop", which the interop stage runs. A
# step that fails stops the stage. Reads no input.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null
source scripts/results.sh

cmake --preset release >/dev/null
cmake --build --preset release
ts_ctest native --preset release -LE interop --no-tests=error
