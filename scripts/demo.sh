#!/usr/bin/env bash
# Installs what is missing, builds, and fixes the sample PDF against a local sandbox of the
# service: the whole main job of tagmend, end to end, on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo leaves the caller's home as it was: the program keeps its ledger of paid jobs in a
# home of its own, and the home is compared at the end (the checkout and the temporary
# folder, which the build and the demo write, left out when they lie inside it).
. scripts/lib/home.sh
caller_home=${HOME:-/nonexistent}
home_before=$(mktemp)
home_after=$(mktemp)
trap 'rm -f "$home_before" "$home_after"' EXIT
home_listing "$caller_home" "$PWD" "${TMPDIR:-/tmp}" >"$home_before"

scripts/deps.sh >/dev/null
if [ ! -x build/tagmend ] || [ ! -x build/tagmend-sandbox ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$(nproc)" --target tagmend tagmend-sandbox >/dev/null

work=$(mktemp -d)
. scripts/lib/servers.sh
cleanup() {
  stop_servers
  rm -rf "$work" "$home_before" "$home_after"
}
trap cleanup EXIT

# The sandbox stands in for the hosted service on a free loopback port; it prints its address.
demo_key=sandbox-demo-key
start_server "$work/sandbox.out" build/tagmend-sandbox --port 0 --api-key "$demo_key" \
  --job-ms 1000
url=$started_url
echo "sandbox of the service at $url"

cp samples/report.pdf "$work/report.pdf"
echo "\$ tagmend $work/report.pdf"
(
  private_home "$work/home"
  TAGMEND_API_KEY=$demo_key TAGMEND_API_URL="$url/api/v1" build/tagmend "$work/report.pdf"
)
ls -l "$work/report_fixed.pdf"
home_listing "$caller_home" "$PWD" "${TMPDIR:-/tmp}" >"$home_after"
home_unchanged demo.sh "$caller_home" "$home_before" "$home_after"
