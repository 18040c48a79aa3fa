#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release build in its own directory, makes the byte-run files of
# other programs (pnmtorast, ffmpeg; bench/e2e.sh --peer-files), runs the
# module benchmarks on them and on its own files (each case beside its
# limit) and, when tsras is built, bench/e2e.sh, and writes bench/RESULTS.md
# with the figures, the machine and the commands.
#
# Usage: bench/run.sh [--quick] [--no-e2e] [module_bench flags...]
#   --quick   one repetition, short runs, e2e with one round and no 4x images:
#             a smoke test, not figures to keep
#   --no-e2e  the module benchmarks only (no e2e.sh, no Python)
# Environment: TS_BENCH_BUILD (default build/bench), TS_BENCH_REPS (5),
# TS_E2E_RUNS (5), TMPDIR (where the temporary files go), TS_BENCH_PYTHON
# (default build/python/venv/bin/python: the interpreter with the tsraster
# package that scripts/stage-python.sh builds and installs there; the Python
# cases are skipped, with a line saying so, without it), TS_BENCH_WEB (1:
# the page's decode in headless chromium against tsras, through
# `TS_WEB_SPEED=1 scripts/stage-web.sh`, which builds the web preset and
# installs what it needs; 0 skips it; --quick skips it unless it is 1).
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null
scripts/deps.sh bench  # ffmpeg among them: it writes half of the byte-run files benchmarked

build=${TS_BENCH_BUILD:-build/bench}
reps=${TS_BENCH_REPS:-5}
e2e=1
quick=0
extra=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --no-e2e) e2e=0 ;;
    *) extra+=("$arg") ;;
  esac
done
bench_flags=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true)
if [ "$quick" = 1 ]; then
  bench_flags=(--benchmark_repetitions=1 --benchmark_min_time=0.1)
  export TS_E2E_RUNS=1 TS_E2E_BIG=0
fi

# The benchmarks build on the tests' raster builder (tests/support), so the
# tests are configured; only the targets below are built.
configure=(cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTS_BUILD_TESTS=ON)
"${configure[@]}" >/dev/null
targets=(module_bench e2e_inputs)
have_tsras=0
if grep -q 'add_executable(tsras' tools/CMakeLists.txt 2>/dev/null; then
  targets+=(tsras)
  have_tsras=1
fi
cmake --build "$build" --target "${targets[@]}"
[ -x "$build/bin/module_bench" ] || { echo "run.sh: module_bench not built (libbenchmark-dev missing?)" >&2; exit 1; }

peer=$(mktemp -d "${TMPDIR:-/tmp}/tsraster-peer-XXXXXX")
trap 'rm -rf "$peer"' EXIT
echo "== bench/e2e.sh --peer-files $build $peer" >&2
bench/e2e.sh --peer-files "$build" "$peer"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
table=$build/module_table.md
run_module=("$build/bin/module_bench" "${bench_flags[@]}" --benchmark_out="$build/module_bench.json"
  --benchmark_out_format=json --ts_markdown="$table" --ts_peer_dir="$peer" "${extra[@]}")
echo "== ${run_module[*]}" >&2
"${run_module[@]}"

e2e_md=$build/e2e.md
rm -f "$e2e_md"
if [ "$e2e" = 1 ] && [ "$have_tsras" = 1 ] && [ -x "$build/bin/tsras" ]; then
  echo "== bench/e2e.sh $build $e2e_md" >&2
  TS_E2E_PEER_DIR=$peer bench/e2e.sh "$build" "$e2e_md"
fi

# Python: tsraster.read against np.fromfile, the Pillow plug-in against
# Pillow's own reader and against tsraster.write (bench/python_bench.py).
py=${TS_BENCH_PYTHON:-build/python/venv/bin/python}
py_md=$build/python.md
py_rounds=15
[ "$quick" = 1 ] && py_rounds=2
rm -f "$py_md"
py_note=""
run_py=()
if [ "$e2e" = 0 ]; then
  py_note="Not run: --no-e2e."
elif [ ! -x "$py" ]; then
  py_note="Not run: $py not found (TS_JOBS=4 scripts/stage-python.sh builds the package into build/python/venv; or set TS_BENCH_PYTHON)."
elif ! "$py" -c 'import numpy, PIL, tsraster' 2>/dev/null; then
  py_note="Not run: $py cannot import numpy, PIL and tsraster."
elif [ ! -f "$peer/pnmtorast-grey8.ras" ]; then
  py_note="Not run: no byte-run grey file (pnmtorast -rle) was made."
else
  mkdir "$peer/python"
  "$build/bin/e2e_inputs" ras24 4096 4096 "$peer/python/ras24.ras"
  ln -s ../pnmtorast-grey8.ras "$peer/python/rle8.ras"
  py_package=$("$py" -c 'import os, tsraster; print(os.path.dirname(tsraster.__file__))')
  run_py=("$py" bench/python_bench.py "$peer/python" --rounds "$py_rounds" --markdown "$py_md")
  echo "== ${run_py[*]}" >&2
  "${run_py[@]}" >&2
fi

# The browser: the page's worker decoding two large files against tsras
# (tests/web/speed.mjs through the web stage's browser test).
web_md=build/logs/web/speed.md
web_note=""
run_web=(env TS_WEB_SPEED=1 scripts/stage-web.sh)
rm -f "$web_md"
if [ "$e2e" = 0 ]; then
  web_note="Not run: --no-e2e."
elif [ "${TS_BENCH_WEB:-$((1 - quick))}" != 1 ]; then
  web_note="Not run: TS_BENCH_WEB=${TS_BENCH_WEB:-0} (--quick leaves it out unless TS_BENCH_WEB=1)."
else
  echo "== ${run_web[*]}" >&2
  "${run_web[@]}" >&2 || web_note="Not run: the web stage failed (build/logs/results/web.txt says which case)."
  [ -f "$web_md" ] || web_note=${web_note:-"Not run: the web stage wrote no $web_md."}
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
family=$(grep -m1 'cpu family' /proc/cpuinfo | cut -d: -f2 | tr -d ' ')
model=$(grep -m1 '^model[[:space:]]*:' /proc/cpuinfo | cut -d: -f2 | tr -d ' ')
tmp=${TMPDIR:-/tmp}
{
  echo "<!-- SPDX-License-Identifier: MIT -->"
  echo "# Benchmark results"
  echo
  echo "Written by \`bench/run.sh\`; do not edit by hand. What the figures mean, the"
  echo "profiles of the misses and the proposed changes: [NOTES.md](NOTES.md)."
  [ "$quick" = 1 ] && { echo; echo "**Quick run (--quick): one short repetition, not figures to keep.**"; }
  echo
  echo "- Date: $started"
  echo "- Machine: $(nproc) cores, $cpu (family $family, model $model), Linux $(uname -r), $(ldd --version | head -n 1 | sed 's/^ldd //'), $(c++ --version | head -n 1)"
  echo "- Load average (1, 5, 15 min) before: $load_before; after: $load_after"
  echo "- Temporary files in $tmp ($(df -T "$tmp" | awk 'NR == 2 {print $2}'))"
  echo "- Build: \`${configure[*]}\`, then \`cmake --build $build --target ${targets[*]}\`"
  echo
  echo "## Module: each case against its limit"
  echo
  echo "\`${run_module[*]}\`"
  echo
  echo "The --ts_peer_dir files are those of \`bench/e2e.sh --peer-files $build DIR\`, made for the run"
  echo "and removed after it; their packet statistics follow the table."
  echo
  echo "Rates are medians over the repetitions (GB/s = 10^9 bytes per second of pixel"
  echo "data delivered or file written); ratio = case / limit from the same run;"
  echo "spread = (max - min) / median over the repetitions."
  echo
  cat "$table"
  echo
  echo "## End to end: tsras convert"
  echo
  if [ -f "$e2e_md" ]; then
    echo "\`TS_E2E_PEER_DIR=$peer bench/e2e.sh $build $e2e_md\`"
    echo
    cat "$e2e_md"
  else
    echo "Not run (tsras not built, or --no-e2e)."
  fi
  echo
  echo "## Python: tsraster and its Pillow plug-in"
  echo
  if [ -f "$py_md" ]; then
    echo "\`${run_py[*]}\`, tsraster from $py_package"
    echo
    echo "DIR/ras24.ras: \`e2e_inputs ras24 4096 4096\` (plain 24-bit, 48 MiB of pixels); DIR/rle8.ras: the"
    echo "8192x8192 grey byte-run file of pnmtorast -rle above (pnmtorast-grey8)."
    echo
    cat "$py_md"
  else
    echo "$py_note"
  fi
  echo
  echo "## In a browser: the page's decode against tsras"
  echo
  if [ -z "$web_note" ]; then
    echo "\`${run_web[*]}\` (headless chromium; the files are made by tests/web/speed.mjs)"
    echo
    cat "$web_md"
  else
    echo "$web_note"
  fi
} >bench/RESULTS.md
echo "run.sh: wrote bench/RESULTS.md" >&2
