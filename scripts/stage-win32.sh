#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The 32-bit Windows stage: cross-builds TSRASTER.DLL, TSKERNEL.DLL and the
# tests with MinGW-w64 (preset win32, build/win32) and runs the tests under
# Wine. Needs what `scripts/deps.sh win32` installs; reads no input.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

build=build/win32
started=$SECONDS
phase() { echo "== win32: $1 ($((SECONDS - started)) s)"; }

phase "configure"
cmake --preset win32 >/dev/null

# The Wine prefix lives in the build tree and is made once: no display, no
# messages, no Mono or Gecko installers. The test commands CMake writes set
# the same variables themselves (cmake/toolchain-mingw-i686.cmake).
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  phase "wineboot"
  if ! wineboot -i >"$build/wineboot.log" 2>&1 || ! wineserver -w; then
    cat "$build/wineboot.log" >&2
    exit 1
  fi
fi
# One Wine server for the whole stage rather than one per test process;
# -k stops the server of this prefix only. The first program started under
# it also starts Wine's background services, which keep its stdout and
# stderr open as long as the server runs: started here with neither going to
# a pipe, they cannot hold up the test runs, whose output CMake reads.
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd.exe /c exit >/dev/null 2>&1

phase "build"  # test discovery runs each test program under Wine
cmake --build --preset win32

phase "test"
# Under parallel ctest, Wine now and then crashes a test process as it exits,
# after the test has printed its verdict (about one run in 200 here). A test
# that crashes is run once more; one that fails twice fails the stage.
ctest --preset win32 --no-tests=error --repeat until-pass:2

phase "done"
