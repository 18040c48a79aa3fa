#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the build and the tests need, where it is missing.
# Usage: scripts/deps.sh [native] [win32] [interop] [fuzz] [bench] [python] [fresh] [web]
#        (default: all but web)
set -euo pipefail
groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(native win32 interop fuzz bench python fresh)

want=()
for g in "${groups[@]}"; do
  case "$g" in
    # man-db and zsh: the install test renders tsras(1) and runs the zsh completion.
    native) want+=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev libpng-dev zlib1g-dev
                   man-db zsh) ;;
    win32) want+=(cmake ninja-build g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 googletest) ;;
    interop) want+=(netpbm) ;;
    fuzz) want+=(clang libclang-rt-14-dev) ;;
    bench) want+=(cmake ninja-build g++ libbenchmark-dev libpng-dev zlib1g-dev libgtest-dev libgmock-dev googletest
                  netpbm ffmpeg time) ;;
    # The Python package and its tests, with Debian's Python (/usr/bin/python3).
    python) want+=(cmake ninja-build g++ pkg-config binutils libpng-dev python3 python3-dev python3-venv
                   python3-setuptools python3-wheel pybind11-dev python3-numpy python3-pil python3-pytest python3-dask
                   python3-distributed) ;;
    # The WebAssembly build and its tests in Node and in headless chromium
    # (scripts/stage-web.sh); emscripten's optimizer needs acorn from
    # node-acorn; npm installs the tests' puppeteer-core (Debian's npm only
    # where none is on PATH: a node from elsewhere brings its own).
    web) want+=(cmake ninja-build emscripten node-acorn nodejs chromium)
         command -v npm >/dev/null || want+=(npm) ;;
    # A new Debian system to run the README's commands in (scripts/stage-fresh.sh).
    fresh) want+=(debootstrap git) ;;
    *) echo "deps.sh: unknown group '$g'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
fi
echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
