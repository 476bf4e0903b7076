#!/usr/bin/env bash
# A folder of 200 PDFs whose jobs take 2 seconds at the local sandbox, fixed three ways:
# `tagmend batch --parallel 8`, the same files through `xargs -P 8 -n 1 tagmend` (one process
# per file, eight at a time), and `tagmend batch` one file at a time. Prints the wall time,
# the peak resident memory of one tagmend process and the files fixed, side by side, with the
# floor: files / 8 x the 3-second poll step.
#   bench/batch_bench.sh [build-dir]
#   FILES=N JOB_MS=N PARALLEL=N set the folder's size, the job time and the files in flight;
#   SERIAL=0 leaves out the run of one file at a time (10 minutes at the defaults).
# Goal: batch --parallel 8 at or below xargs's time, within 1.2 x the floor, at most 16 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=${FILES:-200}
job_ms=${JOB_MS:-2000}
parallel=${PARALLEL:-8}
serial=${SERIAL:-1}
tagmend=$(realpath "$build/tagmend")
sandbox=$build/tagmend-sandbox
. scripts/lib/tools.sh
for program in "$tagmend" "$sandbox"; do
  need "$program" "cmake --build $build --target tagmend tagmend-sandbox"
done
need /usr/bin/time "scripts/deps.sh installs Debian's time"
need xargs "Debian's findutils"
need bc "Debian's bc"

work=$(mktemp -d)
. scripts/lib/servers.sh
. scripts/lib/home.sh
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
export TAGMEND_API_KEY=sandbox-demo-key

# A fresh folder of distinct PDFs (one content per file, as in an archive: the ledger pays
# once per content), a fresh sandbox with credits for all of them, and a home of its own, so
# that no run finds another's jobs in its ledger.
prepare() {
  local name=$1
  stop_servers
  start_server "$work/$name.url" "$sandbox" --port 0 --job-ms "$job_ms" \
    --annual-credits $((files + 10))
  export TAGMEND_API_URL=$started_url/api/v1
  private_home "$work/$name-home"
  mkdir -p "$work/$name"
  for i in $(seq -w 1 "$files"); do
    { cat samples/report.pdf; printf '%% copy %s\n' "$i"; } >"$work/$name/doc-$i.pdf"
  done
}

floor=$(echo "$files / $parallel * 3" | bc -l)
printf '%-30s %9s %9s %12s %7s\n' run seconds "x floor" "peak RSS" fixed
# run NAME COMMAND...: runs the command in the prepared folder; GNU time reports the largest
# resident set of the processes it waited for (for xargs, the largest tagmend).
run() {
  local name=$1
  shift
  prepare "$name"
  local start end
  start=$(date +%s.%N)
  (cd "$work/$name" && /usr/bin/time -f '%M' -o "$work/$name.rss" "$@" >"$work/$name.out" \
    2>"$work/$name.err") || true
  end=$(date +%s.%N)
  local seconds fixed
  seconds=$(echo "$end - $start" | bc)
  fixed=$(ls "$work/$name" | grep -c '_fixed\.pdf$' || true)
  printf '%-30s %9.1f %9.2f %8s KiB %7s\n' "$name" "$seconds" "$(echo "$seconds / $floor" | bc -l)" \
    "$(tail -n 1 "$work/$name.rss")" "$fixed"
}

run "batch --parallel $parallel" "$tagmend" batch --parallel "$parallel" .
run "xargs -P $parallel -n 1 tagmend" sh -c "ls -- *.pdf | xargs -P $parallel -n 1 '$tagmend'"
if [ "$serial" != 0 ]; then
  run "batch (one at a time)" "$tagmend" batch .
fi
printf 'floor: %s files / %s x 3 s = %.1f s\n' "$files" "$parallel" "$floor"
# The array keeps the order of the names whatever order the files ended in.
if grep -o 'doc-[0-9]*_fixed.pdf' "$work/batch --parallel $parallel.out" | sort -c; then
  echo "batch --parallel $parallel printed its records in the order of the names"
else
  echo "batch --parallel $parallel printed its records out of order" >&2
  exit 1
fi
