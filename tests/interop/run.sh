#!/usr/bin/env bash
# Checks `tagmend mcp-serve` against the official MCP clients, with a sandbox of the service.
#   tests/interop/run.sh install WORK_DIR
#       puts the pinned clients (package-lock.json) in WORK_DIR/node_modules, in the build tree
#   tests/interop/run.sh CLIENT TAGMEND_BIN TAGMEND_SANDBOX_BIN WORK_DIR MAKE_PDF_BIN
#       runs one client (see client.mjs) against a fresh sandbox, with the PDFs it sends made
#       by tagmend-make-pdf
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = install ] && [ $# -eq 2 ]; then
  work=$2
  mkdir -p "$work"
  cp "$here/package.json" "$here/package-lock.json" "$here/client.mjs" "$work/"
  if [ ! -d "$work/node_modules" ] || [ "$work/package-lock.json" -nt "$work/node_modules" ]; then
    # npm's cache and logs go to the build tree, not the caller's home.
    (cd "$work" && npm_config_cache="$work/npm-cache" npm ci --prefer-offline --no-audit --no-fund)
    touch "$work/node_modules"
  fi
  exit 0
fi
if [ $# -ne 5 ]; then
  echo "usage: $0 install WORK_DIR | $0 CLIENT TAGMEND_BIN TAGMEND_SANDBOX_BIN WORK_DIR" \
    "MAKE_PDF_BIN" >&2
  exit 2
fi
client=$1
tagmend=$(realpath "$2")
sandbox=$(realpath "$3")
work=$(realpath "$4")
make_pdf=$(realpath "$5")

key="interop-key-$$"
files=$(mktemp -d)
. "$here/../../scripts/lib/servers.sh"
cleanup() {
  stop_servers
  rm -rf "$files"
}
trap cleanup EXIT

# Idle connections stay open: a pause of the client, however long, finds its connection.
start_server "$files/sandbox.out" "$sandbox" --port 0 --api-key "$key" --job-ms 0 \
  --keep-alive-s 3600
url=$started_url

# The client and the server it starts (client.mjs passes these on) have a home of their own.
. "$here/../../scripts/lib/home.sh"
private_home "$files/home"
cp "$work/client.mjs" "$files/client.mjs"
# A one-page PDF, and one of 24 MiB (a page with a large image).
"$make_pdf" "$files/one-page.pdf"
"$make_pdf" --image-bytes $((24 * 1024 * 1024)) "$files/big.pdf"
cd "$work"
node client.mjs "$client" "$tagmend" "$url/api/v1" "$key" "$files"
# The server kept its ledger of paid jobs there.
[ -n "$(ls -A "$XDG_STATE_HOME/tagmend" 2>/dev/null)" ] ||
  { echo "$client: the server wrote nothing below its own XDG_STATE_HOME" >&2; exit 1; }
