#!/usr/bin/env bash
# Time and peak memory of `tagmend mcp-serve` over a session of 20,000 lines (the handshake,
# then ping and tools/list requests in turn) piped in and its answers piped out, as a host
# runs it: beside the same session served by the official TypeScript SDK's server with the
# same catalogue (bench/sdk_peer_server.mjs, from the clients that the interoperability tests
# install in the build tree; skipped without Node.js), and beside the pipe floor, the same
# bytes in and out through the same pipes with nothing computed (cat).
# Usage: bench/mcp_bench.sh [TAGMEND_BIN]   (default build/tagmend; RUNS=N, default 20)
# Targets: at most 0.04x the SDK server's time, 2x the floor and 4 MiB resident; the script
# fails when the memory target is missed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/lib/tools.sh"
bin=$(realpath "${1:-$here/../build/tagmend}")
runs=${RUNS:-20}
lines=20000
limit_kib=$((4 * 1024))
need "$bin" "build it first or pass its path"
need hyperfine "scripts/deps.sh installs Debian's hyperfine"
need /usr/bin/time "scripts/deps.sh installs Debian's time"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/input.jsonl
{
  echo '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}'
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  for ((i = 1; i <= lines - 2; i++)); do
    if ((i % 2)); then
      echo "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"ping\"}"
    else
      echo "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"tools/list\"}"
    fi
  done
} >"$input"

export TAGMEND_API_KEY=bench-key
export TAGMEND_API_URL=http://127.0.0.1:9
output=$work/output.jsonl

# Peak resident set in KiB of one run with the given input.
peak_of() {
  local in=$1 out=$2
  shift 2
  /usr/bin/time -f '%M' -o "$work/time.txt" "$@" <"$in" >"$out"
  tail -n 1 "$work/time.txt"
}

# The median wall time in seconds of a shell command over `runs` runs (hyperfine subtracts
# the shell's own start).
median_of() {
  local runs=$1 command=$2
  hyperfine --style none --warmup 2 --runs "$runs" --export-csv "$work/times.csv" \
    "$command" >/dev/null 2>&1
  awk -F, 'NR == 2 { print $4 }' "$work/times.csv"
}

# The same command idle for half a second, then without input: what the program and its
# libraries cost before any line.
base_kib=$(peak_of <(sleep 0.5) /dev/null "$bin" mcp-serve)
peak_kib=$(peak_of "$input" "$output" "$bin" mcp-serve)
answers=$(wc -l <"$output")
if [ "$answers" -ne $((lines - 1)) ]; then
  echo "expected $((lines - 1)) responses, got $answers" >&2
  exit 1
fi
seconds=$(median_of "$runs" "cat '$input' | '$bin' mcp-serve | cat >/dev/null")
floor=$(median_of "$runs" "cat '$input' | (cat >/dev/null; cat '$output') | cat >/dev/null")

# The official SDK's server on the same input.
interop=$here/../build/interop
peer=
if command -v node >/dev/null 2>&1 && "$here/../tests/interop/run.sh" install "$interop" >/dev/null 2>&1; then
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' | "$bin" mcp-serve | tail -n 1 |
    sed 's/^{"jsonrpc":"2.0","id":2,"result"://; s/}$//' >"$work/catalogue.json"
  cp "$here/sdk_peer_server.mjs" "$interop/"
  peer_kib=$(cd "$interop" && peak_of "$input" "$work/peer_output.jsonl" node sdk_peer_server.mjs \
    "$work/catalogue.json")
  peer_answers=$(wc -l <"$work/peer_output.jsonl")
  peer_seconds=$(cd "$interop" && median_of $(((runs + 3) / 4)) \
    "cat '$input' | node sdk_peer_server.mjs '$work/catalogue.json' | cat >/dev/null")
  peer=1
fi

echo "$lines lines piped in and out, median of $runs runs (the SDK's of $(((runs + 3) / 4)))"
awk -v t="$seconds" -v kib="$peak_kib" -v base="$base_kib" -v f="$floor" -v n="$lines" \
  -v limit="$limit_kib" 'BEGIN {
  printf "%-32s %8.1f ms %8.2f MiB   %.2fx the floor   %s\n", "tagmend mcp-serve", t * 1000,
    kib / 1024, t / f, ((t / f <= 2 && kib <= limit) ? "ok" : "OVER") " (targets 2x, 4 MiB)"
  printf "%-32s %8.1f ms   (the same bytes through the same pipes)\n", "pipe floor (cat)", f * 1000
  printf "tagmend before any line: %d KiB; the session adds %d KiB\n", base, kib - base
}'
if [ -n "$peer" ]; then
  awk -v t="$seconds" -v pt="$peer_seconds" -v pkib="$peer_kib" -v a="$peer_answers" 'BEGIN {
    printf "%-32s %8.1f ms %8.2f MiB   (%d answers)\n", "official SDK server (Node.js)", pt * 1000,
      pkib / 1024, a
    printf "tagmend takes %.3fx the SDK server'"'"'s time   %s\n", t / pt,
      (t / pt <= 0.04 ? "ok" : "OVER") " (target 0.04x)"
  }'
else
  skip_stage "official SDK server" "no Node.js or its packages"
fi
if [ "$peak_kib" -gt "$limit_kib" ]; then
  echo "peak resident memory is over the 4 MiB budget" >&2
  exit 1
fi
