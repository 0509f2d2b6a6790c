#!/usr/bin/env bash
# Slow-link benchmark (scripts/bench wan; BUILD_DIR is set by it).
# FILES files of SIZE_MB MB (default 200 x 25 MB, 5 GB) go to the stand-in
# server through wan_proxy, a TCP proxy that models a link with a round trip
# of RTT_MS (default 40 ms) and RATE_MBIT (default 400 Mbit/s) each way,
# shared by every connection (loopback only). Once with the application's
# upload manager (hash, announce, create, tus PATCH, complete; its defaults:
# two upload workers, 50 MiB chunks), once with two curl processes sending
# the same files as one PATCH each to uploads made beforehand, through the
# same proxy.
#   wan_mb_per_s        file bytes per second of the application's run (MB = 10^6 bytes)
#   wan_files_per_s     files done per second of the application's run
#   wan_curl_mb_per_s   the same bytes with curl
#   wan_ratio_vs_curl   ours / curl (target >= 0.85)
#   wan_link            the modelled link
# The files are made once under $BENCH_DATA and kept; the server's copies are
# removed after each phase.
set -euo pipefail
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"
bin="$build/bench/upload/bench_upload"
server="$build/tools/devserver/kamvio-devserver"
proxy="$build/bench/wan/wan_proxy"
files="${FILES:-200}"
size_mb="${SIZE_MB:-25}"
rtt_ms="${RTT_MS:-40}"
rate="${RATE_MBIT:-400}"
data="${BENCH_DATA:-$build/bench-data/wan}/$files-x-${size_mb}mb"
token="bench-token"
need_built "$bin" "$server" "$proxy"

"$bin" even "$data" "$files" "$((size_mb * 1000000))"
cat "$data"/* > /dev/null  # into the page cache, for both contenders alike

work="$(mktemp -d)"
proxy_pid=""
stop_all() {
  stop_devserver
  if [[ -n "$proxy_pid" ]]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    exec {pin}>&- {pout}<&-
  fi
  proxy_pid=""
  rm -rf "$work/server" "$work/pin" "$work/pout"
}
trap 'stop_all; rm -rf "$work"' EXIT

# start: a fresh proxy and a fresh stand-in server behind it, whose upload
# URLs name the proxy; sets $url (the proxy's address) and $direct (the server's).
start() {
  mkdir -p "$work/server"
  mkfifo "$work/pin" "$work/pout"
  "$proxy" --delay-ms "$(awk -v r="$rtt_ms" 'BEGIN { print r / 2 }')" --rate-mbit "$rate" \
    < "$work/pin" > "$work/pout" &
  proxy_pid=$!
  exec {pin}> "$work/pin" {pout}< "$work/pout"
  local line pport
  read -r line <&"$pout"
  pport="${line#listening on }"
  [[ "$pport" =~ ^[0-9]+$ ]] || { echo "proxy did not start: $line" >&2; exit 1; }
  start_devserver "$work/server" --public-port "$pport"
  direct="$srv_url"
  echo "${direct##*:}" >&"$pin"  # the proxy's upstream
  url="http://127.0.0.1:$pport"
}

start
read -r ours nfiles bytes < <("$bin" engine "$data" "$url" "$token")
stop_all

start
# The uploads are made beforehand (not timed), straight at the server; their
# URLs name the proxy.
"$bin" create "$data" "$direct" "$token" > "$work/targets"
curl_patch "$work/targets"
stop_all
ref="$curl_secs"

echo "wan_files=$nfiles"
echo "wan_mb_per_s=$(awk -v n="$bytes" -v s="$ours" 'BEGIN { printf "%.1f", n / 1e6 / s }')"
echo "wan_files_per_s=$(awk -v n="$nfiles" -v s="$ours" 'BEGIN { printf "%.2f", n / s }')"
echo "wan_curl_mb_per_s=$(awk -v n="$bytes" -v s="$ref" 'BEGIN { printf "%.1f", n / 1e6 / s }')"
echo "wan_ratio_vs_curl=$(awk -v a="$ours" -v b="$ref" 'BEGIN { printf "%.3f", b / a }')"
echo "wan_link=rtt_${rtt_ms}ms_rate_${rate}mbit"
