#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (ASan and UBSan) in build/fuzz,
# replays the kept crashers, then runs every target for a bounded time from
# its seeds. Any crash, leak, timeout or broken invariant fails the stage and
# prints the input that caused it.
#
# The codec's targets (probe load save roundtrip) and the tool's (pnm png
# convert measure) each use fuzz/<target>.dict, or fuzz/sunras.dict when
# there is none. The tool's targets also run with a malloc limit: their
# inputs are at most 8 KiB, so a single allocation of 64 MiB is memory taken
# for a header's claim, and a failure.
#
#   FUZZ_SECONDS   seconds per target (default 40)
#   FUZZ_PARALLEL  targets run at once (default 2)
#   FUZZ_FORK      libFuzzer worker processes per target (default 0: in-process)
#   FUZZ_TARGETS   which targets (default "probe load save roundtrip pnm png convert measure")
#   TS_JOBS        build jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-40}
parallel=${FUZZ_PARALLEL:-2}
fork=${FUZZ_FORK:-0}
jobs=${TS_JOBS:-2}
read -r -a targets <<<"${FUZZ_TARGETS:-probe load save roundtrip pnm png convert measure}"
build=$root/build/fuzz

for tool in clang clang++ cmake ninja od; do
  command -v "$tool" >/dev/null || { echo "stage-fuzz: $tool is missing (scripts/deps.sh fuzz installs it)" >&2; exit 1; }
done

start=$SECONDS
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTS_FUZZ=ON -DTS_BUILD_TESTS=OFF >/dev/null
names=()
for t in "${targets[@]}"; do names+=("fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${names[@]}" fuzz_seeds
echo "stage-fuzz: built in $((SECONDS - start)) s"

# Fresh logs and artifacts each run; the corpus grows from run to run.
rm -rf "$build/artifacts" "$build/logs"
mkdir -p "$build/artifacts" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Prints what a failed target left behind: each reproducer's path and bytes.
report() {
  local t=$1 found=0
  for f in "$build/artifacts/$t"/*; do
    [ -f "$f" ] || continue
    found=1
    echo "stage-fuzz: $t reproducer: $f ($(stat -c %s "$f") bytes)"
    od -A x -t x1z -v "$f" | head -n 64
  done
  [ $found -eq 1 ] || echo "stage-fuzz: $t failed without a reproducer; see $build/logs/$t.log"
  tail -n 40 "$build/logs/$t.log"
}

run_target() {
  local t=$1
  local exe=$build/bin/fuzz_$t corpus=$build/corpus/$t art=$build/artifacts/$t log=$build/logs/$t.log
  mkdir -p "$corpus" "$art"
  local inputs=("$corpus" "$build/fuzz/seeds/$t")
  local kept=$root/fuzz/crashers/$t
  if [ -d "$kept" ] && [ -n "$(ls -A "$kept")" ]; then
    # Kept crashers first, each once: they must all pass now.
    "$exe" -artifact_prefix="$art/" "$kept"/* >"$log" 2>&1 || return 1
    inputs+=("$kept")
  fi
  local extra=() dict=$root/fuzz/$t.dict
  [ -f "$dict" ] || dict=$root/fuzz/sunras.dict
  [ "$fork" -gt 0 ] && extra+=(-fork="$fork")
  case "$t" in pnm|png|convert|measure) extra+=(-malloc_limit_mb=64) ;; esac
  "$exe" -max_total_time="$seconds" -max_len=8192 -timeout=30 -rss_limit_mb=2048 \
    -dict="$dict" -print_final_stats=1 -artifact_prefix="$art/" \
    "${extra[@]}" "${inputs[@]}" >>"$log" 2>&1
}

# Executions from the log: the final stats in-process, the last status line
# in fork mode.
executions() {
  local log=$build/logs/$1.log n
  n=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -n 1)
  [ -n "$n" ] || n=$(sed -n -E 's/^#([0-9]+):? .*/\1/p' "$log" | tail -n 1)
  echo "${n:-?}"
}

declare -A pid_of=()
failed=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$t" &
  pid_of[$t]=$!
  echo "stage-fuzz: fuzz_$t running for $seconds s"
done
for t in "${targets[@]}"; do
  if ! wait "${pid_of[$t]}"; then failed+=("$t"); fi
done

# Each target counts as one test in the summary of scripts/test.sh.
results_dir=${TS_RESULTS_DIR:-$root/build/logs/results}
mkdir -p "$results_dir"
: >"$results_dir/fuzz.txt"
for t in "${targets[@]}"; do
  echo "stage-fuzz: fuzz_$t: $(executions "$t") executions, corpus $(ls "$build/corpus/$t" | wc -l) inputs"
  outcome=pass
  [[ " ${failed[*]} " == *" $t "* ]] && outcome=fail
  printf '%s\tfuzz_%s\n' "$outcome" "$t" >>"$results_dir/fuzz.txt"
done
if [ ${#failed[@]} -ne 0 ]; then
  for t in "${failed[@]}"; do report "$t"; done
  echo "stage-fuzz: FAILED: ${failed[*]} ($((SECONDS - start)) s)"
  exit 1
fi
echo "stage-fuzz: passed ($((SECONDS - start)) s)"
