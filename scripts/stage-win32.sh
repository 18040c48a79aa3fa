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
source scripts/results.sh
results=$ts_results_dir/win32.txt
status=0
ts_ctest win32 --preset win32 --no-tests=error || status=$?

# Under parallel ctest, Wine now and then crashes as a test process exits,
# after the test has printed its PASSED verdict (about one run in 200 here):
# the Wine process dies of SIGSEGV, exit status 139. Such a test, and only
# such a test, is run once more, when nothing else failed; the rerun is
# reported and counted. Any other failure, a crash of the program itself
# (a Windows exception ends it with another status) included, fails at once.
if [ "$status" -ne 0 ] && [ -f "$results" ]; then
  crashed=$(awk -F'\t' '$1 == "fail" && $3 == "exit-crash 139"' "$results")
  others=$(awk -F'\t' '$1 == "fail" && $3 != "exit-crash 139"' "$results")
  if [ -n "$crashed" ] && [ -z "$others" ]; then
    status=0
    while IFS=$'\t' read -r _ name _; do
      echo "== win32: rerun of $name: Wine died of SIGSEGV (exit status 139) after its PASSED verdict"
      pattern=$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|\/]/\\&/g')
      if ts_ctest win32-rerun --preset win32 -R "^$pattern\$" --no-tests=error; then
        awk -F'\t' -v OFS='\t' -v n="$name" '$1 == "fail" && $2 == n { print "pass", n; next } { print }' \
          "$results" >"$results.new" && mv "$results.new" "$results"
        printf 'rerun\t%s\tWine died of SIGSEGV after the first run printed PASSED\n' "$name" >>"$results"
      else
        echo "== win32: $name failed again"
        status=1
      fi
    done <<<"$crashed"
    rm -f "$ts_results_dir/win32-rerun.txt" "$ts_results_dir/win32-rerun.xml"
  fi
fi
[ "$status" -eq 0 ] || exit "$status"

phase "done"
