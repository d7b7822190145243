#!/usr/bin/env bash
# How long the server's services are held during a whole backup, online
# (btrfs: a snapshot, the data folders copied afterwards; ext4 and XFS: a
# two-pass copy, the second pass while held) against offline (everything
# copied while held), on an installation whose root is a loop-mounted
# btrfs, XFS or ext4 image, with its services running (stand-ins under
# supervisord) and its database on a private MariaDB server. The held time
# is the guard's own measure in the trace ("Services released, held for
# X s": from the first suspend or stop to the last resume or start), taken
# around a real run; the run's total time is measured around the program.
# The second pass's own time, from its trace line, is shown beside it.
#
#   bench/online_bench.sh [RUNS] [FILESYSTEMS] [SETS]
#     RUNS         runs per figure (default 3; the median is shown)
#     FILESYSTEMS  default "btrfs xfs ext4"
#     SETS         data added to the sample installation's ~15 MB and 3 000
#                  files, default "0 500M 2G 10k 100k 100k1":
#                  0 nothing; 500M, 2G large files of random data;
#                  10k, 100k small files (4 KiB) in folders of 100;
#                  100k1 the 100k files, 1 % of them (1 000) appended to
#                  again and again until the services are held
#   BUILD=dir (default build). TRACES=dir keeps each run's trace there. Needs root (loop mounts), mariadb-server,
#   supervisor, btrfs-progs, xfsprogs, e2fsprogs, and about 3x the largest set free in
#   /var/tmp. Never run by CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
filesystems=${2:-"btrfs xfs ext4"}
sets=${3:-"0 500M 2G 10k 100k 100k1"}
build=${BUILD:-$root/build}
zrbackup=$build/apps/zrbackup/zrbackup
zrsuite=$build/tools/zrsuite/zrsuite
[ "$(id -u)" -eq 0 ] || { echo "online_bench: needs root for the loop mounts" >&2; exit 1; }

work=$(mktemp -d /var/tmp/zronlinebench.XXXXXX)
mnt=$work/volume
inst=$mnt/fleetdesk
cleanup() {
  "$root/scripts/services" stop "$inst" >/dev/null 2>&1 || true
  mountpoint -q "$mnt" && umount "$mnt"
  "$root/scripts/mariadb" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

socket=$("$root/scripts/mariadb" start "$work/db")

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The data of a set, in a folder of the data folder "Internal".
fill() {
  local set=$1 dir=$inst/data/dat/bench
  rm -rf "$dir"
  mkdir -p "$dir"
  case $set in
    0) ;;
    *M|*G)
      local mb=${set%[MG]}
      [ "${set: -1}" = G ] && mb=$((mb * 1024))
      head -c $((128 << 20)) /dev/urandom >"$dir/large-0"
      for ((i = 1; i < mb / 128; i++)); do cp --reflink=never "$dir/large-0" "$dir/large-$i"; done
      ;;
    *k|*k1)
      local n=${set%1}
      n=$((${n%k} * 1000))
      # One split per folder: 100 files of 4 KiB each, one process per folder.
      head -c $((100 * 4096)) /dev/urandom >"$work/small"
      for ((d = 0; d < n / 100; d++)); do
        mkdir "$dir/d$d"
        split -b 4096 -d -a 2 "$work/small" "$dir/d$d/f"
      done
      ;;
  esac
  sync
}

# Appends to 1 % of the files of a "k1" set until the run holds the
# services: they change during the first pass of a two-pass copy.
churn() {
  local trace=$1 dir=$inst/data/dat/bench
  while ! grep -q "Services held" "$trace" 2>/dev/null; do
    for f in "$dir"/d[0-9]/f*; do echo x >>"$f"; done
  done
}

# One backup; prints "held total second-pass" in seconds ("-" when the run
# made no second pass).
backup() {
  local trace=$work/trace.log target=$work/backup start end churner=
  rm -rf "$target" "$trace"
  if [[ $set == *k1 && " $* " == *" -online "* ]]; then churn "$trace" & churner=$!; fi
  start=$(date +%s.%N)
  "$zrbackup" -path "$target" -password bench "$@" -tl 4 -tf "$trace" >"$work/output.log" 2>&1 ||
    { [ -n "$churner" ] && kill "$churner"; cat "$work/output.log" >&2; exit 1; }
  end=$(date +%s.%N)
  [ -n "$churner" ] && { kill "$churner" 2>/dev/null || true; wait "$churner" 2>/dev/null || true; }
  held=$(sed -n 's/.*Services released, held for \([0-9.]*\) s.*/\1/p' "$trace" | tail -1)
  second=$(sed -n 's/.*Second pass: .* in \([0-9.]*\) s.*/\1/p' "$trace" | tail -1)
  sed -n 's/.*\(Second pass: .*\)/  \1/p' "$trace" >&2
  echo "$held $(awk "BEGIN { print $end - $start }") ${second:--}"
  if [ -n "${TRACES:-}" ]; then
    mkdir -p "$TRACES"
    cp "$trace" "$TRACES/$fs-$set-$([[ " $* " == *" -online "* ]] && echo online || echo offline)-$(date +%s).log"
  fi
  rm -rf "$target"
}

printf '%-6s %-6s %12s %12s %12s %12s %12s\n' fs data offline_held offline_run online_held online_run second_pass
for fs in $filesystems; do
  truncate -s 12G "$work/image"
  if [ "$fs" = ext4 ]; then force=-F; else force=-f; fi
  "/usr/sbin/mkfs.$fs" -q "$force" "$work/image" >/dev/null
  mkdir -p "$mnt"
  mount -o loop "$work/image" "$mnt"
  mkdir -p "$inst"
  # On btrfs the data root is a subvolume of its own, as an administrator sets it up.
  [ "$fs" = btrfs ] && btrfs subvolume create "$inst/data" >/dev/null
  "$zrsuite" init --root "$inst" --db-socket "$socket" >/dev/null
  export ZRSUITE_ROOT=$inst
  "$root/scripts/services" start "$inst" "$build/tools/zrsrvd/zrsrvd" >/dev/null
  for set in $sets; do
    fill "$set"
    off_held=() off_run=() on_held=() on_run=() on_second=()
    for ((r = 0; r < runs; r++)); do
      read -r h t p < <(backup)
      off_held+=("$h") off_run+=("$t")
      read -r h t p < <(backup -online)
      on_held+=("$h") on_run+=("$t") on_second+=("$p")
    done
    printf '%-6s %-6s %12s %12s %12s %12s %12s\n' "$fs" "$set" \
      "$(printf '%s\n' "${off_held[@]}" | median)" "$(printf '%s\n' "${off_run[@]}" | median)" \
      "$(printf '%s\n' "${on_held[@]}" | median)" "$(printf '%s\n' "${on_run[@]}" | median)" \
      "$(printf '%s\n' "${on_second[@]}" | median)"
  done
  "$root/scripts/services" stop "$inst" >/dev/null
  umount "$mnt"
  rm -f "$work/image"
  # The database is the same installation's on every file system: start afresh.
  "$root/scripts/mariadb" stop "$work/db" >/dev/null
  rm -rf "$work/db"
  socket=$("$root/scripts/mariadb" start "$work/db")
done
