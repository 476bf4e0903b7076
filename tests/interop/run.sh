#!/usr/bin/env bash
# Checks `tagmend mcp-serve` against the official MCP client, with a sandbox of the service.
# Usage: tests/interop/run.sh TAGMEND_BIN TAGMEND_SANDBOX_BIN
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 TAGMEND_BIN TAGMEND_SANDBOX_BIN" >&2
  exit 2
fi
tagmend=$(realpath "$1")
sandbox=$(realpath "$2")
cd "$(dirname "$0")"

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --prefer-offline --no-audit --no-fund
  touch node_modules
fi

key="interop-key-$$"
out=$(mktemp)
sandbox_pid=
cleanup() {
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -f "$out"
}
trap cleanup EXIT

"$sandbox" --port 0 --api-key "$key" >"$out" &
sandbox_pid=$!

# The sandbox prints its address as its first line once it listens.
url=
for _ in $(seq 100); do
  if [ "$(wc -l <"$out")" -ge 1 ]; then
    url=$(head -n 1 "$out")
    break
  fi
  if ! kill -0 "$sandbox_pid" 2>/dev/null; then
    echo "tagmend-sandbox exited before printing its address" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "tagmend-sandbox printed no address" >&2
  exit 1
fi

node client.mjs "$tagmend" "$url/api/v1" "$key"
