#!/usr/bin/env bash
# The page in Chromium: the queue table with 100,000 items (a full record to
# the drawn table, and one partial record while 2 items upload and the rest
# wait; the reference is JSON.parse of the same full record in the same
# page), and the project tab drawing a project of 10,000 photos in 50
# collections (tree.mjs). Prints name=value lines.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
export KMS_APP="$build/src/desktop/kamvio-media-sync"
export KMS_SOURCE_DIR="$root"
node "$root/bench/page/page.mjs" "$@"
node "$root/bench/page/tree.mjs" "$@"
# The HTTP journal panel with 2,000 entries.
node "$root/bench/page/journal.mjs"
