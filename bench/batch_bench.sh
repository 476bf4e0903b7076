#!/usr/bin/env bash
# A batch over 20 and over 200 small PDFs against the local sandbox (jobs finishing at once):
# prints the records counted, the wall time and the peak resident memory of each run, side
# by side, so that memory that grows with the number of files shows.
#   bench/batch_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
. scripts/lib/tools.sh
need /usr/bin/time "scripts/deps.sh installs Debian's time"

work=$(mktemp -d)
sandbox_pid=
cleanup() {
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export TAGMEND_API_KEY=sandbox-demo-key

printf '%-8s %-9s %-9s %s\n' files records seconds peak-RSS
for n in 20 200; do
  # A fresh sandbox for each run, with credits for every file.
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" && wait "$sandbox_pid" 2>/dev/null || true
  rm -f "$work/url"
  "$build/tagmend-sandbox" --port 0 --job-ms 0 --annual-credits 1000 >"$work/url" &
  sandbox_pid=$!
  for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
  export TAGMEND_API_URL="$(head -n 1 "$work/url")/api/v1"
  dir=$work/in-$n
  mkdir -p "$dir"
  for i in $(seq -w 1 "$n"); do cp samples/report.pdf "$dir/doc-$i.pdf"; done
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$build/tagmend" batch "$dir" >"$work/out-$n.json"
  end=$(date +%s.%N)
  records=$(grep -c '"job_id"' "$work/out-$n.json" || true)
  ordered=$(grep -o 'doc-[0-9]*_fixed.pdf' "$work/out-$n.json" | sort -c && echo yes || echo no)
  printf '%-8s %-9s %-9.2f %s KiB (in order: %s)\n' "$n" "$records" \
    "$(echo "$end - $start" | bc)" "$(cat "$work/rss")" "$ordered"
done
