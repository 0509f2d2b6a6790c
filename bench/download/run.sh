#!/usr/bin/env bash
# Download benchmark (scripts/bench download; BUILD_DIR is set by it).
# From the stand-in server on loopback, first one 1 GiB asset, then 200
# assets of 256 KiB, each fetched in the same run by `kamvio-sync download`
# and by curl -o of the same URLs (one curl process per phase, so it keeps
# its connection like we do). Best of $ROUNDS (default 3) for each side.
#   download_mb_per_s              ours, the large asset (MB = 10^6 bytes)
#   download_curl_mb_per_s         curl, the large asset
#   download_ratio_vs_curl         ours / curl throughput, large (target >= 0.9)
#   download_small_files_per_s     ours, the small assets
#   download_small_curl_files_per_s
#   download_small_ratio_vs_curl   ours / curl throughput, small (target >= 0.7)
#   download_curl_verified_mb_per_s  curl -o, then sha256sum and sync of the file:
#                                  the work our figure includes, done the plain way
#   ours_does / curl_does          what each side's time covers
# The assets are made once under $BENCH_DATA and kept; downloads go to a
# temporary folder beside them and are removed after each round.
set -euo pipefail
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"
server="$build/tools/devserver/kamvio-devserver"
cli="$build/src/cli/kamvio-sync"
data="${BENCH_DATA:-$build/bench-data/download}"
rounds="${ROUNDS:-3}"
token="bench-token"
need_built "$server" "$cli"
command -v curl >/dev/null || { echo "curl is needed as the reference" >&2; exit 1; }

# The projects: a folder per project, a subfolder per collection.
if [[ ! -f "$data/.made" ]]; then
  rm -rf "$data"
  mkdir -p "$data/large/Film" "$data/small/Fotky"
  head -c $((1 << 30)) /dev/urandom > "$data/large/Film/film.mp4"
  for i in $(seq -w 1 200); do head -c $((256 << 10)) /dev/urandom > "$data/small/Fotky/IMG_0$i.jpg"; done
  touch "$data/.made"
fi
cat "$data"/large/Film/* "$data"/small/Fotky/* > /dev/null  # into the page cache, for both sides alike

work="$(mktemp -d "$data/../download-run.XXXXXX")"
cleanup() {
  stop_devserver
  rm -rf "$work"
}
trap cleanup EXIT

start_devserver "$work/server" --project "$data/large" --project "$data/small"
url="$srv_url"
declare -A project
for _ in 1 2; do
  read -r word id title <&"${SRV[0]}"
  project[$title]="$id"
done

# phase NAME: sets best_ours, best_curl, best_verified (seconds), files and bytes.
phase() {
  local phase_name="$1" home="$work/home-$1" dl="$work/dl"
  mkdir -p "$home"
  chmod 700 "$home"
  cat > "$home/config.json" <<JSON
{"server_url": "$url", "active": "b", "download_dir": "$dl",
 "instances": [{"id": "b", "name": "BENCH", "url": "$url", "tenant": "demo", "project": "${project[$phase_name]}"}]}
JSON
  export KAMVIO_UPLOADER_HOME="$home" KAMVIO_TOKEN="$token"
  "$cli" tree --json > "$work/tree.json"
  # The URLs and sizes of the assets, for curl.
  local args=() first=1 id size name
  files=0 bytes=0
  while read -r id size name; do
    ((first)) || args+=(--next)
    first=0
    args+=(-sS -f -H "Authorization: Bearer $token" -o "$dl/curl/$name" "$url/api/v1/assets/$id")
    files=$((files + 1))
    bytes=$((bytes + size))
  done < <(node -e '
const t = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
for (const c of t.collections) for (const p of c.photos) console.log(p.asset_id, p.size, p.name);' "$work/tree.json")
  best_ours="" best_curl="" best_verified=""
  for _ in $(seq 1 "$rounds"); do
    rm -rf "$dl" && mkdir -p "$dl/curl"
    sync
    local t0 t1
    t0=$(now_ns)
    "$cli" download > /dev/null
    t1=$(now_ns)
    best_ours=$(min "$(secs "$t0" "$t1")" "$best_ours")
    rm -rf "$dl" && mkdir -p "$dl/curl"
    sync
    t0=$(now_ns)
    curl "${args[@]}"
    t1=$(now_ns)
    best_curl=$(min "$(secs "$t0" "$t1")" "$best_curl")
    if [[ "$phase_name" == large ]]; then
      rm -rf "$dl" && mkdir -p "$dl/curl"
      sync
      t0=$(now_ns)
      curl "${args[@]}"
      sha256sum "$dl"/curl/* > /dev/null
      sync "$dl"/curl/*
      t1=$(now_ns)
      best_verified=$(min "$(secs "$t0" "$t1")" "$best_verified")
    fi
  done
  rm -rf "$dl"
}

phase large
large_bytes=$bytes
large_ours=$best_ours large_curl=$best_curl large_verified=$best_verified
phase small
small_files=$files
small_ours=$best_ours small_curl=$best_curl

rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s }'; }
echo "download_mb_per_s=$(rate "$((large_bytes / 1000000))" "$large_ours")"
echo "download_curl_mb_per_s=$(rate "$((large_bytes / 1000000))" "$large_curl")"
echo "download_ratio_vs_curl=$(awk -v a="$large_ours" -v b="$large_curl" 'BEGIN { printf "%.3f", b / a }')"
echo "download_small_files_per_s=$(rate "$small_files" "$small_ours")"
echo "download_small_curl_files_per_s=$(rate "$small_files" "$small_curl")"
echo "download_small_ratio_vs_curl=$(awk -v a="$small_ours" -v b="$small_curl" 'BEGIN { printf "%.3f", b / a }')"
echo "download_curl_verified_mb_per_s=$(rate "$((large_bytes / 1000000))" "$large_verified")"
echo "ours_does=process start+plan+GET through the journal+write+SHA-256+fsync+rename+mtime"
echo "curl_does=GET+write"
