#!/usr/bin/env bash
# Upload limit benchmark (scripts/bench uplimit; BUILD_DIR is set by it): one
# file through a loopback tus endpoint under a limit, our client against curl
# --limit-rate at the same limit, in one run.
#   uplimit_limit_kib_s      the limit (LIMIT_KIB, default 2048 KiB/s)
#   uplimit_ours_kib_s       achieved by our tus client (5 MiB PATCH chunks)
#   uplimit_ours_vs_limit    ours / limit (1.000 is exact; above 1 overshoots)
#   uplimit_curl_kib_s       achieved by curl --limit-rate, one PATCH
#   uplimit_curl_vs_limit    curl / limit
# The file is SIZE_MIB (default 20) MiB; each figure is one run, seconds
# from the start of the request to its answer.
set -euo pipefail
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"
bin="$build/bench/tus/bench_tus"
data="${BENCH_DATA:-$build/bench-data/uplimit}"
limit="${LIMIT_KIB:-2048}"
size_mib="${SIZE_MIB:-20}"
chunk=$((5 * 1048576))
need_built "$bin"
mkdir -p "$data"

file="$data/upload-${size_mib}m.bin"
want=$((size_mib * 1048576))
random_file "$file" "$want"
cat "$file" > /dev/null

start_sink
trap stop_sink EXIT

kibs() { awk -v s="$1" -v n="$want" 'BEGIN { printf "%.1f", n / 1024 / s }'; }
vs() { awk -v s="$1" -v n="$want" -v l="$limit" 'BEGIN { printf "%.3f", n / 1024 / s / l }'; }

url="$(tus_create "$want")"
ours=$("$bin" upload "$url" "$file" "$chunk" "$limit")

url="$(tus_create "$want")"
curl_s=$(curl -sS -o /dev/null -w '%{time_total}' -X PATCH -H 'Tus-Resumable: 1.0.0' -H 'Upload-Offset: 0' \
  -H 'Content-Type: application/offset+octet-stream' -H 'Expect:' --limit-rate "${limit}K" -T "$file" "$url")

echo "uplimit_limit_kib_s=$limit"
echo "uplimit_ours_kib_s=$(kibs "$ours")"
echo "uplimit_ours_vs_limit=$(vs "$ours")"
echo "uplimit_curl_kib_s=$(kibs "$curl_s")"
echo "uplimit_curl_vs_limit=$(vs "$curl_s")"
