#!/usr/bin/env bash
# A whole offline backup and a whole restore of an installation with DATA_MB
# of data folders (large files of random data in "Internal", a folder a
# restore replaces whole) and a database of about DB_MB, against the same
# work by hand and against the limit:
#
#   backup      zrbackup -path ... -password ...
#   by hand     cp -a of the data folders + mariadb-dump + sync
#   restore     zrbackup -restore of that backup; its services-held time is
#               the guard's own measure in the trace ("Services released,
#               held for X s")
#   sealed      the same of a backup made with -seal (its files are opened
#               into a checked copy, then moved into the installation)
#   by hand     cp -a of the copied data folders into a fresh folder +
#               mariadb loading the dump into a fresh database + sync
#   limit       cat of the same bytes (the data folders' files and the
#               backup's database file) into a fresh folder + sync
#
# Every round runs each in turn (interleaved), so the machine's load hits
# them alike; each figure is the median of RUNS rounds with the median
# 1-minute load at its starts beside it. With BEFORE=dir (a build of an
# earlier version) that version's backup and restore run in the same
# rounds.
#
# With PROFILE=prefix, one more backup, restore and sealed restore of this
# build run under perf (prefix.backup.data, prefix.restore.data,
# prefix.restore-sealed.data; the program and the tools it starts, not the
# database server), and their console output, whose lines end with each
# step's time, goes beside them (prefix.*.log). With ONLY=restore the
# backups are made once and only the restores are measured.
#
#   bench/whole_run_bench.sh [RUNS] [DATA_MB] [DB_MB]   (defaults 3 2048 1024)
#   BUILD=dir (default build). Needs mariadb-server, supervisor and about
#   10x DATA_MB + 7x DB_MB free in /var/tmp. Never run by CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
data_mb=${2:-2048}
db_mb=${3:-1024}
bin=${BUILD:-$root/build}
before=${BEFORE:-}
source "$root/bench/sample_installation.sh"
inst=$ZRSUITE_ROOT

echo "== filling: $data_mb MB of data folders, about $db_mb MB of database" >&2
dir=$inst/data/dat/bench
mkdir -p "$dir"
head -c $((128 << 20)) /dev/urandom >"$dir/large-0"
for ((i = 1; i < data_mb / 128; i++)); do cp --reflink=never "$dir/large-0" "$dir/large-$i"; done
# About 3 KB a row: 1 KB of text that compresses, 2 KB of random bytes.
rows=$((db_mb * 1024 / 3))
sql zrsrv_db -e "CREATE TABLE bench_events (id BIGINT PRIMARY KEY, host_id INT NOT NULL, body TEXT, payload BLOB)"
insert_rows bench_events "$rows" "seq, 1 + seq % 1500,
  REPEAT(CONCAT('Ereignis ', seq, ' auf PC '), 40), CONCAT(RANDOM_BYTES(1024), RANDOM_BYTES(1024))"
sync

declare -A seconds loads
# Runs "$@" and adds its time and the load at its start to figure $1.
measure() {
  local name=$1 start end
  shift
  loads[$name]+="$(load) "
  start=$(date +%s.%N)
  "$@" >"$work/output.log" 2>&1 || { cat "$work/output.log" >&2; exit 1; }
  end=$(date +%s.%N)
  seconds[$name]+="$(awk "BEGIN { print $end - $start }") "
}

# backup BUILD [OPTION...]
backup() { rm -rf "$work/backup"; "$1/apps/zrbackup/zrbackup" -path "$work/backup" -password bench -tl 4 -tf "$work/trace.log" "${@:2}"; }
# restore BUILD [KEPT]: restores $work/kept, or $work/KEPT.
restore() {
  rm -f "$work/trace.log"
  "$1/apps/zrbackup/zrbackup" -restore -path "$work/${2:-kept}" -password bench -tl 4 -tf "$work/trace.log"
}
held() { sed -n 's/.*Services released, held for \([0-9.]*\) s.*/\1/p' "$work/trace.log" | tail -1; }
by_hand_backup() {
  rm -rf "$work/hand"
  mkdir -p "$work/hand"
  cp -a "$inst/data" "$work/hand/data"
  mariadb-dump --no-defaults --socket="$socket" --user=root --single-transaction zrsrv_db >"$work/hand/db.sql"
  sync
}
by_hand_restore() {
  rm -rf "$work/hand-restored"
  cp -a "$work/hand/data" "$work/hand-restored"
  sql -e "DROP DATABASE IF EXISTS hand_restored; CREATE DATABASE hand_restored"
  sql hand_restored <"$work/hand/db.sql"
  sync
}
limit() {
  rm -rf "$work/limit"
  mkdir -p "$work/limit"
  local n=0
  while IFS= read -r -d '' f; do cat "$f" >"$work/limit/$((n++))"; done < <(find "$inst/data" -type f -print0)
  cat "$work/kept/orvsqldb.bkp" >"$work/limit/db"
  sync
}

# The backups every restore restores.
backup "$bin" >/dev/null 2>&1
mv "$work/backup" "$work/kept"
backup "$bin" -seal >/dev/null 2>&1
mv "$work/backup" "$work/kept-sealed"
echo "== backup: $(du -sm "$work/kept" | cut -f1) MB, sealed $(du -sm "$work/kept-sealed" | cut -f1) MB; $runs rounds" >&2

# The work by hand restores what the work by hand backed up.
[ "${ONLY:-}" = restore ] && by_hand_backup

versions=(after)
[ -n "$before" ] && versions=(before after)
build_of() { [ "$1" = before ] && echo "$before" || echo "$bin"; }
for ((r = 0; r < runs; r++)); do
  if [ "${ONLY:-}" != restore ]; then
    for v in "${versions[@]}"; do
      measure "backup $v" backup "$(build_of "$v")"
      rm -rf "$work/backup"
    done
    measure "backup by hand" by_hand_backup
    measure "limit (cat + sync)" limit
    rm -rf "$work/limit"
  fi
  for v in "${versions[@]}"; do
    for form in "" sealed; do
      name="restore $v${form:+ $form}"
      sync
      measure "$name" restore "$(build_of "$v")" "kept${form:+-$form}"
      seconds["$name held"]+="$(held) "
      loads["$name held"]=${loads["$name"]}
      cp "$work/trace.log" "$work/trace $name.log"
    done
  done
  measure "restore by hand" by_hand_restore
  rm -rf "$work/hand-restored"
  echo "  round $((r + 1)) done" >&2
done

printf '%-24s %9s %6s\n' figure seconds load
for name in "backup before" "backup after" "backup by hand" "limit (cat + sync)" \
  "restore before" "restore before held" "restore before sealed" "restore before sealed held" \
  "restore after" "restore after held" "restore after sealed" "restore after sealed held" "restore by hand"; do
  [ -n "${seconds[$name]:-}" ] || continue
  printf '%-24s %9.1f %6.1f\n' "$name" "$(tr ' ' '\n' <<<"${seconds[$name]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${loads[$name]}" | grep . | median)"
done

# Where the last round's restores spent their time, by the run's own
# measures in its trace (the data folders' copies summed; a build before
# the plain checked copy named a sealed backup's "UnsealedCopy").
for name in "restore before" "restore before sealed" "restore after" "restore after sealed"; do
  [ -f "$work/trace $name.log" ] || continue
  printf '%-24s ' "$name"
  sed -n 's/.*<- \(VerifyBackup\|CheckedCopy\|UnsealedCopy\|SafetyCopy::Make\|CopyFolder\|ProcessSQL_MySql\|SomeFastCopies\) (\([0-9]*\) ms).*/\1 \2/p' \
    "$work/trace $name.log" | awk '{ ms[$1] += $2; if (!($1 in seen)) { seen[$1] = 1; order[n++] = $1 } }
      END { for (i = 0; i < n; i++) printf "%s %.1f s  ", order[i], ms[order[i]] / 1000; print "" }'
done

if [ -n "${PROFILE:-}" ]; then
  for what in backup restore restore-sealed; do
    [ "$what" = backup ] && [ "${ONLY:-}" = restore ] && continue
    rm -rf "$work/backup"
    case $what in
      backup) args=(-path "$work/backup") ;;
      restore) args=(-restore -path "$work/kept") ;;
      restore-sealed) args=(-restore -path "$work/kept-sealed") ;;
    esac
    perf record -q -F 499 -g -o "$PROFILE.$what.data" -- "$bin/apps/zrbackup/zrbackup" "${args[@]}" -password bench \
      >"$PROFILE.$what.log" 2>&1 || { cat "$PROFILE.$what.log" >&2; exit 1; }
    echo "== $what under perf (load $(load)); its steps in $PROFILE.$what.log"
    perf report -i "$PROFILE.$what.data" --stdio --no-children --sort comm,dso --percent-limit 3 2>/dev/null | grep -v '^#' | grep . | head -12
    perf report -i "$PROFILE.$what.data" --stdio --no-children --sort sym --percent-limit 2 -g none 2>/dev/null | grep -v '^#' | grep . | head -15
  done
fi
