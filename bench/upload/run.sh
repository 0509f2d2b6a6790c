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
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
bin="$build/bench/upload/bench_upload"
server="$build/tools/devserver/kamvio-devserver"
scale="${SCALE:-1}"
data="${BENCH_DATA:-$build/bench-data/upload}/scale-$scale"
token="bench-token"
touch="$build/bench/upload/bench_touch"
for b in "$bin" "$server" "$touch"; do [[ -x "$b" ]] || { echo "missing $b (build first)" >&2; exit 1; }; done

"$bin" gen "$data" "$scale"
cat "$data"/* > /dev/null  # into the page cache, for both contenders alike

work="$(mktemp -d)"
srv_pid=""
cleanup() {
  [[ -n "$srv_pid" ]] && kill "$srv_pid" 2>/dev/null && wait "$srv_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_server: a fresh stand-in server on its own data folder; sets $url.
start_server() {
  rm -rf "$work/server"
  mkdir -p "$work/server"
  coproc SRV { exec "$server" --data "$work/server" --token "$token"; }
  srv_pid=$SRV_PID
  local line
  read -r line <&"${SRV[0]}"
  url="${line#listening on }"
  [[ "$url" == http* ]] || { echo "server did not start: $line" >&2; exit 1; }
}
stop_server() {
  kill "$srv_pid" 2>/dev/null || true
  wait "$srv_pid" 2>/dev/null || true
  srv_pid=""
  rm -rf "$work/server"
}

# Two curl processes, each sending every other file on one connection.
curl_part() {
  local args=() first=1 path turl
  while read -r path turl; do
    ((first)) || args+=(--next)
    first=0
    args+=(-sS -f -o /dev/null -X PATCH -H 'Tus-Resumable: 1.0.0' -H 'Upload-Offset: 0'
           -H "Authorization: Bearer $token" -H 'Content-Type: application/offset+octet-stream'
           -H 'Expect:' -T "$path" "$turl")
  done
  curl "${args[@]}"
}
# curl_round: one curl run of every file to a fresh server; sets $secs.
curl_round() {
  start_server
  "$bin" create "$data" "$url" "$token" > "$work/targets"
  awk 'NR % 2 == 1' "$work/targets" > "$work/t1"
  awk 'NR % 2 == 0' "$work/targets" > "$work/t2"
  local t0 t1 c1 c2
  t0=$(date +%s%N)
  curl_part < "$work/t1" &
  c1=$!
  curl_part < "$work/t2" &
  c2=$!
  wait "$c1"
  wait "$c2"
  t1=$(date +%s%N)
  stop_server
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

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
