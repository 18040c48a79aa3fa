#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test suite under sanitizers:
#   build/asan  every test with AddressSanitizer and UBSan, no recovery;
#   build/tsan  the eight-thread test through the real shared objects, PNG
#               compressed in bands on several threads, and byte-run rows
#               encoded in bands on worker threads, with ThreadSanitizer.
# Any report fails the stage.
#
#   SAN_CC      gcc (default) or clang
#   SANITIZERS  which builds (default "asan tsan")
#   TS_JOBS     build and test jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${TS_JOBS:-2}
compiler=${SAN_CC:-gcc}
parts=" ${SANITIZERS:-asan tsan} "
case "$compiler" in
  gcc) cc=gcc cxx=g++ runtime_flags="" ;;
  # clang links its sanitizer runtimes into executables only; shared objects
  # built with --no-undefined need the shared runtime, found by rpath.
  clang) cc=clang cxx=clang++
         runtime_flags="-shared-libsan -Wl,-rpath,$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.so)")" ;;
  *) echo "stage-sanitize: SAN_CC must be gcc or clang" >&2; exit 2 ;;
esac
for tool in "$cc" "$cxx" cmake ninja ctest; do
  command -v "$tool" >/dev/null || { echo "stage-sanitize: $tool is missing" >&2; exit 1; }
done

# configure DIR SANITIZERS: a build of the whole tree with those sanitizers.
configure() {
  local dir=$1 flags="-fsanitize=$2 -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags $runtime_flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags $runtime_flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags $runtime_flags" >/dev/null
}

start=$SECONDS
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

source scripts/results.sh

# Each part runs whatever the other did; either failing fails the stage.
# Steps are chained with || return, since a function called as a condition
# runs with set -e off.
asan_part() {
  echo "== sanitize: ASan + UBSan ($compiler) in build/asan"
  configure "$root/build/asan" address,undefined || return 1
  cmake --build "$root/build/asan" -j "$jobs" || return 1
  echo "== sanitize: asan built after $((SECONDS - start)) s"
  # module_exports compares the module's undefined symbols with the nine
  # services; instrumentation adds references to the sanitizer runtime, so that
  # check runs in the other stages only. The interop tests are the interop
  # stage's.
  ts_ctest asan --test-dir "$root/build/asan" -j "$jobs" --output-on-failure --no-tests=error \
    -E '^module_exports$' -LE interop || return 1
  echo "== sanitize: asan tests done after $((SECONDS - start)) s"
}

tsan_part() {
  echo "== sanitize: ThreadSanitizer ($compiler) in build/tsan"
  configure "$root/build/tsan" thread || return 1
  cmake --build "$root/build/tsan" -j "$jobs" --target concurrency_tests png_bands_tests host_byte_run_file_tests || return 1
  ts_ctest tsan --test-dir "$root/build/tsan" --output-on-failure --no-tests=error -R '^(Concurrency|PngBands|ByteRunFile)\.' || return 1
}

failed=()
for part in asan tsan; do
  [[ "$parts" == *" $part "* ]] || continue
  "${part}_part" || failed+=("$part")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "== sanitize: FAILED: ${failed[*]} after $((SECONDS - start)) s"
  exit 1
fi
echo "== sanitize: passed after $((SECONDS - start)) s"
