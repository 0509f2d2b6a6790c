#!/usr/bin/env bash
# tus upload benchmark (scripts/bench tus; BUILD_DIR is set by it).
#   tus_ours_mb_s        our tus client: one 2 GiB file in 50 MiB PATCH chunks to a loopback tus endpoint
#   tus_curl_mb_s        curl sending the same bytes as 50 MiB PATCH requests (one process, one connection)
#   tus_ratio_vs_curl    ours / curl (target >= 0.85)
#   tus_ratio_vs_tusjs   ours / tus-js-client in Node against the same endpoint
# MB is 10^6 bytes; each figure is the best of $ROUNDS runs. The file (and its
# 50 MiB pieces for curl) is made once under $BENCH_DATA and kept.
set -euo pipefail
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"
bin="$build/bench/tus/bench_tus"
data="${BENCH_DATA:-$build/bench-data/tus}"
rounds="${ROUNDS:-3}"
size_mib="${SIZE_MIB:-2048}"
chunk=$((50 * 1048576))
need_built "$bin"
mkdir -p "$data"

file="$data/upload-${size_mib}m.bin"
want=$((size_mib * 1048576))
random_file "$file" "$want" "$data/pieces"
if [[ ! -d "$data/pieces" ]]; then
  mkdir -p "$data/pieces.tmp"
  split -b "$chunk" -d -a 4 "$file" "$data/pieces.tmp/p"
  mv "$data/pieces.tmp" "$data/pieces"
fi
cat "$file" "$data"/pieces/* > /dev/null  # into the page cache

start_sink
trap stop_sink EXIT

mbs() { awk -v s="$1" -v n="$want" 'BEGIN { printf "%.1f", n / 1e6 / s }'; }

# check_upload URL: the endpoint must hold every byte.
check_upload() {
  local off
  off=$(curl -sS -o /dev/null -D - -I -H 'Tus-Resumable: 1.0.0' "$1" | tr -d '\r' |
        awk 'tolower($1) == "upload-offset:" { print $2 }')
  [[ "$off" == "$want" ]] || { echo "upload to $1 incomplete: offset ${off:-none} of $want" >&2; exit 1; }
}

ours_run() {
  local url s
  url="$(tus_create "$want")"
  s=$("$bin" upload "$url" "$file" "$chunk")
  check_upload "$url"
  echo "$s"
}

curl_run() {
  local url args=() off=0 first=1 p
  url="$(tus_create "$want")"
  for p in "$data"/pieces/*; do
    ((first)) || args+=(--next)
    first=0
    args+=(-sS -o /dev/null -X PATCH -H 'Tus-Resumable: 1.0.0' -H "Upload-Offset: $off"
           -H 'Content-Type: application/offset+octet-stream' -H 'Expect:' -T "$p" "$url")
    off=$((off + $(stat -c %s "$p")))
  done
  local t0 t1
  t0=$(now_ns); curl "${args[@]}"; t1=$(now_ns)
  check_upload "$url"
  secs "$t0" "$t1"
}

tusjs_run() {
  node "$root/bench/tus/tusjs_upload.mjs" "$root/node_modules" "$endpoint" "$file" "$chunk"
}

ours="" ref="" js=""
for ((i = 0; i < rounds; i++)); do
  s=$(ours_run); ours=$(min "$s" "$ours")
  s=$(curl_run); ref=$(min "$s" "$ref")
  if [[ -d "$root/node_modules/tus-js-client" ]]; then s=$(tusjs_run); js=$(min "$s" "$js"); fi
done

echo "tus_ours_mb_s=$(mbs "$ours")"
echo "tus_curl_mb_s=$(mbs "$ref")"
echo "tus_ratio_vs_curl=$(awk -v a="$ours" -v b="$ref" 'BEGIN { printf "%.3f", b / a }')"
if [[ -n "$js" ]]; then
  echo "tus_tusjs_mb_s=$(mbs "$js")"
  echo "tus_ratio_vs_tusjs=$(awk -v a="$ours" -v b="$js" 'BEGIN { printf "%.3f", b / a }')"
else
  echo "tus_ratio_vs_tusjs=skipped (node_modules/tus-js-client missing)" >&2
fi
