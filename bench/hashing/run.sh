#!/usr/bin/env bash
# Hashing and snapshot benchmarks (scripts/bench hashing; BUILD_DIR is set by it).
#   hash_ratio_vs_openssl  openssl dgst -sha256 time / our time, one 2 GiB page-cached file (target >= 0.95)
#   hash_parallel_speedup  4 x (one 1 GiB file alone) / (four 1 GiB files at once), with cores= (target >= 3.2)
#   snapshot_ms_100k       one snapshot with estimate over a store of 100,000 items, best of 7 (target <= 50)
# Files are made once under $BENCH_DATA (default $BUILD_DIR/bench-data/hashing) and kept.
set -euo pipefail
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"
bin="$build/bench/hashing"
data="${BENCH_DATA:-$build/bench-data/hashing}"
rounds="${ROUNDS:-3}"
mkdir -p "$data"

need_built "$bin/bench_hashing"

# make_file PATH MIB: random content, made once.
make_file() {
  random_file "$1" $(($2 * 1048576))
  cat "$1" > /dev/null  # into the page cache
}

# best_of CMD...: the shortest wall time of $rounds runs, in seconds.
best_of() {
  local best="" t0 t1
  for ((i = 0; i < rounds; i++)); do
    t0=$(now_ns); "$@" > /dev/null; t1=$(now_ns)
    best=$(min "$best" "$(secs "$t0" "$t1")")
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# --- hash_ratio_vs_openssl ---
big="$data/big-2g.bin"
make_file "$big" 2048
ours_digest=$("$bin/bench_hashing" file "$big" | sed -n 's/^digest=//p')
ref_digest=$(openssl dgst -sha256 -r "$big" | cut -d' ' -f1)
if [[ "$ours_digest" != "$ref_digest" ]]; then
  echo "digest mismatch: ours $ours_digest, openssl $ref_digest" >&2; exit 1
fi
t_ref=$(best_of openssl dgst -sha256 "$big")
t_ours=$(best_of "$bin/bench_hashing" file "$big")
echo "hash_openssl_s=$t_ref"
echo "hash_ours_s=$t_ours"
echo "hash_ratio_vs_openssl=$(ratio "$t_ref" "$t_ours")"

# --- hash_parallel_speedup ---
files=()
for i in 1 2 3 4; do make_file "$data/one-$i.bin" 1024; files+=("$data/one-$i.bin"); done
cores=$(nproc)
via=manager
run_one() { "$bin/bench_hashing" manager 4 "${files[0]}"; }
run_four() { "$bin/bench_hashing" manager 4 "${files[@]}"; }
# The drivers report their own wall time of the hashing (without process set-up).
inner_best() {
  local best=""
  for ((i = 0; i < rounds; i++)); do
    best=$(min "$best" "$("$@" | sed -n 's/^seconds=//p')")
  done
  echo "$best"
}
t_one=$(inner_best run_one)
t_four=$(inner_best run_four)
echo "cores=$cores"
echo "hash_parallel_via=$via"
echo "hash_one_1g_s=$t_one"
echo "hash_four_1g_s=$t_four"
echo "hash_parallel_speedup=$(awk -v a="$t_one" -v b="$t_four" 'BEGIN { printf "%.3f", 4 * a / b }')"

# --- snapshot_ms_100k ---
# The store's items read in place (draft), live progress and speed added
# (finish), then the estimate. For comparison, the same over a copy of the
# store's list (List() and build).
snap=$("$bin/bench_hashing" snapshot 100000)
sed -n 's/^ms=/snapshot_ms_100k=/p; s/^list_build_ms=/snapshot_list_ms_100k=/p' <<< "$snap"
# For comparison: Manager::Snapshot of an idle manager (store list and build, no estimate).
"$bin/bench_hashing" manager-snapshot 100000 | sed -n 's/^ms=/snapshot_manager_idle_ms_100k=/p'
