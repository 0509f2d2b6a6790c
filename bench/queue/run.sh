#!/usr/bin/env bash
# Queue benchmarks (scripts/bench queue; BUILD_DIR is set by it).
#   intake_s, intake_items_per_s   AddPathsTo over a tree of 100,000 small files into a fresh database
#   sqlite_batch_rows_per_s        find DIR -type f -printf ... piped through awk into one sqlite3
#                                  transaction inserting the same rows (same table, pragmas and disk)
#   intake_ratio_vs_sqlite         intake_items_per_s / sqlite_batch_rows_per_s (target >= 0.5)
#   sqlite_row_tx_rows_per_s       the same rows as one-row transactions through the sqlite3 shell
#   intake_ratio_vs_sqlite_row_tx  intake_items_per_s / sqlite_row_tx_rows_per_s
#   load_ms_100k, list_us_100k, flush_ms_1000, peak_rss_mb   with the 100,000-item queue loaded
#                                  (load and list: the best of three runs)
#   list_walk_us_100k              List and a read of every item's id, path, size and status
#   touch_us_1000_list_held        1000 Touch calls spread over the queue while a List is held
#                                  (each first change of a block copies that block)
#   sqlite_load_ms                 sqlite3 reading the data and seq columns of the same rows
#   load_ratio_vs_sqlite           load_ms_100k / sqlite_load_ms (target <= 3)
# The tree is made once under $BENCH_DATA (default $BUILD_DIR/bench-data/queue) and kept.
set -euo pipefail
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"
bin="$build/bench/queue/bench_queue"
data="${BENCH_DATA:-$build/bench-data/queue}"
n="${ITEMS:-100000}"
mkdir -p "$data"
need_built "$bin"
command -v sqlite3 >/dev/null || { echo "missing the sqlite3 shell" >&2; exit 1; }

tree="$data/tree-$n"
if [[ ! -f "$tree/.complete" ]]; then
  rm -rf "$tree"
  "$bin" gen "$tree" "$n"
  touch "$tree/.complete"
fi
find "$tree" -type f > /dev/null  # directory entries into the cache

# --- intake ---
db="$data/intake.db"
out=$("$bin" intake "$tree" "$db")
echo "$out"
ours=$(sed -n 's/^intake_items_per_s=//p' <<<"$out")

schema="CREATE TABLE queue_item (id TEXT PRIMARY KEY, instance_id TEXT NOT NULL, seq INTEGER NOT NULL, status TEXT NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL, data TEXT NOT NULL); CREATE INDEX queue_item_instance ON queue_item (instance_id, seq);"
ref="$data/ref.db"
fresh_ref() {
  rm -f "$ref" "$ref-wal" "$ref-shm"
  sqlite3 "$ref" "PRAGMA journal_mode=WAL;" "$schema" > /dev/null
}
check_ref() {
  local rows
  rows=$(sqlite3 "$ref" "SELECT count(*) FROM queue_item")
  [[ "$rows" == "$n" ]] || { echo "reference inserted $rows rows, not $n" >&2; exit 1; }
}
rate() { awk -v n="$n" -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", n / ((b - a) / 1e9) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# --- reference: the walk piped into one transaction ---
# find gives each file's size, time and path; awk writes the row the intake
# writes (the same columns, the item's JSON of the same form) as the same
# upsert; sqlite3 runs them all in one transaction.
fresh_ref
t0=$(now_ns)
find "$tree" -type f -name '*.jpg' -printf '%s %TY-%Tm-%TdT%TH:%TM:%TS%Tz %p\n' | awk -v q="'" '
  BEGIN { print "PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000; BEGIN;" }
  {
    size = $1; t = $2; path = substr($0, length($1) + length($2) + 3)
    # 2024-05-01T10:00:00.1234567890+0200 -> 2024-05-01T10:00:00.123456789+02:00
    mt = substr(t, 1, 29) substr(t, length(t) - 4, 3) ":" substr(t, length(t) - 1, 2)
    name = path; sub(/.*\//, "", name)
    id = sprintf("%016x", NR)
    now = "2024-05-01T10:00:00.123456789+02:00"
    data = sprintf("{\"id\":\"%s\",\"path\":\"%s\",\"name\":\"%s\",\"size\":%s,\"mod_time\":\"%s\",\"kind\":\"photo\",\"content_type\":\"image/jpeg\",\"status\":\"queued\",\"dest\":{\"project_id\":\"project\",\"collection_id\":\"collection\",\"label\":\"Bench\"},\"expires_at\":\"0001-01-01T00:00:00Z\",\"offset\":0,\"added_at\":\"%s\",\"updated_at\":\"%s\",\"events\":[{\"at\":\"%s\",\"kind\":\"added\"}]}", id, path, name, size, mt, now, now, now)
    printf "INSERT INTO queue_item (id, instance_id, seq, status, path, size, sha256, updated_at, data) VALUES (%s%s%s, %s%s, %d, %squeued%s, %s%s%s, %s, %s%s, %s2024-05-01T08:00:00.123456789Z%s, %s%s%s) ON CONFLICT (id) DO UPDATE SET status = excluded.status, sha256 = excluded.sha256, updated_at = excluded.updated_at, data = excluded.data;\n", q, id, q, q, q, NR, q, q, q, path, q, size, q, q, q, q, q, data, q
  }
  END { print "COMMIT;" }' | sqlite3 "$ref" > /dev/null
t1=$(now_ns)
check_ref
batch_rate=$(rate "$t0" "$t1")
echo "sqlite_batch_rows_per_s=$batch_rate"
echo "intake_ratio_vs_sqlite=$(ratio "$ours" "$batch_rate")"

# --- reference: one-row transactions through the sqlite3 shell ---
sql="$data/ref-$n.sql"
fresh_ref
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
t0=$(now_ns)
{ echo "PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;"; cat "$sql"; } | sqlite3 "$ref" > /dev/null
t1=$(now_ns)
check_ref
row_rate=$(rate "$t0" "$t1")
echo "sqlite_row_tx_rows_per_s=$row_rate"
echo "intake_ratio_vs_sqlite_row_tx=$(ratio "$ours" "$row_rate")"

# --- the loaded queue, and sqlite3 reading the same column ---
best_ref=""
for _ in 1 2 3; do
  t0=$(now_ns)
  sqlite3 "$db" "SELECT data, seq FROM queue_item WHERE instance_id = '' ORDER BY seq" > /dev/null
  t1=$(now_ns)
  ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
  best_ref=$(min "$best_ref" "$ms")
done
runs=$(for _ in 1 2 3; do "$bin" load "$db"; done)
best() { sed -n "s/^$1=//p" <<<"$runs" | sort -g | head -1; }
load_ms=$(best load_ms_100k)
echo "load_ms_100k=$load_ms"
echo "list_us_100k=$(best list_us_100k)"
echo "list_walk_us_100k=$(best list_walk_us_100k)"
echo "touch_us_1000_list_held=$(best touch_us_1000_list_held)"
echo "flush_ms_1000=$(best flush_ms_1000)"
echo "peak_rss_mb=$(sed -n 's/^peak_rss_mb=//p' <<<"$runs" | sort -g | tail -1)"
echo "sqlite_load_ms=$best_ref"
echo "load_ratio_vs_sqlite=$(ratio "$load_ms" "$best_ref")"
