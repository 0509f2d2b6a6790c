#!/usr/bin/env bash
# Upload pipeline benchmark (scripts/bench upload; BUILD_DIR is set by it).
# A queue of 1 x 4 GiB, 20 x 200 MiB and 2,000 x 2 MiB files goes from
# "queued" to "done" to the stand-in server on loopback: hashing, duplicate
# check, announce, tus upload in 50 MiB chunks and completion (where the
# server checks the SHA-256), with the application's default options.
#   files_per_s            files done per second of the whole run
#   upload_mb_per_s        file bytes per second of the whole run (MB = 10^6 bytes)
#   curl_mb_per_s          the same files sent with curl: one PATCH per file, two
#                          curl processes at once (like our two upload workers)
#   upload_ratio_vs_curl   ours / curl (target >= 0.7)
#   ours_does / curl_does  the work each side's time covers. Both send to the
#                          same server, which hashes PATCH bodies as they
#                          arrive; only our side hashes the files first and
#                          makes the announce, create and complete requests.
#   touch_p99_us_100k      99th percentile of the uploads' progress updates (the offset
#                          each one stores in the item) while two uploads and the
#                          announcer run over a queue of 100,000 items (target <= 1000);
#                          also touch_p50, touch_p999 and touch_max (bench_touch.cpp)
# SCALE=N divides every file size by N for a quick run (default 1, about 12 GiB).
# ROUNDS=N (default 3) runs both sides N times, one after the other, and
# takes each side's best time: a shared machine's slow moments then do not
# decide the ratio.
# The files are made once under $BENCH_DATA and kept; the server's copies are
# removed after each phase.
set -euo pipefail
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"
bin="$build/bench/upload/bench_upload"
server="$build/tools/devserver/kamvio-devserver"
scale="${SCALE:-1}"
data="${BENCH_DATA:-$build/bench-data/upload}/scale-$scale"
token="bench-token"
touch="$build/bench/upload/bench_touch"
need_built "$bin" "$server" "$touch"

"$bin" gen "$data" "$scale"
cat "$data"/* > /dev/null  # into the page cache, for both contenders alike

work="$(mktemp -d)"
cleanup() {
  stop_devserver
  rm -rf "$work"
}
trap cleanup EXIT

# start_server: a fresh stand-in server on its own data folder; sets $url.
start_server() {
  rm -rf "$work/server"
  mkdir -p "$work/server"
  start_devserver "$work/server"
  url="$srv_url"
}
stop_server() {
  stop_devserver
  rm -rf "$work/server"
}

# curl_round: one curl run of every file to a fresh server; sets $secs.
curl_round() {
  start_server
  "$bin" create "$data" "$url" "$token" > "$work/targets"
  curl_patch "$work/targets"
  stop_server
  secs="$curl_secs"
}

ours="" ref=""
for ((round = 0; round < ${ROUNDS:-3}; round++)); do
  start_server
  read -r secs files bytes < <("$bin" engine "$data" "$url" "$token")
  stop_server
  ours=$(min "$ours" "$secs")
  curl_round
  ref=$(min "$ref" "$secs")
done

echo "files_per_s=$(awk -v n="$files" -v s="$ours" 'BEGIN { printf "%.1f", n / s }')"
echo "upload_mb_per_s=$(awk -v n="$bytes" -v s="$ours" 'BEGIN { printf "%.1f", n / 1e6 / s }')"
echo "curl_mb_per_s=$(awk -v n="$bytes" -v s="$ref" 'BEGIN { printf "%.1f", n / 1e6 / s }')"
echo "upload_ratio_vs_curl=$(awk -v a="$ours" -v b="$ref" 'BEGIN { printf "%.3f", b / a }')"
echo "ours_does=hash+announce+create+patch+complete"
echo "curl_does=patch"

mkdir -p "$work/touch"
"$touch" "$work/touch" 100000 | grep -v '^touch_samples='
