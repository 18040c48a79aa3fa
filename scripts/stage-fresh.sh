#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fresh stage: the README's two commands (scripts/demo.sh, then
# scripts/test.sh without this stage) on a new, minimal Debian bookworm
# system, as root, from a checkout in a directory only root may enter. What a
# developer's machine has installed by hand, or lets everyone reach, is not
# there.
#
# The system is a debootstrap tree (variant minbase). The base tree is made
# once and kept under TS_FRESH_CACHE, named by a key of what went into it
# (suite, variant, mirror, extra packages), so a change of any of them makes
# a new one. Each run copies the base tree, clones this checkout's HEAD into
# /root/private/tsraster (mode 700), mounts /proc, /sys and /dev into the
# copy, and runs the two commands there with chroot. The mounts come off
# again however the run ends; the copy is removed after it (TS_FRESH_KEEP=1
# keeps it).
#
# Results: fresh.txt holds a line for each command (pass or fail NAME), and
# the inner run's result files come back as fresh-LABEL.txt, so the summary
# of scripts/test.sh counts the inner tests. The inner logs are copied to
# build/logs/fresh/.
#
#   TS_FRESH_CACHE     where base trees and downloaded packages are kept
#                      (default /var/cache/tsraster-fresh)
#   TS_FRESH_WORK      where the run's tree is made (default /var/tmp/tsraster-fresh)
#   TS_FRESH_MIRROR    the Debian archive (default: the one apt on this machine uses)
#   TS_FRESH_KEEP      1: leave the run's tree in place
#   TS_STAGES_BUT_FRESH  the stages the inner run runs (scripts/test.sh sets it)
#   TS_JOBS, FUZZ_SECONDS  passed on to the inner run
#
# Needs root, about 10 minutes, and a few GB of disk. Reads no input.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
exec </dev/null
root=$(pwd)
results=${TS_RESULTS_DIR:-$root/build/logs/results}
inner_stages=${TS_STAGES_BUT_FRESH:-native win32 sanitize fuzz interop python}
case " $inner_stages " in *" fresh "*) echo "stage-fresh: the inner run must leave this stage out" >&2; exit 2 ;; esac
cache=${TS_FRESH_CACHE:-/var/cache/tsraster-fresh}
work=${TS_FRESH_WORK:-/var/tmp/tsraster-fresh}
suite=bookworm variant=minbase extra=""
started=$SECONDS
phase() { echo "== fresh: $1 ($((SECONDS - started)) s)"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "stage-fresh: needs root (debootstrap, chroot and mounts)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || scripts/deps.sh fresh
command -v git >/dev/null || scripts/deps.sh fresh

# The archive apt here uses: the first Debian suite of its sources.
archive_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ { u = $2 } /^Suites:/ && u != "" && $2 !~ /security/ { print u; exit }')
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $3 !~ /security/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
  echo "${uri:-http://deb.debian.org/debian}"
}
mirror=${TS_FRESH_MIRROR:-$(archive_mirror)}

# Never remove a tree with anything mounted inside it: under a bind mount of
# /dev lie the host's own device files.
mounted_under() { awk -v p="$1/" 'index($5 "/", p) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; }
remove_tree() {
  [ -e "$1" ] || return 0
  if mounted_under "$1"; then
    echo "stage-fresh: $1 still has mounts inside; not removed" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# ---- The base tree, made once per key ----------------------------------------
key=$(printf '%s\n' "$suite" "$variant" "$mirror" "$extra" "$(debootstrap --version)" | sha256sum | cut -c1-16)
base=$cache/base-$suite-$key
if [ ! -f "$base/.complete" ]; then
  phase "debootstrap $variant $suite from $mirror into $base"
  remove_tree "$base"
  mkdir -p "$cache"
  debootstrap --variant="$variant" ${extra:+--include="$extra"} "$suite" "$base.partial" "$mirror" \
    >"$cache/debootstrap-$key.log" 2>&1 || {
    tail -n 20 "$cache/debootstrap-$key.log" >&2
    umount -R "$base.partial/proc" "$base.partial/sys" 2>/dev/null || true
    remove_tree "$base.partial" || true
    echo "stage-fresh: debootstrap failed (log: $cache/debootstrap-$key.log)" >&2
    exit 1
  }
  rm -rf "$base.partial/var/cache/apt/archives/"*.deb
  mv "$base.partial" "$base"
  touch "$base/.complete"
fi

# ---- The run's tree ----------------------------------------------------------
tree=$work/root
mounts=()
unmount_all() {
  local i m
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m=${mounts[$i]}
    umount -R "$m" 2>/dev/null && continue
    # Something inside the tree still runs (a wineserver lingers after Wine):
    # end what has its root there, then try again; detach as a last resort.
    for pid in /proc/[0-9]*; do
      if [ "$(readlink "$pid/root" 2>/dev/null)" = "$tree" ]; then kill -9 "${pid#/proc/}" 2>/dev/null || true; fi
    done
    sleep 1
    umount -R "$m" 2>/dev/null || umount -R -l "$m" || echo "stage-fresh: cannot unmount $m" >&2
  done
  mounts=()
}
finish() {
  local status=$?
  unmount_all
  if [ "${TS_FRESH_KEEP:-0}" != 1 ]; then remove_tree "$tree" || status=1; fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

phase "copying the base tree to $tree"
remove_tree "$tree"
mkdir -p "$work"
cp -a "$base" "$tree"
rm -f "$tree/.complete"
# How this machine reaches the archive (sources, proxy, date checks), and its
# name servers; nothing else of its configuration.
cp /etc/resolv.conf "$tree/etc/resolv.conf" 2>/dev/null || true
sources=(/etc/apt/sources.list.d/*.sources)
if [ ${#sources[@]} -ne 0 ]; then
  cp "${sources[@]}" "$tree/etc/apt/sources.list.d/"
  : >"$tree/etc/apt/sources.list"
fi
apt-config dump | grep -E '^Acquire::(([a-z]+::)?Proxy|Check-Valid-Until|Check-Date) ' \
  >"$tree/etc/apt/apt.conf.d/90fresh-archive" || true

checkout=/root/private/tsraster
mkdir -p "$tree/root/private"
chmod 700 "$tree/root" "$tree/root/private"
phase "cloning $(git rev-parse --short HEAD) into $checkout"
git clone -q --no-hardlinks "$root" "$tree$checkout"

# Downloaded packages are kept between runs: only the download is saved, apt
# still installs every package the scripts ask for.
mkdir -p "$cache/archives/partial"
mount -t proc proc "$tree/proc"; mounts+=("$tree/proc")
mount --rbind /sys "$tree/sys"; mount --make-rslave "$tree/sys"; mounts+=("$tree/sys")
mount --rbind /dev "$tree/dev"; mount --make-rslave "$tree/dev"; mounts+=("$tree/dev")
mount --bind "$cache/archives" "$tree/var/cache/apt/archives"; mounts+=("$tree/var/cache/apt/archives")

# A new root login's environment, and the stages without this one.
env_inner=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
           TS_STAGES="$inner_stages")
[ -z "${TS_JOBS:-}" ] || env_inner+=(TS_JOBS="$TS_JOBS")
[ -z "${FUZZ_SECONDS:-}" ] || env_inner+=(FUZZ_SECONDS="$FUZZ_SECONDS")
[ -z "${CI:-}" ] || env_inner+=(CI="$CI")
# How this machine reaches the npm registry: the certificate authorities it
# adds to the system's (those of an egress proxy), for Node's TLS in the tree.
extra_ca=()
for crt in /usr/local/share/ca-certificates/*.crt ${NODE_EXTRA_CA_CERTS:-}; do
  [ -f "$crt" ] && extra_ca+=("$crt")
done
if [ ${#extra_ca[@]} -ne 0 ]; then
  mkdir -p "$tree/etc/ssl"
  cat "${extra_ca[@]}" >"$tree/etc/ssl/fresh-extra-ca.pem"
  env_inner+=(NODE_EXTRA_CA_CERTS=/etc/ssl/fresh-extra-ca.pem)
fi

mkdir -p "$results"
rm -f "$results"/fresh.txt "$results"/fresh-*.txt
status=0
for command in scripts/demo.sh scripts/test.sh; do
  phase "$command, in the fresh tree"
  rc=0
  chroot "$tree" /usr/bin/env -i "${env_inner[@]}" /bin/bash -c "cd $checkout && exec $command" </dev/null \
    2>&1 | tee "$work/output" || rc=$?
  if [ "$rc" -eq 0 ]; then
    printf 'pass\t%s\n' "$command" >>"$results/fresh.txt"
  else
    printf 'fail\t%s (exit %d)\n' "$command" "$rc" >>"$results/fresh.txt"
    echo "stage-fresh: $command failed in the fresh tree (exit $rc)" >&2
    status=1
  fi
done
# Inner stages that failed outside any test (a build, an install step) have no
# result file of their own: their summary lines come across as failures.
sed -n 's/^   failed: \([a-z0-9]*\): outside any test.*/fail\tstage \1 outside any test (build\/logs\/fresh\/\1.log)/p' \
  "$work/output" >>"$results/fresh.txt"

# The inner run's results and logs, for the summary and for reading.
inner_logs=$tree$checkout/build/logs
for f in "$inner_logs"/results/*.txt; do cp "$f" "$results/fresh-$(basename "$f")"; done
rm -rf "$root/build/logs/fresh"
logs=("$inner_logs"/*.log)
if [ ${#logs[@]} -ne 0 ]; then
  mkdir -p "$root/build/logs/fresh"
  cp "${logs[@]}" "$root/build/logs/fresh/"
fi
for f in "$results"/fresh-*.txt; do
  awk -F'\t' -v l="$(basename "$f" .txt)" '$1 == "fail" { print "stage-fresh: failed in the fresh tree: " l ": " $2 }' "$f" >&2
done
phase "done"
exit "$status"
