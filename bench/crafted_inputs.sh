#!/usr/bin/env bash
# Time and peak memory of the checks of crafted backup folders: a sample
# installation (private MariaDB, the suite's services) is backed up, the
# crafted folders of tests/support/crafted_backups.h are made from that
# backup, and each is given to -verify, to -restore and to -restore
# -allow_unsigned; every run is refused but the last of the unsigned backup,
# which restores it as asked. Prints one line a folder
# and run: seconds, peak resident MB (GNU time), exit status. (The tests
# check that the installation stays unchanged: tests/e2e/trust_e2e_test.cpp.)
# Usage: bench/crafted_inputs.sh   (ZR_BUILD_DIR chooses the build folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${ZR_BUILD_DIR:-$root/build}
# shellcheck source=bench/sample_installation.sh
. "$root/bench/sample_installation.sh"

password=bench
"$bin/apps/zrbackup/zrbackup" -path "$work/backup" -password "$password" >/dev/null

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %-24s %8s %8s %5s\n' folder run seconds peak_MB exit
"$bin/bench/crafted_folders" "$work/backup" "$work/crafted" "$password" | while read -r name folder; do
  for run in "-verify" "-restore" "-restore -allow_unsigned"; do
    # shellcheck disable=SC2086
    stats=$(/usr/bin/time -f '%e %M %x' "$bin/apps/zrbackup/zrbackup" $run -path "$folder" -password "$password" \
              2>&1 >/dev/null | tail -1) || true
    read -r seconds kb code <<<"$stats"
    printf '%-18s %-24s %8s %8s %5s\n' "$name" "$run" "$seconds" "$((kb / 1024))" "$code"
  done
  rm -rf "$folder"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
