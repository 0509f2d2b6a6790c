#!/usr/bin/env bash
# Queue benchmarks (scripts/bench queue; BUILD_DIR is set by it).
#   intake_items_per_s      AddPathsTo over a tree of 100,000 small files into a fresh database
#   sqlite_rows_per_s       the same number of one-row transactions through the sqlite3 shell,
#                           same pragmas, same table, same disk, in this run
#   intake_ratio_vs_sqlite  intake_items_per_s / sqlite_rows_per_s (target >= 0.5)
#   load_ms_100k, list_us_100k, flush_ms_1000, peak_rss_mb   with the 100,000-item queue loaded
# The tree is made once under $BENCH_DATA (default $BUILD_DIR/bench-data/queue) and kept.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
bin="$build/bench/queue/bench_queue"
data="${BENCH_DATA:-$build/bench-data/queue}"
n="${ITEMS:-100000}"
mkdir -p "$data"
[[ -x "$bin" ]] || { echo "missing $bin (build first)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "missing the sqlite3 shell" >&2; exit 1; }

tree="$data/tree-$n"
if [[ ! -f "$tree/.complete" ]]; then
  rm -rf "$tree"
  "$bin" gen "$tree" "$n"
  touch "$tree/.complete"
fi
find "$tree" -type f > /dev/null  # directory entries into the cache

now_ns() { date +%s%N; }

# --- intake ---
db="$data/intake.db"
out=$("$bin" intake "$tree" "$db")
echo "$out"
ours=$(sed -n 's/^intake_items_per_s=//p' <<<"$out")

# --- reference: one-row transactions through the sqlite3 shell ---
ref="$data/ref.db"
sql="$data/ref-$n.sql"
rm -f "$ref" "$ref-wal" "$ref-shm"
if [[ ! -f "$sql" ]]; then
  awk -v n="$n" -v dir="$tree" 'BEGIN {
    for (i = 0; i < n; i++) {
      id = sprintf("b%015d", i);
      path = sprintf("%s/d%04d/IMG_%06d.jpg", dir, int(i / 100), i);
      data = sprintf("{\"id\":\"%s\",\"path\":\"%s\",\"name\":\"IMG_%06d.jpg\",\"size\":17,\"mod_time\":\"2024-05-01T10:00:00.123456789+02:00\",\"kind\":\"photo\",\"content_type\":\"image/jpeg\",\"status\":\"queued\",\"dest\":{\"project_id\":\"project\",\"collection_id\":\"collection\",\"label\":\"Bench\"},\"expires_at\":\"0001-01-01T00:00:00Z\",\"offset\":0,\"added_at\":\"2024-05-01T10:00:00.123456789+02:00\",\"updated_at\":\"2024-05-01T10:00:00.123456789+02:00\",\"events\":[{\"at\":\"2024-05-01T10:00:00.123456789+02:00\",\"kind\":\"added\"}]}", id, path, i);
      printf "BEGIN;\nINSERT INTO queue_item (id, instance_id, seq, status, path, size, sha256, updated_at, data) VALUES (%c%s%c, %c%c, %d, %cqueued%c, %c%s%c, 17, %c%c, %c2024-05-01T08:00:00.123456789Z%c, %c%s%c) ON CONFLICT (id) DO UPDATE SET status = excluded.status, sha256 = excluded.sha256, updated_at = excluded.updated_at, data = excluded.data;\nCOMMIT;\n", 39, id, 39, 39, 39, i + 1, 39, 39, 39, path, 39, 39, 39, 39, 39, 39, data, 39
    }
  }' > "$sql.tmp"
  mv "$sql.tmp" "$sql"
fi
sqlite3 "$ref" "PRAGMA journal_mode=WAL;" "CREATE TABLE queue_item (id TEXT PRIMARY KEY, instance_id TEXT NOT NULL, seq INTEGER NOT NULL, status TEXT NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL, data TEXT NOT NULL); CREATE INDEX queue_item_instance ON queue_item (instance_id, seq);" > /dev/null
t0=$(now_ns)
{ echo "PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;"; cat "$sql"; } | sqlite3 "$ref" > /dev/null
t1=$(now_ns)
rows=$(sqlite3 "$ref" "SELECT count(*) FROM queue_item")
[[ "$rows" == "$n" ]] || { echo "reference inserted $rows rows, not $n" >&2; exit 1; }
ref_rate=$(awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n / ((b - a) / 1e9) }')
echo "sqlite_rows_per_s=$ref_rate"
echo "intake_ratio_vs_sqlite=$(awk -v a="$ours" -v b="$ref_rate" 'BEGIN { printf "%.3f", a / b }')"

# --- the loaded queue ---
"$bin" load "$db" | grep -v '^items_loaded='
