#!/usr/bin/env bash
# Installs what is missing, builds, and fixes the sample PDF against a local sandbox of the
# service: the whole main job of tagmend, end to end, on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh >/dev/null
if [ ! -x build/tagmend ] || [ ! -x build/tagmend-sandbox ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$(nproc)" --target tagmend tagmend-sandbox >/dev/null

work=$(mktemp -d)
sandbox_pid=
cleanup() {
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The sandbox stands in for the hosted service on a free loopback port; it prints its address.
demo_key=sandbox-demo-key
build/tagmend-sandbox --port 0 --api-key "$demo_key" --job-ms 1000 >"$work/sandbox.out" &
sandbox_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sandbox.out" ] && break
  sleep 0.05
done
url=$(head -n 1 "$work/sandbox.out")
echo "sandbox of the service at $url"

cp samples/report.pdf "$work/report.pdf"
echo "\$ tagmend $work/report.pdf"
TAGMEND_API_KEY=$demo_key TAGMEND_API_URL="$url/api/v1" build/tagmend "$work/report.pdf"
ls -l "$work/report_fixed.pdf"
