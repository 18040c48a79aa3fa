#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: installs what is missing, runs the native suite,
# then the other stages (Win32 under Wine, sanitizers, fuzzing, interop) side
# by side, each into its own log, and prints a summary.
#
#   scripts/test.sh            every stage
#   TS_STAGES="native win32" scripts/test.sh   only these
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
all_stages="native win32 sanitize fuzz interop"
stages=${TS_STAGES:-$all_stages}

groups=(native)
for s in $stages; do
  case "$s" in
    win32) groups+=(win32) ;;
    fuzz|sanitize) groups+=(fuzz) ;;
    interop) groups+=(interop) ;;
  esac
done
scripts/deps.sh "${groups[@]}"

# The side-by-side stages share the cores: each builds with half of them.
cores=$(nproc)
export TS_JOBS=${TS_JOBS:-$((cores > 4 ? cores / 2 : 2))}

logs="$root/build/logs"
mkdir -p "$logs"
rm -f "$logs"/*.log

run_native() {
  cmake --preset release >/dev/null
  cmake --build --preset release
  ctest --preset release
}

start=$SECONDS
failed=()
if [[ " $stages " == *" native "* ]]; then
  echo "== native: release build and tests"
  if ! run_native 2>&1 | tee "$logs/native.log"; then failed+=(native); fi
  echo "== native: $((SECONDS - start)) s"
fi

# The other stages share the cores; each writes its own log.
pids=()
names=()
for s in $stages; do
  [ "$s" = native ] && continue
  script="scripts/stage-$s.sh"
  if [ ! -x "$script" ]; then
    echo "test.sh: no stage script $script" >&2
    failed+=("$s")
    continue
  fi
  echo "== $s: started (log: build/logs/$s.log)"
  ( t0=$SECONDS; "$script" >"$logs/$s.log" 2>&1; rc=$?; echo "== $s: exit $rc after $((SECONDS - t0)) s" >>"$logs/$s.log"; exit $rc ) &
  pids+=($!)
  names+=("$s")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${names[$i]}"); fi
  echo
  echo "== ${names[$i]}: log"
  cat "$logs/${names[$i]}.log"
done

# One summary over every ctest run of every stage.
passed=0
fails=0
while read -r p f t; do
  passed=$((passed + t - f))
  fails=$((fails + f))
done < <(sed -n -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/x \1 \2/p' "$logs"/*.log)
echo
echo "== stages: $stages; $((SECONDS - start)) s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "== failed stages: ${failed[*]}"
  echo "total: $passed passed, $((fails > 0 ? fails : ${#failed[@]})) failed"
  exit 1
fi
echo "total: $passed passed, $fails failed"
