#!/bin/sh
# SPDX-License-Identifier: MIT
# One interop test: Sun Raster files passed between netpbm and tsras.
#
#   run.sh TSRAS INTEROP_PNM WORKDIR DIRECTION KIND WIDTH
#
# DIRECTION netpbm_writes: pnmtorast writes a file from a made image; tsras
#   must read it to the pixels rasttopnm reads, and to the image itself.
# DIRECTION we_write: tsras writes a file (through the module's saver) from a
#   made image; rasttopnm must read it to the image's pixels.
# Each test runs over three patterns (gradient, noise, flat areas with hard
# edges) at heights 1 and 301. Exit status: 0 pass, 1 fail, 77 skipped
# (netpbm not installed), 2 usage error. The files of a failed test stay in
# WORKDIR.
set -fu  # no file-name globbing: "*" in a header pattern is literal

if [ $# -ne 6 ]; then
  echo "usage: run.sh TSRAS INTEROP_PNM WORKDIR DIRECTION KIND WIDTH" >&2
  exit 2
fi
tsras=$1 pnm=$2 work=$3 direction=$4 kind=$5 width=$6
heights="1 301"
patterns="gradient noise edges"

needed="pnmtorast rasttopnm pnmtopng"
for tool in $needed; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool not found: netpbm is not installed (scripts/deps.sh interop installs it)"
    exit 77
  fi
done

# Per kind: the made image's format, the tool's option, and the header
# (depth type maptype maplength; "*" matches any value) the file must have.
# quirk: the netpbm fault or limit the kind meets, or the patch it makes.
# Palette kinds of we_write go through a palette PNG (png=1), which tsras
# keeps as a palette; the others are written from the netpbm image.
quirk=""
png=0
case "$direction.$kind" in
  netpbm_writes.1bit_std) src=pbm opt=-standard head="1 1 0 0" ;;
  netpbm_writes.1bit_rle) src=pbm opt=-rle head="1 2 0 0" ;;
  netpbm_writes.1bit_bw_ppm_std) src=ppm_bw opt=-standard head="1 1 0 0" quirk=all_ink ;;
  netpbm_writes.1bit_bw_ppm_rle) src=ppm_bw opt=-rle head="1 2 0 0" quirk=all_ink ;;
  netpbm_writes.8bit_grey_std) src=pgm opt=-standard head="8 1 1 768" ;;
  netpbm_writes.8bit_grey_rle) src=pgm opt=-rle head="8 2 1 768" ;;
  netpbm_writes.8bit_cmap_std) src=ppm_few opt=-standard head="8 1 1 768" ;;
  netpbm_writes.8bit_cmap_rle) src=ppm_few opt=-rle head="8 2 1 768" ;;
  # pnmtorast -rle writes 24-bit images as RT_STANDARD all the same.
  netpbm_writes.24bit_std) src=ppm opt=-standard head="24 1 0 0" ;;
  # The same file with its type patched to RT_FORMAT_RGB: pixels R,G,B.
  netpbm_writes.24bit_type3) src=ppm opt=-standard head="24 1 0 0" quirk=type3 ;;
  we_write.1bit) src=pbm opt="--depth 1" head="1 1 0 0" ;;
  we_write.1bit_cmap) png=1 src=ppm_two opt="--depth 1" head="1 1 1 *" ;;
  we_write.1bit_one_colour) png=1 src=ppm_one opt="--depth 1" head="1 1 1 6" ;;
  we_write.4bit_grey) src=pgm15 opt="--depth 4" head="4 1 1 48" quirk=refuses ;;
  we_write.8bit_grey) src=pgm opt="--depth 8" head="8 1 1 768" ;;
  we_write.8bit_cmap) png=1 src=ppm_few opt="--depth 8" head="8 1 1 *" ;;
  we_write.24bit) src=ppm opt="--depth 24" head="24 1 0 0" ;;
  we_write.32bit) src=ppm opt="--depth 32" head="32 1 0 0" ;;
  we_write.32bit_alpha) src=pam_rgba opt="--depth 32" head="32 1 0 0" ;;
  # The default depth: 16 grey levels and palettes go to 8 bits, which
  # netpbm reads (4 bits only when asked for).
  we_write.default_grey16) src=pgm15 opt="" head="8 1 1 48" ;;
  we_write.default_cmap) png=1 src=ppm_few opt="" head="* 1 1 *" ;;  # 1 bit where two colours or fewer
  # Byte-run output (type 2), each row's packets on their own.
  we_write.1bit_rle) src=pbm opt="--rle --depth 1" head="1 2 0 0" ;;
  we_write.8bit_grey_rle) src=pgm opt="--rle --depth 8" head="8 2 1 768" ;;
  we_write.8bit_cmap_rle) png=1 src=ppm_few opt="--rle --depth 8" head="8 2 1 *" ;;
  we_write.24bit_rle) src=ppm opt="--rle --depth 24" head="24 2 0 0" ;;
  we_write.32bit_rle) src=pam_rgba opt="--rle --depth 32" head="32 2 0 0" ;;
  # RGB of 256 colours or fewer, from PPM: a colormap at --depth 8.
  we_write.8bit_cmap_from_rgb) src=ppm_few opt="--depth 8" head="8 1 1 *" ;;
  # 16-bit samples (the image through pamdepth 1023, then 65535), scaled to
  # 8 bits: the pixels of pamdepth 255 and pnmtorast.
  we_write.16bit_rgb) src=ppm opt="" head="24 1 0 0" quirk=wide ;;
  we_write.16bit_grey) src=pgm opt="" head="8 1 1 768" quirk=wide ;;
  *) echo "run.sh: unknown direction and kind: $direction $kind" >&2; exit 2 ;;
esac
# netpbm's 1-bit writer drops the last partial byte of each row: only the
# columns before it can match the image.
if [ "$direction" = netpbm_writes ] && [ "$src" = pbm ] && [ $((width % 8)) -ne 0 ]; then
  quirk=partial_byte
fi

case "$opt" in
  *--rle*)
    if ! "$tsras" convert --help 2>/dev/null | grep -q -e '--rle'; then
      echo "SKIP: this tsras has no --rle option"
      exit 77
    fi
    ;;
esac

if [ "$quirk" = wide ] && ! command -v pamdepth >/dev/null 2>&1; then
  echo "SKIP: pamdepth not found: netpbm is not installed (scripts/deps.sh interop installs it)"
  exit 77
fi

rm -rf "$work" && mkdir -p "$work" || exit 2
failures=0
covered=0
case_name=""

fail() {
  echo "FAIL $direction $kind $case_name: $1"
  [ -f "$2" ] && sed 's/^/    /' "$2"
  failures=$((failures + 1))
}
note() { echo "note $direction $kind $case_name: $1"; }
# The header fields against the pattern; shows the first 48 bytes if they differ.
check_header() {
  h_file=$1
  have=$("$pnm" rashead "$h_file" 2>&1)
  # shellcheck disable=SC2086 # split into fields on purpose
  set -- $head
  for field in $have; do
    if [ $# -eq 0 ] || { [ "$1" != "*" ] && [ "$1" != "$field" ]; }; then
      od -A d -t x1 -N 48 "$h_file" >"$work/od.txt"
      fail "header (depth type maptype maplength) is '$have', want '$head'" "$work/od.txt"
      return 1
    fi
    shift
  done
  return 0
}
# compare HAVE WANT WHAT [compare options]
compare() {
  c_have=$1 c_want=$2 c_what=$3
  shift 3
  "$pnm" compare "$@" "$c_have" "$c_want" 2>"$work/cmp.txt" || fail "$c_what" "$work/cmp.txt"
}

for height in $heights; do
  for pattern in $patterns; do
    case_name="${width}x$height $pattern"
    base="$work/$pattern.h$height"
    image="$base.src.pnm"
    [ "$src" = pam_rgba ] && image="$base.src.pam"
    "$pnm" make "$src" "$pattern" "$width" "$height" "$image" || { fail "cannot make the image"; continue; }
    ras="$base.ras"

    if [ "$direction" = netpbm_writes ]; then
      # shellcheck disable=SC2086 # $opt is one option or none
      if ! pnmtorast $opt "$image" >"$ras" 2>"$base.err"; then
        fail "pnmtorast $opt failed" "$base.err"
        continue
      fi
      have_depth=$("$pnm" rashead "$ras" | cut -d' ' -f1)
      if [ "$src" = ppm ] && [ "$have_depth" != 24 ]; then
        note "pnmtorast wrote $have_depth bits (the image has 256 colours or fewer): not a 24-bit case"
        continue
      fi
      check_header "$ras" || continue
      if [ "$quirk" = type3 ]; then
        printf '\003' | dd of="$ras" bs=1 seek=23 conv=notrunc 2>/dev/null
        head="24 3 0 0"
        check_header "$ras" || continue
        head="24 1 0 0"
      fi
      covered=$((covered + 1))
      if ! rasttopnm "$ras" >"$base.netpbm.pnm" 2>"$base.err"; then
        fail "rasttopnm cannot read pnmtorast's file" "$base.err"
        continue
      fi
      for out in pam pnm; do
        if ! "$tsras" convert "$ras" "$base.tsras.$out" 2>"$base.err"; then
          fail "tsras convert to $out failed" "$base.err"
          continue
        fi
        compare "$base.tsras.$out" "$base.netpbm.pnm" "tsras ($out) and rasttopnm read different pixels"
      done
      case "$quirk" in
        partial_byte)
          keep=$((width / 8 * 8))
          [ "$keep" -gt 0 ] && compare "$base.tsras.pam" "$image" \
            "tsras and the image differ in the first $keep columns" --columns "$keep"
          ;;
        type3)
          # The B,G,R bytes pnmtorast wrote, now read as R,G,B.
          compare "$base.tsras.pam" "$image" "tsras does not read type 3 as R,G,B" --swap-rb
          ;;
        all_ink)
          "$pnm" compare "$base.netpbm.pnm" "$image" 2>/dev/null &&
            note "pnmtorast wrote this black-and-white PPM correctly: the all-ink fault did not show"
          ;;
        *) compare "$base.tsras.pam" "$image" "tsras and the image differ" ;;
      esac
      continue
    fi

    input="$image"
    if [ "$quirk" = wide ]; then
      # The file to convert is 16-bit; the image it must become, netpbm's
      # scaling of it to 8 bits, which pnmtorast must write too.
      input="$base.wide.pnm"
      image="$base.want.pnm"
      if ! { pamdepth 1023 "$base.src.pnm" | pamdepth 65535 >"$input"; } 2>"$base.err" ||
        ! pamdepth 255 "$input" >"$image" 2>"$base.err" ||
        ! pnmtorast "$image" >"$base.pnmtorast.ras" 2>"$base.err" ||
        ! rasttopnm "$base.pnmtorast.ras" >"$base.pnmtorast.pnm" 2>"$base.err"; then
        fail "pamdepth, pnmtorast or rasttopnm failed" "$base.err"
        continue
      fi
      # A black-and-white PPM meets pnmtorast's all-ink fault (see all_ink).
      if [ "$("$pnm" rashead "$base.pnmtorast.ras" | cut -d' ' -f1)" != 1 ]; then
        compare "$base.pnmtorast.pnm" "$image" "pamdepth 255 | pnmtorast | rasttopnm changed the image"
      fi
    fi
    if [ "$png" = 1 ]; then
      input="$base.src.png"
      if ! pnmtopng "$image" >"$input" 2>"$base.err"; then
        fail "pnmtopng failed" "$base.err"
        continue
      fi
    fi
    # shellcheck disable=SC2086 # $opt is "--depth N"
    if ! "$tsras" convert $opt "$input" "$ras" 2>"$base.err"; then
      fail "tsras convert $opt failed" "$base.err"
      continue
    fi
    check_header "$ras" || continue
    covered=$((covered + 1))
    # Our own reading back, alpha kept: the file holds the whole image.
    if "$tsras" convert --alpha "$ras" "$base.back.pam" 2>"$base.err"; then
      compare "$base.back.pam" "$image" "tsras reads its own file back to other pixels"
    else
      fail "tsras cannot read its own file back" "$base.err"
    fi
    if [ "$quirk" = refuses ]; then
      # Files rasttopnm refuses: it must refuse them cleanly, with its message.
      if rasttopnm "$ras" >"$base.netpbm.pnm" 2>"$base.err"; then
        note "rasttopnm now reads this file: comparing its pixels"
        compare "$base.netpbm.pnm" "$image" "rasttopnm reads other pixels than the image" --no-alpha
      elif grep -q -e "invalid depth" -e "non-standard colormap" "$base.err"; then
        [ "$pattern.$height" = gradient.1 ] && note "rasttopnm refuses the file: $(head -n 1 "$base.err")"
      else
        fail "rasttopnm failed, but not with a known refusal" "$base.err"
      fi
      continue
    fi
    if ! rasttopnm "$ras" >"$base.netpbm.pnm" 2>"$base.err"; then
      fail "rasttopnm cannot read our file" "$base.err"
      continue
    fi
    # rasttopnm writes PBM, PGM or PPM: a 32-bit file's pad byte (alpha here)
    # has nowhere to go.
    compare "$base.netpbm.pnm" "$image" "rasttopnm reads other pixels than the image" --no-alpha
  done
done

case_name=""
case "$quirk" in
  partial_byte)
    if [ "$width" -lt 8 ]; then
      note "pnmtorast drops each row's last partial byte, here the whole row (width $width): checked against rasttopnm only"
    else
      note "pnmtorast drops each row's last partial byte (width $width): checked against rasttopnm, and against the image in the first $((width / 8 * 8)) columns"
    fi
    ;;
  all_ink) note "pnmtorast writes a black-and-white PPM as all ink: checked against rasttopnm only" ;;
esac
if [ "$covered" -eq 0 ]; then
  fail "no image of this width was a case of this kind"
fi
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; files kept in $work"
  exit 1
fi
rm -rf "$work"
echo "ok: $direction $kind width $width, heights $heights, $covered image(s)"
exit 0
