# Shell pieces the benchmark scripts share; each bench/NAME/run.sh sources it
# after `set -euo pipefail`:
#   source "$(dirname "$0")/../lib.sh"
# It sets $root (the checkout) and $build (BUILD_DIR, default build/release);
# the helpers read and set variables of the sourcing script ($server, $token,
# $bin; $srv_url, $curl_secs, $endpoint), named where each is defined.
# shellcheck shell=bash disable=SC2034,SC2154
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"

# need_built FILE...: stops the run unless every FILE is an executable.
need_built() {
  local b
  for b in "$@"; do [[ -x "$b" ]] || { echo "missing $b (build first)" >&2; exit 1; }; done
}

# now_ns: the wall clock in nanoseconds.
now_ns() { date +%s%N; }
# secs T0 T1: the seconds from T0 to T1 (both from now_ns).
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", (b - a) / 1e9 }'; }
# min A B: the smaller number; an empty one (no best yet) gives the other.
min() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "") print b; else if (b == "") print a; else print (b < a) ? b : a }'; }

# random_file FILE BYTES [DERIVED...]: FILE holds BYTES random bytes. It is
# made once and kept while its size is right; when it is made again, the
# DERIVED paths made from the old one are removed.
random_file() {
  local file="$1" want="$2"
  shift 2
  if [[ ! -f "$file" || "$(stat -c %s "$file")" != "$want" ]]; then
    head -c "$want" /dev/urandom > "$file.tmp" && mv "$file.tmp" "$file"
    (($# == 0)) || rm -rf "$@"
  fi
}

# start_devserver DATA [ARG...]: the stand-in server ($server) on the data
# folder DATA with the access code $token, as a coprocess; sets $srv_pid and
# $srv_url. What it prints after its address is read from ${SRV[0]}.
start_devserver() {
  local data="$1" line
  shift
  coproc SRV { exec "$server" --data "$data" --token "$token" "$@"; }
  srv_pid=$SRV_PID
  read -r line <&"${SRV[0]}"
  srv_url="${line#listening on }"
  [[ "$srv_url" == http* ]] || { echo "server did not start: $line" >&2; exit 1; }
}
# stop_devserver: ends the server start_devserver started, if it runs.
stop_devserver() {
  [[ -n "${srv_pid:-}" ]] || return 0
  kill "$srv_pid" 2>/dev/null || true
  wait "$srv_pid" 2>/dev/null || true
  srv_pid=""
}

# curl_patch TARGETS: sends every "PATH URL" line of the file TARGETS as one
# tus PATCH of the whole file with the access code $token, by two curl
# processes at once (odd and even lines, each process on one connection, like
# our two upload workers); sets $curl_secs to the wall time of the sending.
curl_patch() {
  awk 'NR % 2 == 1' "$1" > "$1.odd"
  awk 'NR % 2 == 0' "$1" > "$1.even"
  local t0 t1 c1 c2
  t0=$(now_ns)
  curl_patch_part < "$1.odd" &
  c1=$!
  curl_patch_part < "$1.even" &
  c2=$!
  wait "$c1"
  wait "$c2"
  t1=$(now_ns)
  curl_secs=$(secs "$t0" "$t1")
}
# curl_patch_part: one curl process for the "PATH URL" lines on its input.
curl_patch_part() {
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

# start_sink: bench_tus's loopback tus endpoint ($bin sink) as a coprocess; it
# runs until its stdin closes (stop_sink). Sets $endpoint.
start_sink() {
  local word port
  coproc SINK { "$bin" sink; }
  read -r word port <&"${SINK[0]}"
  [[ "$word" == PORT ]] || { echo "sink did not start" >&2; exit 1; }
  endpoint="http://127.0.0.1:$port/files"
}
stop_sink() { exec {SINK[1]}>&- 2>/dev/null || true; wait "$SINK_PID" 2>/dev/null || true; }

# tus_create BYTES: a new upload of BYTES at $endpoint; prints its URL.
tus_create() {
  curl -sS -o /dev/null -D - -X POST -H 'Tus-Resumable: 1.0.0' -H "Upload-Length: $1" \
    -H 'Content-Length: 0' "$endpoint" |
    tr -d '\r' | awk 'tolower($1) == "location:" { print $2 }'
}
