#!/usr/bin/env bash
# HTTP upload benchmark (scripts/bench http-upload; BUILD_DIR is set by it).
#   http_upload_ours_mb_s      one 1 GiB file as one PUT body through our Client, best of $ROUNDS
#   http_upload_curl_mb_s      the same file with curl -T to the same loopback sink, best of $ROUNDS
#   http_upload_ratio_vs_curl  ours / curl (target >= 0.9)
# The file is made in a temporary folder and removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
bin="$build/bench/http-upload/bench_http_upload"
[[ -x "$bin" ]] || { echo "missing $bin (build first)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed as the reference" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
head -c $((1 << 30)) /dev/urandom > "$tmp/upload.bin"
exec "$bin" "$tmp/upload.bin" "${ROUNDS:-3}"
