#!/usr/bin/env bash
# Transfers over a slow link, paced by the sandbox, beside curl making the same transfers:
#
#   (a) `tagmend submit` of a 25 MiB file, read by the sandbox at about 1 Mbit/s (64 KiB every
#       500 ms): about 200 s, which the time limit of an exchange must not cut;
#   (b) `tagmend download` of a 100 MiB artifact sent at about 4 Mbit/s (64 KiB every 125 ms):
#       about 200 s as well;
#   (c) `tagmend download` of an artifact that stalls after its head: it must fail once no byte
#       moved for the 120-second limit (curl with --speed-time 120 --speed-limit 1 beside it).
#
#   bench/paced_transfer_bench.sh [BUILD_DIR]   (default: build; takes about 15 minutes)
#
# Needs the tagmend and tagmend-sandbox targets built and curl.
# Targets: (a) and (b) succeed; (c) fails with "Operation timed out" between 120 and 130 s.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
tagmend=$build/tagmend
sandbox=$build/tagmend-sandbox
. scripts/lib/tools.sh
for program in "$tagmend" "$sandbox" "$build/tagmend-make-pdf"; do
  need "$program" "cmake --build $build --target tagmend tagmend-sandbox tagmend-make-pdf"
done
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
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy
auth="Authorization: Bearer $key"
control() { curl -sf --noproxy '*' "$@" >/dev/null; }

# A real PDF of 25 MiB (a page and its image), as the local check reads it before the upload.
"$build/tagmend-make-pdf" --image-bytes $((25 * 1024 * 1024 - 4096)) "$work/input.pdf"
control -X POST "$address/_sandbox/script" -d '[
  {"method":"POST","path":"/api/v1/jobs","times":0,"read_pace_ms":500,"status":202,
   "body":"{\"job_id\":\"P1\",\"status\":\"queued\"}"},
  {"method":"GET","path":"/api/v1/jobs/P1","times":0,
   "body":"{\"job_id\":\"P1\",\"status\":\"completed\"}"},
  {"method":"GET","path":"/api/v1/jobs/P1/pdf","times":0,"body_bytes":104857600,"pdf":true,
   "pace_ms":125},
  {"method":"GET","path":"/api/v1/jobs/S1","times":0,
   "body":"{\"job_id\":\"S1\",\"status\":\"completed\"}"},
  {"method":"GET","path":"/api/v1/jobs/S1/pdf","times":0,"body_bytes":1000,"pdf":true,
   "stall_ms":600000}
]'

# Runs a command once; prints the seconds it took, its exit status and the last line it wrote
# on standard error (or "-").
run() {
  local start end rc=0
  start=$(date +%s%N)
  "$@" >/dev/null 2>"$work/stderr" || rc=$?
  end=$(date +%s%N)
  local last
  last=$(tail -n 1 "$work/stderr" | cut -c1-100)
  awk -v ns="$((end - start))" -v rc="$rc" -v last="${last:--}" \
    'BEGIN { printf "%.1f\t%d\t%s\n", ns / 1e9, rc, last }'
}

# name, target ("ok" or "timeout"), then tagmend's and curl's results as run prints them.
row() {
  local name=$1 target=$2 t_rc t_s t_err c_rc c_s
  IFS=$'\t' read -r t_s t_rc t_err <<<"$3"
  IFS=$'\t' read -r c_s c_rc _ <<<"$4"
  local verdict=OVER
  if [ "$target" = ok ] && [ "$t_rc" = 0 ]; then verdict=ok; fi
  if [ "$target" = timeout ] && [ "$t_rc" != 0 ] && [[ "$t_err" == *"Operation timed out"* ]] &&
    awk -v s="$t_s" 'BEGIN { exit !(s >= 120 && s <= 130) }'; then
    verdict=ok
  fi
  printf '%-34s %8.1f s exit %-3s %8.1f s exit %-3s %s\n' "$name" "$t_s" "$t_rc" "$c_s" "$c_rc" \
    "$verdict"
  [ "$t_err" = "-" ] || printf '%-34s %s\n' "" "tagmend: ${t_err#tagmend: }"
}

printf '%-34s %-18s %-18s %s\n' "" "tagmend" "curl" "target met"
row "(a) 25 MiB upload at ~1 Mbit/s" ok \
  "$(run "$tagmend" submit "$work/input.pdf")" \
  "$(run curl -sf -o /dev/null -H "$auth" -F "file=@$work/input.pdf" "$TAGMEND_API_URL/jobs")"
row "(b) 100 MiB download at ~4 Mbit/s" ok \
  "$(rm -f "$work/out.pdf"; run "$tagmend" download P1 "$work/out.pdf")" \
  "$(run curl -sf -o "$work/curl.pdf" -H "$auth" "$TAGMEND_API_URL/jobs/P1/pdf")"
row "(c) download stalled after its head" timeout \
  "$(rm -f "$work/stalled.pdf"; run "$tagmend" download S1 "$work/stalled.pdf")" \
  "$(run curl -sf -o /dev/null --speed-time 120 --speed-limit 1 -H "$auth" \
    "$TAGMEND_API_URL/jobs/S1/pdf")"
echo "targets: (a) and (b) exit 0; (c) fails with \"Operation timed out\" after 120 to 130 s"
