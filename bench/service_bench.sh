#!/usr/bin/env bash
# Peak resident memory and wall time of `tagmend submit` (a 25 MiB file) and `tagmend download`
# (a 100 MiB artifact) against a local sandbox, beside curl making the same transfers.
#
#   bench/service_bench.sh [BUILD_DIR]     (default: build; RUNS=N sets the runs, default 5)
#
# Needs the tagmend, tagmend-sandbox and tagmend-make-pdf targets built, curl, and GNU time
# (Debian: time). Targets: submit with --no-check ("unchecked") at most curl's time and 4 MiB
# above curl's peak (the upload streams from the file, as curl's does); submit as it runs by
# default, which reads the whole PDF locally with qpdf first, 2x curl's time and 30 MiB above
# its peak; download at most 12 MiB and curl's time.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
runs=${RUNS:-5}
tagmend=$build/tagmend
sandbox=$build/tagmend-sandbox
maker=$build/tagmend-make-pdf
. scripts/lib/tools.sh
for program in "$tagmend" "$sandbox" "$maker"; do
  need "$program" "cmake --build $build --target tagmend tagmend-sandbox tagmend-make-pdf"
done
need /usr/bin/time "scripts/deps.sh installs Debian's time"
need curl "scripts/deps.sh installs Debian's curl"

work=$(mktemp -d)
. scripts/lib/servers.sh
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

start_server "$work/address" "$sandbox" --job-ms 0
address=$started_url

key=sandbox-demo-key
export TAGMEND_API_KEY=$key TAGMEND_API_URL=$address/api/v1
# The program and the peers run with a home of their own.
. scripts/lib/home.sh
private_home "$work/home"
auth="Authorization: Bearer $key"

# A 25 MiB upload (a real PDF, made with qpdf: a page and its image) and a 100 MiB artifact
# served on every read of job B1.
"$maker" --image-bytes $((25 * 1024 * 1024 - 4096)) "$work/input.pdf"
curl -sf -X POST "$address/_sandbox/script" -d '[
  {"method":"GET","path":"/api/v1/jobs/B1/pdf","times":0,"body_bytes":104857600,"pdf":true},
  {"method":"GET","path":"/api/v1/jobs/B1","times":0,"body":"{\"job_id\":\"B1\",\"status\":\"completed\"}"}
]' >/dev/null

# Runs a command `runs` times; prints the median wall time in seconds and the largest peak
# resident memory in KiB. A file named by $REMOVE is deleted before each run.
measure() {
  local times=() peak=0
  for _ in $(seq "$runs"); do
    [ -n "${REMOVE:-}" ] && rm -f "$REMOVE"
    local start end rss
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/stderr" || {
      echo "failed: $*" >&2
      cat "$work/stderr" >&2
      exit 1
    }
    end=$(date +%s%N)
    times+=($((end - start)))
    rss=$(tail -n 1 "$work/rss")
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  awk -v ns="$median" -v kib="$peak" 'BEGIN { printf "%.3f %d\n", ns / 1e9, kib }'
}

read -r submit_t submit_kib < <(measure "$tagmend" submit "$work/input.pdf")
read -r unchecked_t unchecked_kib < <(measure "$tagmend" --no-check submit "$work/input.pdf")
read -r curl_up_t curl_up_kib < <(measure curl -sf -o /dev/null -H "$auth" \
  -F "file=@$work/input.pdf" "$TAGMEND_API_URL/jobs")
read -r download_t download_kib < <(REMOVE=$work/out.pdf measure "$tagmend" download B1 \
  "$work/out.pdf")
read -r curl_down_t curl_down_kib < <(REMOVE=$work/curl.pdf measure curl -sf -o "$work/curl.pdf" \
  -H "$auth" "$TAGMEND_API_URL/jobs/B1/pdf")

# name, tagmend s, tagmend KiB, curl s, curl KiB, time target (ratio to curl), memory target
# in MiB: absolute, or above curl's peak when it starts with "+".
row() {
  awk -v n="$1" -v t="$2" -v m="$3" -v ct="$4" -v cm="$5" -v tt="$6" -v mt="$7" 'BEGIN {
    ratio = t / ct
    limit = substr(mt, 1, 1) == "+" ? cm / 1024 + substr(mt, 2) : mt
    printf "%-9s %9.3f s %8.1f MiB   %9.3f s %8.1f MiB   %6.2fx   %s\n", n, t, m / 1024, ct,
      cm / 1024, ratio, ((m / 1024 <= limit && ratio <= tt) ? "ok" : "OVER") \
      " (targets " tt "x, " (substr(mt, 1, 1) == "+" ? "curl " mt : mt) " MiB)"
  }'
}
echo "median of $runs runs; memory is the largest peak resident set"
printf '%-9s %24s   %24s   %7s\n' "" "tagmend" "curl" "ratio"
row submit "$submit_t" "$submit_kib" "$curl_up_t" "$curl_up_kib" 2.0 +30
row unchecked "$unchecked_t" "$unchecked_kib" "$curl_up_t" "$curl_up_kib" 1.0 +4
row download "$download_t" "$download_kib" "$curl_down_t" "$curl_down_kib" 1.0 12
