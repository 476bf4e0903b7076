#!/usr/bin/env bash
# The figures a run pays for before it does anything, and the peaks of the runs that do, each
# beside its peer, in one run:
#   - `tagmend version` beside `curl --version` (hyperfine, after warm-up runs);
#   - the tool server's session of 20,000 lines beside the official SDK's server and the pipe
#     floor, time and peak memory (bench/mcp_bench.sh);
#   - the peak memory and time of a 25 MiB upload and a 100 MiB download beside curl
#     (bench/service_bench.sh).
# Usage: bench/startup_bench.sh [BUILD_DIR]   (default: build; START_RUNS=N for the version
# runs, default 1000; RUNS=N reaches the other two scripts)
# Target for the first: at most 0.3x curl's time, judged on the fastest run of each: on a busy
# machine a run of a millisecond mostly waits for the scheduler's next tick (4 ms), which the
# median then shows for both. The others print their own targets; the script fails when a
# stage does.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${START_RUNS:-1000}
tagmend=$(realpath "$build/tagmend")
. scripts/lib/tools.sh
need "$tagmend" "cmake --build $build --target tagmend tagmend-sandbox"
need hyperfine "scripts/deps.sh installs Debian's hyperfine"
need curl "scripts/deps.sh installs Debian's curl"
need /usr/bin/time "scripts/deps.sh installs Debian's time"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== start: $runs runs each"
(
  # A home of its own: the version command reads no configuration of the user's.
  export HOME=$work XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
  hyperfine -N --style none --warmup 50 --runs "$runs" --export-csv "$work/start.csv" \
    "$tagmend version" "curl --version" >/dev/null 2>&1
  /usr/bin/time -f '%M' -o "$work/tagmend.kib" "$tagmend" version >/dev/null
  /usr/bin/time -f '%M' -o "$work/curl.kib" curl --version >/dev/null
)
status=0
# hyperfine's columns: command, mean, stddev, median, user, system, min, max (seconds).
awk -F, -v tk="$(tail -n 1 "$work/tagmend.kib")" -v ck="$(tail -n 1 "$work/curl.kib")" '
  function row(name, r, kib) {
    printf "%-16s fastest %6.2f ms   median %6.2f ms   CPU %6.2f ms   %5.1f MiB\n", name,
      min[r] * 1000, median[r] * 1000, cpu[r] * 1000, kib / 1024
  }
  NR > 1 { min[NR] = $7; median[NR] = $4; cpu[NR] = $5 + $6 }
  END {
    row("tagmend version", 2, tk)
    row("curl --version", 3, ck)
    ratio = min[2] / min[3]
    printf "tagmend takes %.2fx curl'"'"'s time (%.2fx at the median)   %s\n", ratio,
      median[2] / median[3], (ratio <= 0.3 ? "ok" : "OVER") " (target 0.3x)"
    exit ratio <= 0.3 ? 0 : 1
  }' "$work/start.csv" || status=1

echo
echo "== the tool server"
bench/mcp_bench.sh "$tagmend" || status=1

echo
echo "== transfers"
bench/service_bench.sh "$build" || status=1
exit "$status"
