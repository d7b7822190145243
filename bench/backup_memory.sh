#!/usr/bin/env bash
# Peak memory of a whole backup and restore as the data folders grow in
# number of files: a sample installation (private MariaDB, the suite's
# services) whose data folder gets N small files, backed up and restored
# with the program's largest resident size (GNU time) printed for each N.
# Usage: bench/backup_memory.sh [N ...]   (default: 1000 100000 300000)
# ZR_BUILD_DIR chooses the build folder (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${ZR_BUILD_DIR:-$root/build}
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 100000 300000)
# shellcheck source=bench/sample_installation.sh
. "$root/bench/sample_installation.sh"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
printf '%-9s %-14s %-14s\n' files backup_peak_MB restore_peak_MB
made=0
for n in "${counts[@]}"; do
  many=$ZRSUITE_ROOT/data/dat/many
  mkdir -p "$many"
  # 1000 files a folder, as a server's own data tends to be spread.
  python3 - "$many" "$made" "$n" <<'PY'
import os, sys
top, start, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(start, end):
    d = os.path.join(top, "d%04d" % (i // 1000))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d" % i), "w") as f:
        f.write("x" * 64)
PY
  made=$n
  rm -rf "$work/backup"
  b=$(peak "$bin/apps/zrbackup/zrbackup" -path "$work/backup" -password bench)
  r=$(peak "$bin/apps/zrbackup/zrbackup" -restore -path "$work/backup" -password bench)
  printf '%-9s %-14s %-14s\n' "$n" "$((b / 1024))" "$((r / 1024))"
done
