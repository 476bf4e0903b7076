#!/usr/bin/env bash
# Throughput and peak memory of `tagmend mcp-serve`: a session of 20,000 lines (the
# handshake, then ping and tools/list requests in turn) on standard input, beside the same
# session served by the official TypeScript SDK's server with the same catalogue
# (bench/sdk_peer_server.mjs, from the clients that the interoperability tests install in the
# build tree; skipped without Node.js).
# Usage: bench/mcp_bench.sh [TAGMEND_BIN]   (default build/tagmend)
# The tools server must stay under 10 MiB resident.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/lib/tools.sh"
bin=${1:-$here/../build/tagmend}
lines=20000
limit_kib=$((10 * 1024))
if [ ! -x "$bin" ]; then
  echo "no program at $bin; build it first or pass its path" >&2
  exit 2
fi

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

# Peak resident set in KiB of one run of the program with the given input: from
# /usr/bin/time when it is there, else the highest VmHWM seen in /proc while it runs.
peak_of() {
  local in=$1 out=$2
  shift 2
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%M' -o "$work/time.txt" "$bin" "$@" <"$in" >"$out"
    tail -n 1 "$work/time.txt"
  else
    "$bin" "$@" <"$in" >"$out" &
    local pid=$! peak=0 hwm
    while [ -r "/proc/$pid/status" ]; do
      hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
      if [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ]; then peak=$hwm; fi
      sleep 0.005
    done
    wait "$pid"
    echo "$peak"
  fi
}

# The same command idle for half a second, then without input: what the program and its
# libraries cost before any line.
base_kib=$(peak_of <(sleep 0.5) /dev/null mcp-serve)
start=$(date +%s.%N)
peak_kib=$(peak_of "$input" "$output" mcp-serve)
end=$(date +%s.%N)

answers=$(wc -l <"$output")
if [ "$answers" -ne $((lines - 1)) ]; then
  echo "expected $((lines - 1)) responses, got $answers" >&2
  exit 1
fi
awk -v n="$lines" -v s="$start" -v e="$end" -v kib="$peak_kib" -v base="$base_kib" 'BEGIN {
  t = e - s
  printf "lines: %d in %.3f s, %.0f lines/s\n", n, t, n / t
  printf "peak resident memory: %d KiB (%.2f MiB)\n", kib, kib / 1024
  printf "of which the program with no input: %d KiB; the session adds %d KiB\n", base, kib - base
}'

# The official SDK's server on the same input.
interop=$here/../build/interop
if command -v node >/dev/null 2>&1 && "$here/../tests/interop/run.sh" install "$interop" >/dev/null; then
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' | "$bin" mcp-serve | tail -n 1 |
    sed 's/^{"jsonrpc":"2.0","id":2,"result"://; s/}$//' >"$work/catalogue.json"
  cp "$here/sdk_peer_server.mjs" "$interop/"
  peer_start=$(date +%s.%N)
  (cd "$interop" && /usr/bin/time -f '%M' -o "$work/peer_time.txt" \
    node sdk_peer_server.mjs "$work/catalogue.json" <"$input" >"$work/peer_output.jsonl")
  peer_end=$(date +%s.%N)
  peer_kib=$(tail -n 1 "$work/peer_time.txt")
  peer_answers=$(wc -l <"$work/peer_output.jsonl")
  awk -v n="$lines" -v s="$peer_start" -v e="$peer_end" -v kib="$peer_kib" -v a="$peer_answers" \
    -v ts="$start" -v te="$end" 'BEGIN {
    t = e - s
    printf "official SDK server (Node.js): %d lines in %.3f s, %.0f lines/s, peak %.2f MiB (%d answers)\n",
      n, t, n / t, kib / 1024, a
    printf "tagmend is %.1fx as fast\n", t / (te - ts)
  }'
else
  skip_stage "official SDK server" "no Node.js or its packages"
fi
if [ "$peak_kib" -ge "$limit_kib" ]; then
  echo "peak resident memory is over the 10 MiB budget" >&2
  exit 1
fi
