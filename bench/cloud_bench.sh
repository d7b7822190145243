#!/usr/bin/env bash
# The S3 driver against curl on the local S3 peer: starts a private peer,
# runs cloud_bench with a file of SIZE_MB megabytes (default 1024), stops
# the peer. With --upload-step, the cloud backup's upload step (the archive
# packed as it goes up) against curl instead; with --download-step, the
# cloud restore's download step (the archive unpacked as it comes down)
# against downloading it into a file first, and curl.
# Usage: bench/cloud_bench.sh [SIZE_MB] [RUNS] [--upload-step|--download-step]   (BUILD=dir, default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-1024}
runs=${2:-3}
build=${BUILD:-$root/build}
work=$(mktemp -d /var/tmp/zrcloudbench.XXXXXX)
trap '"$root/scripts/cloudpeers" stop "$work/peer" || true; rm -rf "$work"' EXIT

port=$("$root/scripts/cloudpeers" start s3 "$work/peer" --bucket bench)
"$build/bench/cloud_bench" --port "$port" --bucket bench --size-mb "$size_mb" --runs "$runs" --dir "$work" ${3:+"$3"}
