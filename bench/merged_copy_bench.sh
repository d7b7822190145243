#!/usr/bin/env bash
# The disk a restore's safety copy keeps for a folder the restore merges
# into: a folder "bench" in "Packages" of MERGED_MB, of which the backup
# holds (and the restore so overwrites) OVERWRITTEN_MB; the rest was added
# after the backup and stays. Prints the disk of the kept copy as the run
# says it ("keeps N MB") and of the copy of that folder alone. With
# BEFORE=dir (a build of an earlier version) that version restores too.
#
#   bench/merged_copy_bench.sh [MERGED_MB] [OVERWRITTEN_MB]   (defaults 200 10)
#   BUILD=dir (default build). Needs mariadb-server, supervisor and about
#   4x MERGED_MB free in /var/tmp. Never run by CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
merged_mb=${1:-200}
overwritten_mb=${2:-10}
bin=${BUILD:-$root/build}
before=${BEFORE:-}
source "$root/bench/sample_installation.sh"
inst=$ZRSUITE_ROOT

folder=$inst/data/share/Packages/bench
mkdir -p "$folder"
head -c $((overwritten_mb << 20)) /dev/urandom >"$folder/overwritten.bin"
"$bin/apps/zrbackup/zrbackup" -path "$work/backup" -password bench >/dev/null 2>&1
head -c $(((merged_mb - overwritten_mb) << 20)) /dev/urandom >"$folder/left.bin"

versions=(after)
[ -n "$before" ] && versions=(before after)
for v in "${versions[@]}"; do
  build=$bin
  [ "$v" = before ] && build=$before
  rm -rf "$inst/rollback"
  "$build/apps/zrbackup/zrbackup" -restore -path "$work/backup" -password bench >"$work/output.log" 2>&1 ||
    { cat "$work/output.log" >&2; exit 1; }
  kept=$(sed -n 's/.* keeps \([0-9.]*\) MB.*/\1/p' "$work/output.log")
  copy=$(ls -d "$inst"/rollback/*/ | head -1)
  saved=$(grep -l . "$copy"/folders/*/bench/overwritten.bin 2>/dev/null | head -1 || true)
  folder_mb=$(du -sm --apparent-size "$(dirname "${saved:-$copy/none/x}")" 2>/dev/null | cut -f1 || echo 0)
  echo "$v: the copy keeps $kept MB; its copy of the merged folder ${folder_mb:-0} MB (folder $merged_mb MB, backup $overwritten_mb MB)"
done
