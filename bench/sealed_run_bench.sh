#!/usr/bin/env bash
# A whole backup and a whole restore, sealed (-seal) against plain, of an
# installation with DATA_MB of data folders (half text that compresses,
# half random bytes that do not) and a database of about DB_MB (rows of
# event text with a short random field, as a server's own tables are):
#
#   backup plain    zrbackup -path ... -password ...
#   backup sealed   the same with -seal: every file sealed as it is written
#   restore plain / restore sealed   zrbackup -restore of a backup of each form
#
# Every round runs each in turn (interleaved), so the machine's load hits
# them alike; each figure is the median of RUNS rounds with the median
# 1-minute load at its starts beside it, and the largest resident size
# (GNU time: the program and the tools it starts) of its rounds. Then the
# time ratios sealed/plain and the size of the sealed database file against
# the plain one.
#
#   bench/sealed_run_bench.sh [RUNS] [DATA_MB] [DB_MB]   (defaults 3 512 256)
#   BUILD=dir (default build). Needs mariadb-server, supervisor and about
#   8x DATA_MB + 6x DB_MB free in /var/tmp. Never run by CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
data_mb=${2:-512}
db_mb=${3:-256}
bin=${BUILD:-$root/build}
source "$root/bench/sample_installation.sh"
inst=$ZRSUITE_ROOT

echo "== filling: $data_mb MB of data folders (half text, half random), about $db_mb MB of database" >&2
dir=$inst/data/dat/bench
mkdir -p "$dir"
half=$((data_mb / 2))
head -c $((half << 20)) /dev/urandom >"$dir/random"
python3 - "$dir/text" "$half" <<'PY'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
words = ["host", "event", "task", "policy", "update", "Ereignis", "auf", "PC", "installed", "failed", "agent"]
with open(path, "w") as out:
    written = 0
    while written < mb << 20:
        line = "%d %s %s\n" % (rnd.randrange(10**9), " ".join(rnd.choice(words) for _ in range(12)), rnd.randrange(10**6))
        out.write(line)
        written += len(line)
PY
# About 1.3 KB a row: 1 KB of event text, 256 random bytes.
rows=$((db_mb * 1024 * 10 / 13))
sql zrsrv_db -e "CREATE TABLE bench_events (id BIGINT PRIMARY KEY, host_id INT NOT NULL, body TEXT, payload BLOB)"
insert_rows bench_events "$rows" "seq, 1 + seq % 1500, REPEAT(CONCAT('Ereignis ', seq, ' auf PC '), 40), RANDOM_BYTES(256)"
sync

most() { sort -g | tail -1; }
declare -A seconds loads peaks
# Runs the program with "$@" under GNU time and adds its time, its peak
# resident size and the load at its start to figure $1.
measure() {
  local name=$1
  shift
  loads[$name]+="$(load) "
  /usr/bin/time -f '%e %M' -o "$work/time" "$bin/apps/zrbackup/zrbackup" "$@" -password bench >"$work/output.log" 2>&1 ||
    { cat "$work/output.log" >&2; exit 1; }
  read -r s kb <"$work/time"
  seconds[$name]+="$s "
  peaks[$name]+="$((kb / 1024)) "
}

# The backups every restore restores.
"$bin/apps/zrbackup/zrbackup" -path "$work/kept-plain" -password bench >/dev/null
"$bin/apps/zrbackup/zrbackup" -path "$work/kept-sealed" -seal -password bench >/dev/null
plain_db=$(stat -c %s "$work/kept-plain/orvsqldb.bkp")
sealed_db=$(stat -c %s "$work/kept-sealed/orvsqldb.bkp")
echo "== backups: plain $(du -sm "$work/kept-plain" | cut -f1) MB, sealed $(du -sm "$work/kept-sealed" | cut -f1) MB; $runs rounds" >&2

for ((r = 0; r < runs; r++)); do
  for form in plain sealed; do
    rm -rf "$work/backup"
    sync
    if [ $form = sealed ]; then measure "backup $form" -path "$work/backup" -seal; else measure "backup $form" -path "$work/backup"; fi
  done
  rm -rf "$work/backup"
  for form in plain sealed; do
    sync
    measure "restore $form" -restore -path "$work/kept-$form"
  done
  echo "  round $((r + 1)) done" >&2
done

of() { tr ' ' '\n' <<<"$1" | grep .; }
printf '%-16s %9s %6s %8s\n' figure seconds load peak_MB
for name in "backup plain" "backup sealed" "restore plain" "restore sealed"; do
  printf '%-16s %9.1f %6.2f %8d\n' "$name" "$(of "${seconds[$name]}" | median)" "$(of "${loads[$name]}" | median)" \
    "$(of "${peaks[$name]}" | most)"
done
for what in backup restore; do
  printf '%-16s %9.2fx\n' "$what ratio" "$(awk "BEGIN { print $(of "${seconds[$what sealed]}" | median) / $(of "${seconds[$what plain]}" | median) }")"
done
printf '%-16s %9.3fx  (%d of %d bytes)\n' "database size" "$(awk "BEGIN { print $sealed_db / $plain_db }")" "$sealed_db" "$plain_db"
