#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The python stage: the tsraster package (python/) built over the host
# library and installed offline into a fresh venv with Debian's Python, the
# tsras tool built in the same CMake tree, then pytest over python/tests.
# Every test's outcome is a line of build/logs/results/python.txt.
#
#   build/python/cmake   the C++ build the package links (setup.py makes it)
#   build/python/venv    the venv, made anew each run
#   build/python/wheels  the wheel, built offline; build/python/venv-wheel a
#                        second venv holding only it (the tests use both)
#   TS_JOBS              build jobs (default 2)
#
# Reads no input.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null
root=$(pwd)
py=/usr/bin/python3  # Debian's, with its numpy, Pillow and Dask (not a pyenv build)
build=$root/build/python
venv=$build/venv
results=${TS_RESULTS_DIR:-$root/build/logs/results}
export TS_JOBS=${TS_JOBS:-2}
started=$SECONDS
phase() { echo "== python: $1 ($((SECONDS - started)) s)"; }

ready() {
  command -v cmake >/dev/null && command -v ninja >/dev/null && command -v g++ >/dev/null &&
    [ -x "$py" ] && [ -f /usr/include/pybind11/pybind11.h ] && [ -f /usr/include/png.h ] &&
    "$py" -c 'import ensurepip, numpy, PIL, dask, distributed, pytest, setuptools, wheel' 2>/dev/null
}
if ! ready; then
  phase "installing packages"
  scripts/deps.sh native python
fi

phase "venv and package (offline)"
rm -rf "$venv"
"$py" -m venv --system-site-packages "$venv"
export TSRASTER_BUILD_DIR=$build/cmake
"$venv/bin/pip" install --no-build-isolation --no-index ./python

# The wheel, offline: --no-deps, since pip cannot build numpy's wheel without
# an index (numpy comes from Debian). Installed alone into a second fresh
# venv, where the tests import it from another directory.
phase "wheel (offline), installed alone into a second venv"
wheels=$build/wheels
wheel_venv=$build/venv-wheel
rm -rf "$wheels" "$wheel_venv"
"$venv/bin/pip" wheel --no-build-isolation --no-index --no-deps -w "$wheels" ./python
"$py" -m venv --system-site-packages "$wheel_venv"
"$wheel_venv/bin/pip" install --no-index --no-deps "$wheels"/tsraster-*.whl
TSRASTER_WHEEL=$(echo "$wheels"/tsraster-*.whl)
export TSRASTER_WHEEL TSRASTER_WHEEL_PYTHON=$wheel_venv/bin/python

phase "tsras, from the same tree"
cmake --build "$build/cmake" --target tsras -j "$TS_JOBS"
export TSRAS=$build/cmake/bin/tsras

phase "pytest"
mkdir -p "$results"
report=$results/python.xml
rm -f "$report" "$results/python.txt"
status=0
# From another directory, so that `import tsraster` is the installed package.
(cd "$build" && PYTHONDONTWRITEBYTECODE=1 "$venv/bin/python" -m pytest "$root/python/tests" \
  -p no:cacheprovider --junitxml="$report" -o junit_family=xunit1 -rs) || status=$?

# One line a test: pass NAME, fail NAME, skip NAME<TAB>REASON.
if [ -f "$report" ]; then
  "$py" - "$report" >"$results/python.txt" <<'PY'
import sys
import xml.etree.ElementTree as ET

def clean(text):
    return " ".join((text or "").split())

for case in ET.parse(sys.argv[1]).iter("testcase"):
    name = clean(f"{case.get('classname', '')}::{case.get('name', '')}")
    if case.find("failure") is not None or case.find("error") is not None:
        print(f"fail\t{name}")
    elif case.find("skipped") is not None:
        print(f"skip\t{name}\t{clean(case.find('skipped').get('message')) or 'no reason given'}")
    else:
        print(f"pass\t{name}")
PY
else
  echo "stage-python.sh: pytest wrote no report" >&2
  [ "$status" -ne 0 ] || status=1
fi
# pytest's 5 is "no tests collected": a stage that ran nothing has failed.
phase "done"
exit "$status"
