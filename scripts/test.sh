#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: installs what is missing, runs the native suite,
# then the other stages (Win32 under Wine, sanitizers, fuzzing, interop, the
# Python package, the WebAssembly build in Node, the README's commands on a
# fresh Debian system) side by
# side, each into its own log, and prints a summary.
#
#   scripts/test.sh            every stage
#   TS_STAGES="native win32" scripts/test.sh   only these
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
all_stages="native win32 sanitize fuzz interop python web fresh"
stages=${TS_STAGES:-$all_stages}
# The fresh stage runs this script again inside its new system, with every
# stage but itself.
export TS_STAGES_BUT_FRESH=${all_stages/ fresh/}

groups=(native)
for s in $stages; do
  case "$s" in
    win32) groups+=(win32) ;;
    fuzz|sanitize) groups+=(fuzz) ;;
    interop) groups+=(interop) ;;
    python) groups+=(python) ;;
    web) groups+=(web) ;;
    fresh) groups+=(fresh) ;;
  esac
done
scripts/deps.sh "${groups[@]}"

# The side-by-side stages share the cores: each builds with half of them.
cores=$(nproc)
export TS_JOBS=${TS_JOBS:-$((cores > 4 ? cores / 2 : 2))}

logs="$root/build/logs"
export TS_RESULTS_DIR="$logs/results"
mkdir -p "$logs"
rm -rf "$logs"/*.log "$TS_RESULTS_DIR"

start=$SECONDS
failed=()
if [[ " $stages " == *" native "* ]]; then
  echo "== native: release build and tests"
  if ! scripts/stage-native.sh 2>&1 | tee "$logs/native.log"; then failed+=(native); fi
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
  ( t0=$SECONDS rc=0; "$script" >"$logs/$s.log" 2>&1 || rc=$?
    echo "== $s: exit $rc after $((SECONDS - t0)) s" >>"$logs/$s.log"; exit $rc ) &
  pids+=($!)
  names+=("$s")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${names[$i]}"); fi
  echo
  echo "== ${names[$i]}: log"
  cat "$logs/${names[$i]}.log"
done

# The summary: every test once per build it ran in (a ctest test of the
# native, win32, asan, tsan or interop build; a fuzz target; a pytest test of
# the Python package), from the result lines the stages left
# (scripts/results.sh). A stage that failed outside any test (a build, a
# setup step) counts as one failure of its own.
echo
echo "== stages: $stages; $((SECONDS - start)) s"
passed=0 fails=0 skips=0 reruns=0
shopt -s nullglob
for f in "$TS_RESULTS_DIR"/*.txt; do
  label=$(basename "$f" .txt)
  read -r p x k r < <(awk -F'\t' '{ n[$1]++ } END { printf "%d %d %d %d\n", n["pass"], n["fail"], n["skip"], n["rerun"] }' "$f")
  line="   $label: $p passed, $x failed, $k skipped"
  [ "$r" -eq 0 ] || line+=", $r rerun"
  echo "$line"
  awk -F'\t' -v l="$label" '$1 == "fail" { print "   failed: " l ": " $2 }
                            $1 == "skip" { print "   skipped: " l ": " $2 " (" $3 ")" }
                            $1 == "rerun" { print "   rerun: " l ": " $2 " (" $3 ")" }' "$f"
  passed=$((passed + p)) fails=$((fails + x)) skips=$((skips + k)) reruns=$((reruns + r))
done
for s in "${failed[@]}"; do
  files=("$TS_RESULTS_DIR/$s.txt")
  [ "$s" = sanitize ] && files=("$TS_RESULTS_DIR/asan.txt" "$TS_RESULTS_DIR/tsan.txt")
  [ "$s" = fresh ] && files=("$TS_RESULTS_DIR"/fresh*.txt)
  # grep -q -s: a match counts even where one of the files is missing.
  if [ ${#files[@]} -eq 0 ] || ! grep -qs $'^fail\t' "${files[@]}"; then
    echo "   failed: $s: outside any test (see build/logs/$s.log)"
    fails=$((fails + 1))
  fi
done
[ ${#failed[@]} -eq 0 ] || echo "== failed stages: ${failed[*]}"
summary="total: $passed passed, $fails failed, $skips skipped"
[ "$reruns" -eq 0 ] || summary+="; $reruns rerun after a Wine crash at exit"
echo "$summary"
if [ ${#failed[@]} -ne 0 ] || [ "$fails" -ne 0 ]; then exit 1; fi
