#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end figures of `tsras convert`: Sun Raster to PPM/PGM/PBM and back,
# against netpbm (rasttopnm, pnmtorast -standard) making the same bytes, and
# against the dd limit (a file of the output's size copied from the page
# cache with dd bs=64k). Whole-process wall times, repeated and interleaved;
# ratios are medians of the per-round ratios. Also byte-run files written by
# other programs (pnmtorast -rle, ffmpeg) converted to PGM/PPM, with their
# packet statistics; --rle output from PGM, PPM, PAM and PBM on one thread and
# on the writer's threads; peak memory (GNU time) at the given size and at 4x
# the pixels; a batch of 64 files at -j 1 to 8 and under taskset -c 0-5 at
# -j 1 to 6, beside N threads copying the same files (bench/copy_limit.py);
# PNG against its peers, and its size at --threads 1 and 8 on every image.
#
# Usage: bench/e2e.sh BUILD_DIR [OUT.md]
#        bench/e2e.sh --peer-files BUILD_DIR DIR
#   BUILD_DIR holds bin/tsras and bin/e2e_inputs (a release build).
#   TS_E2E_RUNS rounds per case (default 5); TS_E2E_BIG=0 skips the 4x
#   images (about 2 GB of temporary files; the batch needs 1.5 GB more).
#   TS_E2E_PEER_DIR: the byte-run files of other programs, made before with
#   --peer-files (bench/run.sh does); without it they are made here.
#   --peer-files only makes those files in DIR (about 230 MB) and exits.
# Inputs are made in a temporary directory, removed at exit.
set -euo pipefail
exec </dev/null

peer_only=0
if [ "${1:-}" = --peer-files ]; then
  peer_only=1
  shift
fi
build=${1:?usage: bench/e2e.sh BUILD_DIR [OUT.md] | --peer-files BUILD_DIR DIR}
out=${2:-/dev/stdout}
runs=${TS_E2E_RUNS:-5}
big=${TS_E2E_BIG:-1}
tsras=$build/bin/tsras
gen=$build/bin/e2e_inputs
needs=("$gen")
[ "$peer_only" = 1 ] || needs+=("$tsras")
for need in "${needs[@]}"; do
  [ -x "$need" ] || { echo "e2e.sh: $need is not built" >&2; exit 2; }
done
for need in rasttopnm pnmtorast dd cmp; do
  command -v "$need" >/dev/null || { echo "e2e.sh: $need not found (netpbm, coreutils)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "e2e.sh: /usr/bin/time not found (package time)" >&2; exit 2; }

# The byte-run files of other programs, from photograph-like images
# (e2e_inputs photo8, photo24: gradients, edges, noise), named by writer and
# kind: 8-bit grey from the PGM; 8-bit with 256 colours from the PPM cut to
# the 256 colours of ffmpeg's palettegen, without dithering; 24 bits from the
# PPM. ffmpeg's sunrast encoder writes all three (run-length coding is its
# default; -rle 1 says so). pnmtorast -rle writes the 8-bit ones; netpbm 11
# writes 24-bit rasters without runs even when asked for them.
make_peer_files() {
  local dir=$1
  mkdir -p "$dir"
  "$gen" photo8 8192 8192 "$dir/photo8.pgm"
  pnmtorast -rle "$dir/photo8.pgm" >"$dir/pnmtorast-grey8.ras" 2>/dev/null
  if command -v ffmpeg >/dev/null; then
    "$gen" photo24 4096 5461 "$dir/photo24.ppm"
    local ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
    local cut=(-i "$dir/photo24.ppm" -i "$dir/palette.png" -lavfi paletteuse=dither=none -frames:v 1)
    "${ff[@]}" -i "$dir/photo24.ppm" -vf palettegen "$dir/palette.png"
    "${ff[@]}" "${cut[@]}" -pix_fmt rgb24 "$dir/photo256.ppm"
    pnmtorast -rle "$dir/photo256.ppm" >"$dir/pnmtorast-colour8.ras" 2>/dev/null
    "${ff[@]}" -i "$dir/photo8.pgm" -frames:v 1 -c:v sunrast -rle 1 "$dir/ffmpeg-grey8.ras"
    "${ff[@]}" "${cut[@]}" -c:v sunrast -rle 1 "$dir/ffmpeg-colour8.ras"
    "${ff[@]}" -i "$dir/photo24.ppm" -frames:v 1 -pix_fmt bgr24 -c:v sunrast -rle 1 "$dir/ffmpeg-bgr24.ras"
  else
    echo "e2e.sh: ffmpeg not found: only pnmtorast's grey byte-run file is made (apt-get install ffmpeg)" >&2
  fi
  rm -f "$dir"/photo*.p?m "$dir/palette.png"
}

if [ "$peer_only" = 1 ]; then
  make_peer_files "${2:?usage: bench/e2e.sh --peer-files BUILD_DIR DIR}"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tsraster-e2e-XXXXXX")
trap 'rm -rf "$work"' EXIT

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Peak resident set of one run, in KiB.
peak_kib() { /usr/bin/time -f '%M' -o "$work/time.out" bash -c "$1" >/dev/null 2>&1; tail -n 1 "$work/time.out"; }

# Wall time of one run in microseconds; the output is removed first, so each
# run writes a new file.
timed() {
  local cmd=$1 t0 t1
  rm -f "$OUT"
  t0=$(now_us)
  eval "$cmd"
  t1=$(now_us)
  echo $((t1 - t0))
}

conv_rows=""
mem_rows=""

# compare NAME DIRECTION IN OUTEXT TSRAS_CMD PEER_CMD PEER_NAME [DD_TARGET]
# The commands read $IN and write $OUT. DD_TARGET: the case's own target for
# tsras / dd, where it has one; else the direction's.
compare() {
  local name=$1 dir=$2 in=$3 ext=$4 tcmd=$5 pcmd=$6 peer=$7 dd_target=${8:-}
  IN=$in
  OUT=$work/peer.$ext; eval "$pcmd"; cp "$OUT" "$work/peer.out"
  OUT=$work/tsras.$ext; eval "$tcmd"
  local same=no
  cmp -s "$OUT" "$work/peer.out" && same=yes
  local size
  size=$(stat -c %s "$OUT")
  head -c "$size" /dev/zero >"$work/limit.bin"
  # Timed runs should not share the disk with the writeback of their inputs.
  sync
  cat "$IN" "$work/limit.bin" >/dev/null
  local dcmd='dd if="$work/limit.bin" of="$OUT" bs=64k status=none'
  : >"$work/t" ; : >"$work/p"; : >"$work/d"; : >"$work/rd"; : >"$work/rp"
  local r tt tp td
  for ((r = 0; r < runs; ++r)); do
    OUT=$work/run.$ext
    tt=$(timed "$tcmd"); tp=$(timed "$pcmd"); td=$(timed "$dcmd")
    echo "$tt" >>"$work/t"; echo "$tp" >>"$work/p"; echo "$td" >>"$work/d"
    awk -v a="$tt" -v b="$td" 'BEGIN {print a / b}' >>"$work/rd"
    awk -v a="$tt" -v b="$tp" 'BEGIN {print a / b}' >>"$work/rp"
  done
  rm -f "$work/run.$ext" "$work/limit.bin" "$work/peer.out" "$work"/peer.* "$work"/tsras.*
  local mt mp md rd rp
  mt=$(median <"$work/t"); mp=$(median <"$work/p"); md=$(median <"$work/d")
  rd=$(median <"$work/rd"); rp=$(median <"$work/rp")
  local dd_max peer_max peer_text
  case "$dir" in
    r2p) dd_max=1.3; peer_max=0.75; peer_text="<= 0.75" ;;
    rle2p) dd_max=1.6; peer_max=0.75; peer_text="<= 0.75" ;;
    *) dd_max=1.5; peer_max=0.5; peer_text="<= 0.5 (2x faster)" ;;
  esac
  [ -n "$dd_target" ] && dd_max=$dd_target
  local met
  met=$(awk -v rd="$rd" -v rp="$rp" -v a="$dd_max" -v b="$peer_max" -v s="$same" \
    'BEGIN {print (rd <= a && rp <= b && s == "yes") ? "yes" : "**no**"}')
  conv_rows+=$(printf '| %s | %.0f ms | %.0f ms | %.0f ms | %.2f (<= %s) | %.2f (%s) | %s | %s |' \
    "$name" "$(awk -v v="$mt" 'BEGIN {print v / 1000}')" "$(awk -v v="$mp" 'BEGIN {print v / 1000}')" \
    "$(awk -v v="$md" 'BEGIN {print v / 1000}')" "$rd" "$dd_max" "$rp" "$peer_text" "$same" "$met")$'\n'
  echo "e2e: $name: tsras $mt us, $peer $mp us, dd $md us, tsras/dd $rd, tsras/$peer $rp, same bytes $same" >&2
}

# memory NAME CMD_SMALL CMD_BIG (each reads and writes its own files)
memory() {
  local name=$1 small big_kib="-" met
  small=$(peak_kib "$2")
  [ -n "$3" ] && big_kib=$(peak_kib "$3")
  local big_text="-"
  [ "$big_kib" != "-" ] && big_text="$big_kib KiB"
  met=$(awk -v a="$small" -v b="$big_kib" 'BEGIN {print (a <= 16384 && (b == "-" || b <= 16384)) ? "yes" : "**no**"}')
  mem_rows+=$(printf '| %s | %s KiB | %s | <= 16384 KiB | %s |' "$name" "$small" "$big_text" "$met")$'\n'
  echo "e2e: $name: peak $small KiB, 4x $big_kib KiB" >&2
}

echo "e2e: making inputs in $work" >&2
"$gen" ras8 8192 8192 "$work/c8.ras"
"$gen" ras8grey 8192 8192 "$work/g8.ras"
"$gen" ras24 4096 4096 "$work/c24.ras"
"$gen" ras1 8192 8192 "$work/m1.ras"
"$gen" ras32 4096 4096 "$work/c32.ras"
"$gen" ras32fill 4096 4096 "$work/f32.ras"
"$tsras" convert "$work/c24.ras" "$work/c24.ppm"
"$tsras" convert --depth 32 "$work/c24.ras" "$work/ff32.ras"
"$tsras" convert "$work/g8.ras" "$work/g8.pgm"
"$tsras" convert "$work/m1.ras" "$work/m1.pbm"

compare "8192x8192 8-bit colormapped ras -> PPM" r2p "$work/c8.ras" ppm \
  '"$tsras" convert "$IN" "$OUT"' 'rasttopnm "$IN" >"$OUT" 2>/dev/null' rasttopnm 1.3
compare "4096x4096 24-bit ras -> PPM" r2p "$work/c24.ras" ppm \
  '"$tsras" convert "$IN" "$OUT"' 'rasttopnm "$IN" >"$OUT" 2>/dev/null' rasttopnm
compare "4096x4096 32-bit ras -> PPM" r2p "$work/c32.ras" ppm \
  '"$tsras" convert "$IN" "$OUT"' 'rasttopnm "$IN" >"$OUT" 2>/dev/null' rasttopnm 1.5
# 32-bit files of writers without alpha (ImageMagick's kind): pad byte 0, and
# 255 (tsras --depth 32 writes that).
compare "4096x4096 32-bit ras, pad byte 0 (e2e_inputs ras32fill) -> PPM" r2p "$work/f32.ras" ppm \
  '"$tsras" convert "$IN" "$OUT"' 'rasttopnm "$IN" >"$OUT" 2>/dev/null' rasttopnm 1.5
compare "4096x4096 32-bit ras, pad byte 255 (tsras --depth 32) -> PPM" r2p "$work/ff32.ras" ppm \
  '"$tsras" convert "$IN" "$OUT"' 'rasttopnm "$IN" >"$OUT" 2>/dev/null' rasttopnm 1.5
rm -f "$work/ff32.ras"
compare "8192x8192 1-bit ras -> PBM" r2p "$work/m1.ras" pbm \
  '"$tsras" convert "$IN" "$OUT"' 'rasttopnm "$IN" >"$OUT" 2>/dev/null' rasttopnm
compare "4096x4096 PPM -> 24-bit ras" p2r "$work/c24.ppm" ras \
  '"$tsras" convert "$IN" "$OUT"' 'pnmtorast -standard "$IN" >"$OUT" 2>/dev/null' pnmtorast 1.8
compare "8192x8192 PGM -> 8-bit ras" p2r "$work/g8.pgm" ras \
  '"$tsras" convert "$IN" "$OUT"' 'pnmtorast -standard "$IN" >"$OUT" 2>/dev/null' pnmtorast 1.8
compare "8192x8192 PBM -> 1-bit ras" p2r "$work/m1.pbm" ras \
  '"$tsras" convert "$IN" "$OUT"' 'pnmtorast -standard "$IN" >"$OUT" 2>/dev/null' pnmtorast 1.8

# Byte-run files of other programs -> PGM/PPM.
peer_dir=${TS_E2E_PEER_DIR:-}
if [ -z "$peer_dir" ]; then
  echo "e2e: making the byte-run files of pnmtorast and ffmpeg" >&2
  peer_dir=$work/peer
  make_peer_files "$peer_dir"
fi
peer_files=()
# The targets: grey -> PGM 2.5 x dd, 256 colours and 24 bits -> PPM 1.8.
while IFS='|' read -r file label ext target; do
  [ -f "$peer_dir/$file.ras" ] || { echo "e2e: $peer_dir/$file.ras missing: skipped" >&2; continue; }
  peer_files+=("$peer_dir/$file.ras")
  compare "$label -> ${ext^^}" rle2p "$peer_dir/$file.ras" "$ext" \
    '"$tsras" convert "$IN" "$OUT"' 'rasttopnm "$IN" >"$OUT" 2>/dev/null' rasttopnm "$target"
done <<'PEERS'
pnmtorast-grey8|8192x8192 8-bit grey byte-run (pnmtorast -rle)|pgm|2.5
pnmtorast-colour8|4096x5461 8-bit 256-colour byte-run (pnmtorast -rle)|ppm|1.8
ffmpeg-grey8|8192x8192 8-bit grey byte-run (ffmpeg sunrast)|pgm|2.5
ffmpeg-colour8|4096x5461 8-bit 256-colour byte-run (ffmpeg sunrast)|ppm|1.8
ffmpeg-bgr24|4096x5461 24-bit byte-run (ffmpeg sunrast)|ppm|1.8
PEERS
peer_rows=""
[ ${#peer_files[@]} -gt 0 ] && peer_rows=$("$gen" stats "${peer_files[@]}")

# Sun Raster --rle output from PGM, PPM, PAM and PBM of 32 MiB or more (where
# the byte-run writer encodes in bands on worker threads), on one thread (the
# process pinned to one CPU, since --threads is PNG's) and with the threads it
# takes, against dd writing the output's bytes and the peers that write such
# files (pnmtorast -rle: 8-bit and 1-bit; ffmpeg's sunrast encoder: grey and
# 24-bit; none writes 32 bits). The output read back by tsras must be
# the input.
one_cpu=$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//; s/[-,].*//')
rle_rows=""
# rle_case NAME IN EXT [PEER_NAME PEER_CMD]...
rle_case() {
  local name=$1 in=$2 ext=$3
  shift 3
  local peer_names=() peer_cmds=()
  IN=$in
  # A peer that fails on the input (or writes nothing) is left out.
  while [ $# -ge 2 ]; do
    OUT=$work/rle.ras
    rm -f "$OUT"
    if eval "$2" 2>/dev/null && [ -s "$OUT" ]; then
      peer_names+=("$1"); peer_cmds+=("$2")
    else
      echo "e2e: --rle $name: $1 failed: left out" >&2
    fi
    shift 2
  done
  local tcmd='"$tsras" convert --rle "$IN" "$OUT"'
  local ocmd='taskset -c "$one_cpu" "$tsras" convert --rle "$IN" "$OUT"'
  local dcmd='dd if="$work/limit.bin" of="$OUT" bs=64k status=none'
  OUT=$work/rle.ras; eval "$tcmd"
  local same=no size
  "$tsras" convert -q "$OUT" "$work/back.$ext" && cmp -s "$IN" "$work/back.$ext" && same=yes
  size=$(stat -c %s "$OUT")
  rm -f "$work/back.$ext"
  head -c "$size" /dev/zero >"$work/limit.bin"
  sync
  cat "$IN" "$work/limit.bin" >/dev/null
  : >"$work/r1"; : >"$work/rn"; : >"$work/rp"; : >"$work/t1"; : >"$work/tn"; : >"$work/td"; : >"$work/tp"
  local r t1 tn td tp best best_name k
  for ((r = 0; r < runs; ++r)); do
    OUT=$work/rle.ras
    t1=$(timed "$ocmd"); tn=$(timed "$tcmd"); td=$(timed "$dcmd")
    best=""; best_name="-"
    for k in "${!peer_cmds[@]}"; do
      tp=$(timed "${peer_cmds[$k]}")
      if [ -z "$best" ] || [ "$tp" -lt "$best" ]; then best=$tp; best_name=${peer_names[$k]}; fi
    done
    echo "$t1" >>"$work/t1"; echo "$tn" >>"$work/tn"; echo "$td" >>"$work/td"
    awk -v a="$t1" -v b="$td" 'BEGIN {print a / b}' >>"$work/r1"
    awk -v a="$tn" -v b="$td" 'BEGIN {print a / b}' >>"$work/rn"
    if [ -n "$best" ]; then echo "$best" >>"$work/tp"; awk -v a="$tn" -v b="$best" 'BEGIN {print a / b}' >>"$work/rp"; fi
  done
  rm -f "$work/rle.ras" "$work/limit.bin"
  local r1 rn rp mp met peer_text="-"
  r1=$(median <"$work/r1"); rn=$(median <"$work/rn")
  if [ -s "$work/rp" ]; then
    rp=$(median <"$work/rp"); mp=$(median <"$work/tp")
    peer_text=$(printf '%.0f ms (of %s); %.2f' "$(awk -v v="$mp" 'BEGIN {print v / 1000}')" "$(IFS=/; echo "${peer_names[*]}")" "$rp")
  fi
  met=$(awk -v a="$r1" -v b="$rn" -v s="$same" 'BEGIN {print (a <= 3 && b <= 2 && s == "yes") ? "yes" : "**no**"}')
  rle_rows+=$(printf '| %s | %.1f MB | %.0f ms | %.0f ms | %.0f ms | %.2f (<= 3) | %.2f (<= 2) | %s | %s | %s |' \
    "$name" "$(awk -v v="$size" 'BEGIN {print v / 1e6}')" \
    "$(awk -v v="$(median <"$work/t1")" 'BEGIN {print v / 1000}')" "$(awk -v v="$(median <"$work/tn")" 'BEGIN {print v / 1000}')" \
    "$(awk -v v="$(median <"$work/td")" 'BEGIN {print v / 1000}')" "$r1" "$rn" "$peer_text" "$same" "$met")$'\n'
  echo "e2e: --rle $name: one thread / dd $r1, threads / dd $rn, peers ${peer_text}, round trip $same" >&2
}
echo "e2e: --rle output" >&2
"$gen" photo8 8192 8192 "$work/p8.pgm"
"$gen" photo24 4096 5461 "$work/p24.ppm"
"$tsras" convert "$work/c32.ras" "$work/c32.pam"
"$gen" ras1 16384 16384 "$work/m1big.ras"
"$tsras" convert "$work/m1big.ras" "$work/m1big.pbm"
rm -f "$work/m1big.ras"
ffr='ffmpeg -nostdin -hide_banner -loglevel error -y -i "$IN" -frames:v 1 -c:v sunrast -rle 1'
have_ff=0
command -v ffmpeg >/dev/null && have_ff=1
ff() { [ "$have_ff" = 1 ] && printf '%s\n%s\n' ffmpeg "$ffr $1 \"\$OUT\""; }
mapfile -t ff8 < <(ff "-pix_fmt gray")
mapfile -t ff24 < <(ff "-pix_fmt bgr24")
rle_case "8192x8192 photograph-like PGM -> 8-bit" "$work/p8.pgm" pgm \
  pnmtorast 'pnmtorast -rle "$IN" >"$OUT" 2>/dev/null' "${ff8[@]}"
rle_case "4096x5461 photograph-like PPM -> 24-bit" "$work/p24.ppm" ppm "${ff24[@]}"
rle_case "4096x4096 RGB_ALPHA PAM (e2e_inputs ras32) -> 32-bit" "$work/c32.pam" pam
# (ffmpeg refuses a picture of 16384x16384 pixels.)
rle_case "16384x16384 PBM (e2e_inputs ras1) -> 1-bit" "$work/m1big.pbm" pbm \
  pnmtorast 'pnmtorast -rle "$IN" >"$OUT" 2>/dev/null'
rm -f "$work/m1big.pbm" "$work/c32.pam"

if [ "$big" = 1 ]; then
  echo "e2e: making the 4x inputs" >&2
  "$gen" ras8 16384 16384 "$work/C8.ras"
  "$gen" ras24 8192 8192 "$work/C24.ras"
  "$gen" ras1 16384 16384 "$work/M1.ras"
  "$gen" ras8grey 16384 16384 "$work/G8.ras"
fi
m() { [ "$big" = 1 ] && echo "$1" || echo ""; }
memory "8-bit colormapped ras -> PPM (8192^2; 4x: 16384^2)" \
  "\"$tsras\" convert \"$work/c8.ras\" \"$work/o.ppm\"" "$(m "\"$tsras\" convert \"$work/C8.ras\" \"$work/o.ppm\"")"
memory "24-bit ras -> PPM (4096^2; 4x: 8192^2)" \
  "\"$tsras\" convert \"$work/c24.ras\" \"$work/o.ppm\"" "$(m "\"$tsras\" convert \"$work/C24.ras\" \"$work/C24.ppm\"")"
memory "1-bit ras -> PBM (8192^2; 4x: 16384^2)" \
  "\"$tsras\" convert \"$work/m1.ras\" \"$work/o.pbm\"" "$(m "\"$tsras\" convert \"$work/M1.ras\" \"$work/M1.pbm\"")"
memory "8-bit grey ras -> PGM (8192^2; 4x: 16384^2)" \
  "\"$tsras\" convert \"$work/g8.ras\" \"$work/o.pgm\"" "$(m "\"$tsras\" convert \"$work/G8.ras\" \"$work/G8.pgm\"")"
memory "PPM -> 24-bit ras (4096^2; 4x: 8192^2)" \
  "\"$tsras\" convert \"$work/c24.ppm\" \"$work/o.ras\"" "$(m "\"$tsras\" convert \"$work/C24.ppm\" \"$work/o.ras\"")"
memory "PGM -> 8-bit ras (8192^2; 4x: 16384^2)" \
  "\"$tsras\" convert \"$work/g8.pgm\" \"$work/o.ras\"" "$(m "\"$tsras\" convert \"$work/G8.pgm\" \"$work/o.ras\"")"
memory "PBM -> 1-bit ras (8192^2; 4x: 16384^2)" \
  "\"$tsras\" convert \"$work/m1.pbm\" \"$work/o.ras\"" "$(m "\"$tsras\" convert \"$work/M1.pbm\" \"$work/o.ras\"")"
rm -f "$work"/C*.ras "$work"/C*.ppm "$work"/M1.* "$work"/G8.* "$work"/o.*

# Batch: 64 files of 2048x2048 24 bits (12 MiB each) to PPM, at -j N, beside
# the limit of the machine: N threads copying the same files into new ones
# (bench/copy_limit.py: the page-cache reads and writes of the batch without
# the conversion). Then the same under `taskset -c 0-5` at -j 1 to 6, where
# the CPUs allowed are six.
echo "e2e: batch of 64 files" >&2
mkdir -p "$work/batch"
"$gen" ras24 2048 2048 "$work/batch/f00.ras"
for i in $(seq -w 1 63); do cp "$work/batch/f00.ras" "$work/batch/f$i.ras"; done
sync
cat "$work"/batch/*.ras >/dev/null
input_mb=$(du -cb "$work"/batch/*.ras | tail -n 1 | awk '{print $1 / 1e6}')
bench_dir=$(cd "$(dirname "$0")" && pwd)
have_limit=0
[ -x /usr/bin/python3 ] && have_limit=1
# batch_table PREFIX JOBS...: rows of -j N, with PREFIX (e.g. taskset) before
# tsras and the copy limit.
batch_table() {
  local prefix=$1
  shift
  local j r t0 t1 rows=""
  declare -A tm lm
  for j in "$@"; do : >"$work/b$j"; : >"$work/l$j"; done
  for ((r = 0; r < runs; ++r)); do
    for j in "$@"; do
      rm -rf "$work/out"; mkdir "$work/out"
      t0=$(now_us)
      $prefix "$tsras" convert -q --to ppm -o "$work/out" -j "$j" "$work"/batch/*.ras
      t1=$(now_us)
      echo $((t1 - t0)) >>"$work/b$j"
      if [ "$have_limit" = 1 ]; then
        rm -rf "$work/out"; mkdir "$work/out"
        $prefix /usr/bin/python3 "$bench_dir/copy_limit.py" "$j" "$work/out" "$work"/batch/*.ras >>"$work/l$j"
      fi
    done
  done
  rm -rf "$work/out"
  for j in "$@"; do
    tm[$j]=$(median <"$work/b$j")
    lm[$j]=$([ "$have_limit" = 1 ] && median <"$work/l$j" || echo nan)
  done
  local first=$1
  for j in "$@"; do
    rows+=$(awk -v j="$j" -v t="${tm[$j]}" -v t1="${tm[$first]}" -v l="${lm[$j]}" -v l1="${lm[$first]}" -v mb="$input_mb" '
      BEGIN {
        s = t1 / t; goal = 0.8 * j
        if (l == "nan") { lim = "-"; ls = "-"; rel = "-" }
        else { lim = sprintf("%.0f ms", l / 1000); ls = sprintf("%.2fx", l1 / l); rel = sprintf("%.2f", s / (l1 / l)) }
        printf "| -j %s | %.0f ms | %.0f MB/s | %.2fx | %s | %s | %s | >= %.1fx | %s |", j, t / 1000, mb / (t / 1e6), s,
          lim, ls, rel, goal, (j == 1 ? "-" : (s >= goal ? "yes" : "**no**"))
      }')$'\n'
  done
  printf '%s' "$rows"
}
batch_rows=$(batch_table "" 1 2 4 8)
batch6_rows=""
batch6_default="-"
if taskset -c 0-5 true 2>/dev/null; then
  batch6_rows=$(batch_table "taskset -c 0-5" 1 2 3 4 5 6)
  rm -rf "$work/out"; mkdir "$work/out"
  batch6_default=$(taskset -c 0-5 "$tsras" convert -v --to ppm -o "$work/out" "$work"/batch/*.ras 2>&1 |
    sed -n 's/.*files, up to \([0-9]*\) at once.*/\1/p')
  rm -rf "$work/out"
fi
# The cgroup's CPU quota as the kernel states it (v2 cpu.max, v1 cfs_quota_us):
# "max ..." and -1 are none.
quota=$(cat /sys/fs/cgroup/cpu.max /sys/fs/cgroup/cpu/cpu.cfs_quota_us 2>/dev/null | head -n 1 || true)
case "$quota" in "" | -1 | max*) quota="none (${quota:-not found})" ;; esac

{
  echo "Medians of $runs interleaved rounds; each run writes a new file; inputs in the page cache."
  echo "Ratios are medians of the per-round ratios of whole-process wall time."
  echo
  echo "| conversion | tsras | netpbm | dd limit | tsras / dd (target) | tsras / netpbm (target) | same bytes | met |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s' "$conv_rows"
  echo
  echo "Sun Raster byte-run output, \`tsras convert --rle IN OUT.ras\`: on one thread (\`taskset -c $one_cpu\`, one CPU"
  echo "allowed: --threads is PNG's) and with the worker threads it takes (images of 32 MiB or more), against"
  echo "\`dd bs=64k\` writing the output's bytes and the fastest peer of each round (ratio: threads / peer)."
  echo "Round trip: tsras reads the output back into the input's bytes."
  echo
  echo "| input -> --rle | output | one thread | threads | dd | one thread / dd (target) | threads / dd (target) | fastest peer; threads / peer | round trip | met |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  printf '%s' "$rle_rows"
  echo
  if [ -n "$peer_rows" ]; then
    echo "Packets of the byte-run files above (literal spans: stretches of bytes other than 0x80; shares by count):"
    echo
    printf '%s\n' "$peer_rows"
    echo
  fi
  echo "Peak resident memory of tsras (GNU time, max RSS):"
  echo
  echo "| conversion | peak | at 4x the pixels | target | met |"
  echo "|---|---|---|---|---|"
  printf '%s' "$mem_rows"
  echo
  echo "Batch: 64 files of 2048x2048 24-bit ras (${input_mb} MB) to PPM, \`tsras convert -q --to ppm -o DIR -j N\`, on $(nproc) cores."
  echo "Limit: \`python3 bench/copy_limit.py N DIR FILES\`, N threads copying the same files into new ones (the"
  echo "batch's page-cache reads and writes, no conversion); \"of the limit's\" = tsras's speed-up / the limit's."
  echo "Target: a speed-up of 0.8 N over -j 1."
  echo
  echo "| jobs | wall | input throughput | speed-up over -j 1 | copy limit | limit's speed-up | of the limit's | target | met |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "$batch_rows"
  echo
  if [ -n "$batch6_rows" ]; then
    echo "The same under \`taskset -c 0-5\` (six CPUs allowed; without -j, tsras converts $batch6_default at once there;"
    echo "cgroup CPU quota: $quota):"
    echo
    echo "| jobs | wall | input throughput | speed-up over -j 1 | copy limit | limit's speed-up | of the limit's | target | met |"
    echo "|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "$batch6_rows"
  else
    echo "Not run: \`taskset -c 0-5\` (CPUs 0 to 5 not allowed here)."
  fi
} >"$out"

# PNG output: one image compressed in bands on several threads
# (--threads $TS_E2E_PNG_THREADS, default 8) against the peers at zlib level 6
# (Pillow through Debian's /usr/bin/python3, GraphicsMagick `gm convert
# -quality 65`: level 6, adaptive filtering), and against tsras --threads 1
# (libpng's single stream): pixels the same (pngtopnm), size within 1 %, peak
# memory. Skipped, with a line saying so, where a peer is missing.
png_threads=${TS_E2E_PNG_THREADS:-8}
png_rows=""
png_case() {
  local name=$1 in=$2
  IN=$in
  local tcmd="\"\$tsras\" convert --threads $png_threads \"\$IN\" \"\$OUT\""
  local ocmd='"$tsras" convert --threads 1 "$IN" "$OUT"'
  local pcmd='/usr/bin/python3 -c "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2], compress_level=6)" "$IN" "$OUT"'
  local gcmd='gm convert "$IN" -quality 65 "$OUT"'
  OUT=$work/png_t.png; eval "$tcmd"
  OUT=$work/png_1.png; eval "$ocmd"
  local same=no valid="-"
  cmp -s <(pngtopnm "$work/png_t.png") <(pngtopnm "$work/png_1.png") && same=yes
  if command -v pngcheck >/dev/null; then valid=no; pngcheck -q "$work/png_t.png" >/dev/null 2>&1 && valid=yes; fi
  local size_ratio
  size_ratio=$(awk -v a="$(stat -c %s "$work/png_t.png")" -v b="$(stat -c %s "$work/png_1.png")" 'BEGIN {print a / b}')
  local peak
  peak=$(peak_kib "\"$tsras\" convert --threads $png_threads \"$in\" \"$work/png_m.png\"")
  sync
  cat "$IN" >/dev/null
  : >"$work/pt"; : >"$work/po"; : >"$work/pp"; : >"$work/pg"; : >"$work/pr"; : >"$work/p1"
  local r tt to tp tg
  for ((r = 0; r < runs; ++r)); do
    OUT=$work/prun.png
    tt=$(timed "$tcmd"); to=$(timed "$ocmd"); tp=$(timed "$pcmd"); tg=$(timed "$gcmd")
    echo "$tt" >>"$work/pt"; echo "$to" >>"$work/po"; echo "$tp" >>"$work/pp"; echo "$tg" >>"$work/pg"
    awk -v a="$tt" -v b="$tp" -v c="$tg" 'BEGIN {print a / (b < c ? b : c)}' >>"$work/pr"
    awk -v a="$to" -v b="$tt" 'BEGIN {print a / b}' >>"$work/p1"
  done
  rm -f "$work"/png_*.png "$work/prun.png"
  local mt mo mp mg rr r1 met
  mt=$(median <"$work/pt"); mo=$(median <"$work/po"); mp=$(median <"$work/pp"); mg=$(median <"$work/pg")
  rr=$(median <"$work/pr"); r1=$(median <"$work/p1")
  met=$(awk -v r="$rr" -v m="$peak" -v s="$size_ratio" -v p="$same" -v v="$valid" \
    'BEGIN {print (r <= 1 / 3 && m <= 32768 && s >= 0.99 && s <= 1.01 && p == "yes" && v != "no") ? "yes" : "**no**"}')
  ms() { awk -v v="$1" 'BEGIN {printf "%.0f ms", v / 1000}'; }
  png_rows+=$(printf '| %s | %s | %s | %s | %s | %.2f (<= 0.33) | %.2fx | %.4f | %s | %s | %s KiB (<= 32768) | %s |' \
    "$name" "$(ms "$mt")" "$(ms "$mo")" "$(ms "$mp")" "$(ms "$mg")" "$rr" "$r1" "$size_ratio" "$same" "$valid" "$peak" \
    "$met")$'\n'
  echo "e2e: $name: tsras --threads $png_threads $mt us, --threads 1 $mo us, Pillow $mp us, gm $mg us," \
    "tsras/fastest peer $rr, size/--threads 1 $size_ratio, same pixels $same, pngcheck $valid, peak $peak KiB" >&2
}

png_note=""
if ! /usr/bin/python3 -c 'import PIL' 2>/dev/null || ! command -v gm >/dev/null || ! command -v pngtopnm >/dev/null; then
  png_note="Not run: needs /usr/bin/python3 with Pillow (python3-pil), gm (graphicsmagick) and pngtopnm (netpbm)."
else
  echo "e2e: PNG output" >&2
  png_case "4096x4096 24-bit ras -> PNG" "$work/c24.ras"
  png_case "8192x8192 8-bit grey ras -> PNG" "$work/g8.ras"
fi

{
  echo
  echo "PNG output, zlib level 6: \`tsras convert --threads $png_threads\` (bands on $png_threads threads; $(nproc) cores)"
  echo "against Pillow (\`Image.open(ras).save(png, compress_level=6)\`, Debian's python3-pil) and"
  echo "GraphicsMagick (\`gm convert ras -quality 65 png\`), and against \`--threads 1\` (libpng, one stream)."
  echo "Ratio: medians of the per-round tsras / (faster peer of the round); peak memory of the threaded run."
  echo
  if [ -n "$png_note" ]; then
    echo "$png_note"
  else
    echo "| conversion | tsras | --threads 1 | Pillow | gm | tsras / fastest peer (target) | speed-up over --threads 1 | size / --threads 1 | same pixels | pngcheck | peak | met |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
    printf '%s' "$png_rows"
  fi
} >>"$out"

# PNG size on several threads: every benchmark image, the smooth gradients
# (the most compressible, where bands cost the most) among them, compressed
# with --threads 1 (libpng's one stream) and --threads $png_threads (bands);
# the sizes must be within 1 %.
echo "e2e: PNG sizes" >&2
"$gen" gradient8 8192 8192 "$work/gr8.pgm"
"$gen" gradient24 4096 4096 "$work/gr24.ppm"
size_rows=""
while IFS='|' read -r file label; do
  "$tsras" convert --threads 1 "$work/$file" "$work/size1.png"
  "$tsras" convert --threads "$png_threads" "$work/$file" "$work/sizen.png"
  size_rows+=$(awk -v a="$(stat -c %s "$work/size1.png")" -v b="$(stat -c %s "$work/sizen.png")" -v n="$label" '
    BEGIN {d = (b - a) * 100 / a; printf "| %s | %d | %d | %+.2f %% | within 1 %% | %s |", n, a, b, d, (d <= 1 && d >= -1) ? "yes" : "**no**"}')$'\n'
done <<'IMAGES'
c24.ras|4096x4096 24-bit ras (e2e_inputs ras24)
c32.ras|4096x4096 32-bit ras (e2e_inputs ras32)
c8.ras|8192x8192 8-bit colormapped ras (e2e_inputs ras8)
g8.ras|8192x8192 8-bit grey ras (e2e_inputs ras8grey)
m1.ras|8192x8192 1-bit ras (e2e_inputs ras1)
p8.pgm|8192x8192 photograph-like PGM (e2e_inputs photo8)
p24.ppm|4096x5461 photograph-like PPM (e2e_inputs photo24)
gr8.pgm|8192x8192 grey gradient PGM (e2e_inputs gradient8)
gr24.ppm|4096x4096 colour gradient PPM (e2e_inputs gradient24)
IMAGES
rm -f "$work"/size*.png "$work"/gr*.p?m "$work"/p8.pgm "$work"/p24.ppm
{
  echo
  echo "PNG size: \`tsras convert --threads 1 IN OUT.png\` (libpng, one stream) against \`--threads $png_threads\` (bands), zlib level 6:"
  echo
  echo "| image | bytes, --threads 1 | bytes, --threads $png_threads | difference | target | met |"
  echo "|---|---|---|---|---|---|"
  printf '%s' "$size_rows"
} >>"$out"

# 32-bit input: what choosing alpha before the first row costs. Left to the
# file, tsras reads the pad bytes first, up to the first that settles it;
# --no-alpha skips that read. Into PAM, the cheapest output that holds
# alpha, so the difference shows most. A file whose pad bytes are one fill
# is read to its end (the same RGB PAM either way); one with alpha is
# settled within its first pixels (and gives an RGBA PAM).
alpha_rows=""
alpha_case() {
  local name=$1 in=$2
  IN=$in
  local acmd='"$tsras" convert "$IN" "$OUT"' ncmd='"$tsras" convert --no-alpha "$IN" "$OUT"'
  : >"$work/a"; : >"$work/n"; : >"$work/ra"
  cat "$IN" >/dev/null
  local r ta tn
  for ((r = 0; r < runs; ++r)); do
    OUT=$work/alpha.pam
    if ((r % 2)); then tn=$(timed "$ncmd"); ta=$(timed "$acmd"); else ta=$(timed "$acmd"); tn=$(timed "$ncmd"); fi
    echo "$ta" >>"$work/a"; echo "$tn" >>"$work/n"
    awk -v a="$ta" -v b="$tn" 'BEGIN {print a / b}' >>"$work/ra"
  done
  local tuple
  eval "$acmd"
  tuple=$(head -c 200 "$OUT" | sed -n 's/^TUPLTYPE //p')
  rm -f "$work/alpha.pam"
  alpha_rows+=$(printf '| %s | %s | %.0f ms | %.0f ms | %.2f |' "$name" "$tuple" \
    "$(awk -v v="$(median <"$work/a")" 'BEGIN {print v / 1000}')" \
    "$(awk -v v="$(median <"$work/n")" 'BEGIN {print v / 1000}')" "$(median <"$work/ra")")$'\n'
}
echo "e2e: choosing alpha" >&2
"$tsras" convert --rle --depth 32 "$work/f32.ras" "$work/f32-rle.ras"
"$tsras" convert --rle "$work/c32.ras" "$work/c32-rle.ras"
alpha_case "4096x4096 32-bit, pad byte 0 everywhere" "$work/f32.ras"
alpha_case "4096x4096 32-bit byte-run, pad byte 255 everywhere" "$work/f32-rle.ras"
alpha_case "4096x4096 32-bit, pad bytes that vary" "$work/c32.ras"
alpha_case "4096x4096 32-bit byte-run, pad bytes that vary" "$work/c32-rle.ras"
{
  echo
  echo "32-bit input into PAM: the pad bytes read before the first row (\`tsras convert IN OUT.pam\`) against"
  echo "\`--no-alpha\`, which does not read them. Ratio: median of the per-round ratios."
  echo
  echo "| input | TUPLTYPE left to the file | left to the file | --no-alpha (RGB) | ratio |"
  echo "|---|---|---|---|---|"
  printf '%s' "$alpha_rows"
} >>"$out"
