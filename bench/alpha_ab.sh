#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two builds of tsras on the same 32-bit inputs, paired: what choosing alpha
# from the pad bytes costs against a build that dropped the pad byte unread.
# Each round runs every command once, in an order that turns with the round;
# the table gives medians of whole-process wall time and their ratio to the
# first build's.
#
# Usage: bench/alpha_ab.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]
#   Each BUILD holds bin/tsras (and lib/ beside it); AFTER_BUILD also
#   bin/e2e_inputs, which makes the inputs (4096 x 4096, 64 MiB each) in a
#   temporary directory, removed at exit.
set -euo pipefail
exec </dev/null
before=${1:?usage: bench/alpha_ab.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]}
after=${2:?usage: bench/alpha_ab.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]}
rounds=${3:-15}
# Each tool loads the module and libraries of its own build.
old="env LD_LIBRARY_PATH=$before/lib TSRAS_MODULE=$before/lib/libtsraster.so $before/bin/tsras"
new="env LD_LIBRARY_PATH=$after/lib TSRAS_MODULE=$after/lib/libtsraster.so $after/bin/tsras"
work=$(mktemp -d "${TMPDIR:-/tmp}/tsraster-alpha-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# row NAME INPUT EXT: before, after, after with --no-alpha (PPM: no option,
# it holds no alpha).
row() {
  local name=$1 in=$2 ext=$3
  local -a cmds=("$old convert $in out.$ext" "$new convert $in out.$ext" "$new convert --no-alpha $in out.$ext")
  [ "$ext" = ppm ] && unset 'cmds[2]'
  local n=${#cmds[@]} r k i t0 t1
  local -a times=()
  cat "$in" >/dev/null
  for ((r = 0; r < rounds; ++r)); do
    for ((k = 0; k < n; ++k)); do
      i=$(((k + r) % n))
      rm -f "out.$ext"
      t0=$(now_us)
      $(echo "${cmds[$i]}") >/dev/null
      t1=$(now_us)
      times[$i]+="$((t1 - t0)) "
    done
  done
  local line="| $name |" base m
  base=$(tr ' ' '\n' <<<"${times[0]}" | grep . | median)
  for ((i = 0; i < n; ++i)); do
    m=$(tr ' ' '\n' <<<"${times[$i]}" | grep . | median)
    line+=$(awk -v m="$m" -v b="$base" 'BEGIN {printf " %.1f ms (%.2f) |", m / 1000, m / b}')
  done
  ((n == 2)) && line+=" - |"
  echo "$line"
}

"$after/bin/e2e_inputs" ras32 4096 4096 vary.ras
"$after/bin/e2e_inputs" ras32fill 4096 4096 fill.ras
$new convert --rle --depth 32 fill.ras fill-rle.ras  # pad byte 255, as written for RGB at 32 bits
$new convert --rle vary.ras vary-rle.ras
echo "| 4096 x 4096, 32 bits -> output | before | after | after, --no-alpha |"
echo "|---|---|---|---|"
row "plain, pad byte 0 everywhere -> PAM" fill.ras pam
row "plain, pad byte 0 everywhere -> PNG" fill.ras png
row "byte-run, pad byte 255 everywhere -> PAM" fill-rle.ras pam
row "plain, pad bytes that vary -> PAM (after: RGBA)" vary.ras pam
row "byte-run, pad bytes that vary -> PAM (after: RGBA)" vary-rle.ras pam
row "plain, pad bytes that vary -> PPM" vary.ras ppm
