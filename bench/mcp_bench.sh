#!/usr/bin/env bash
# Time and peak memory of `tagmend mcp-serve` over a session of 20,000 lines (the handshake,
# then ping and tools/list requests in turn), beside the same session served by the official
# TypeScript SDK's server with the same catalogue (bench/sdk_peer_server.mjs, from the clients
# that the interoperability tests install in the build tree; skipped without Node.js). Each
# server is timed twice: piped in and out, as a host runs it, beside the pipe floor (the same
# bytes through the same pipes with nothing computed, cat); and with its output discarded,
# which is the server's own work (the answers are 32 MB: on a machine whose pipes carry them
# in more than 0.04x the SDK server's time, the floor alone is over that target).
# Usage: bench/mcp_bench.sh [TAGMEND_BIN]   (default build/tagmend; RUNS=N, default 20)
# Targets: piped, at most 2x the floor; with the output discarded, at most 0.04x the SDK
# server's time; at most 4 MiB resident. The script fails when the memory target is missed.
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
# The program and the peer run with a home of their own.
. "$here/../scripts/lib/home.sh"
private_home "$work/home"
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
alone=$(median_of "$runs" "'$bin' mcp-serve <'$input' >/dev/null")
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
  peer_runs=$(((runs + 3) / 4))
  peer_seconds=$(cd "$interop" && median_of "$peer_runs" \
    "cat '$input' | node sdk_peer_server.mjs '$work/catalogue.json' | cat >/dev/null")
  peer_alone=$(cd "$interop" && median_of "$peer_runs" \
    "node sdk_peer_server.mjs '$work/catalogue.json' <'$input' >/dev/null")
  peer=1
fi

echo "$lines lines, median of $runs runs (the SDK server's of $(((runs + 3) / 4)))"
printf '%-30s %12s %12s %12s\n' "" "piped" "discarded" "peak"
row() {
  awk -v n="$1" -v t="$2" -v a="$3" -v kib="$4" 'BEGIN {
    printf "%-30s %9.1f ms %9.1f ms %8.2f MiB\n", n, t * 1000, a * 1000, kib / 1024 }'
}
row "tagmend mcp-serve" "$seconds" "$alone" "$peak_kib"
[ -n "$peer" ] && row "official SDK server (Node.js)" "$peer_seconds" "$peer_alone" "$peer_kib"
awk -v f="$floor" 'BEGIN { printf "%-30s %9.1f ms\n", "pipe floor (cat)", f * 1000 }'
echo "tagmend before any line: $base_kib KiB; the session adds $((peak_kib - base_kib)) KiB"
awk -v t="$seconds" -v f="$floor" -v kib="$peak_kib" -v limit="$limit_kib" 'BEGIN {
  printf "piped: %.2fx the floor   %s\n", t / f, (t / f <= 2 ? "ok" : "OVER") " (target 2x)"
  printf "peak: %.2f MiB   %s\n", kib / 1024, (kib <= limit ? "ok" : "OVER") " (target 4 MiB)"
}'
if [ -n "$peer" ]; then
  awk -v t="$seconds" -v a="$alone" -v pt="$peer_seconds" -v pa="$peer_alone" -v f="$floor" \
    -v answers="$peer_answers" 'BEGIN {
    printf "the SDK server answered %d lines; tagmend takes %.3fx its time with the output discarded   %s\n",
      answers, a / pa, (a / pa <= 0.04 ? "ok" : "OVER") " (target 0.04x)"
    printf "piped: tagmend %.3fx, the floor alone %.3fx the SDK server'"'"'s time\n", t / pt, f / pt
  }'
else
  skip_stage "official SDK server" "no Node.js or its packages"
fi
if [ "$peak_kib" -gt "$limit_kib" ]; then
  echo "peak resident memory is over the 4 MiB budget" >&2
  exit 1
fi
