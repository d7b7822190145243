#!/usr/bin/env bash
# How long a -password value is readable by other users in
# /proc/PID/cmdline before zrbackup blanks it (bench/argv_bench.cpp), and
# how many shared libraries the program loads first (ldd, and the child's
# /proc/PID/maps at the moment the value is gone). Prints the machine's load
# with the figures: the window grows with it. Each program is measured as it
# runs on the machine as it is, and then (as root) at the highest priority
# (nice -20, which the child inherits), the nearest to an idle machine that
# a busy one allows.
#
#   bench/argv_window.sh [RUNS] [PROGRAM...]
#     RUNS     runs per program (default 500)
#     PROGRAM  default the build's zrbackup; give an older build's too to compare
#   BUILD=dir (default build). Runs on an empty installation in a temporary
#   folder: nothing is backed up, each run is killed once the value is gone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
runs=${1:-500}
shift || true
programs=("$@")
((${#programs[@]})) || programs=("$build/apps/zrbackup/zrbackup")
bench=$build/bench/argv_bench
[ -x "$bench" ] || { echo "argv_window: build the target argv_bench first" >&2; exit 1; }

work=$(mktemp -d /tmp/zrargvbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for program in "${programs[@]}"; do
  echo "$program: ldd lists $(ldd "$program" | wc -l) libraries"
  echo -n "as is:     "; "$bench" "$program" "$runs" "$work"
  if [ "$(id -u)" -eq 0 ]; then
    echo -n "nice -20:  "; nice -n -20 "$bench" "$program" "$runs" "$work"
  fi
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
