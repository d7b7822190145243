#!/usr/bin/env bash
# The database step against the stock tools (mariadb-dump and mariadb,
# mydumper and myloader) on a database of about SIZE_MB megabytes (default
# 1024): starts a private server, provisions an installation on it, fills
# the server's database, runs db_bench, stops the server.
# Usage: bench/db_bench.sh [SIZE_MB] [RUNS] [DB_BENCH_OPTION...]
#   (BUILD=dir, default build; e.g. --threads 4 for mydumper and myloader)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-1024}
runs=${2:-3}
shift $(($# < 2 ? $# : 2))
build=${BUILD:-$root/build}
work=$(mktemp -d /tmp/zrdbbench.XXXXXX)
trap '"$root/scripts/mariadb" stop "$work/db" || true; rm -rf "$work"' EXIT

# Both sides run against the same server settings.
socket=$("$root/scripts/mariadb" start "$work/db" -- --innodb-buffer-pool-size=1G --innodb-log-file-size=512M)
"$build/tools/zrsuite/zrsuite" init --root "$work/installation" --db-socket "$socket" >/dev/null

# About 3 KB a row: 1 KB of text that compresses, 2 KB of random bytes that
# do not; added in transactions of 20000 rows.
rows=$((size_mb * 1024 / 3))
echo "== filling zrsrv_db with $rows rows (about $size_mb MB)"
sql() { mariadb --no-defaults --socket="$socket" --user=root zrsrv_db -e "$1"; }
sql "CREATE TABLE bench_events (id BIGINT PRIMARY KEY, host_id INT NOT NULL, body TEXT, payload BLOB)
     ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"
for ((first = 1; first <= rows; first += 20000)); do
  last=$((first + 19999 < rows ? first + 19999 : rows))
  sql "INSERT INTO bench_events SELECT seq, 1 + seq % 1500,
         REPEAT(CONCAT('Ereignis ', seq, ' auf Büro-PC — '), 30), CONCAT(RANDOM_BYTES(1024), RANDOM_BYTES(1024))
       FROM seq_${first}_to_${last}"
done
sql "ANALYZE TABLE bench_events" >/dev/null
sql "SELECT ROUND(SUM(DATA_LENGTH + INDEX_LENGTH) / 1048576) AS 'database MB' FROM information_schema.TABLES
     WHERE TABLE_SCHEMA = 'zrsrv_db'"

echo "== measuring ($runs runs)"
"$build/apps/zrbackup/db_bench" --root "$work/installation" --socket "$socket" --dir "$work" --runs "$runs" "$@"
