#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: installs what is missing, then runs each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

echo "== native release build and tests"
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release
