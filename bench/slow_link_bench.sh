#!/usr/bin/env bash
# Time and connections of three runs over a slow link: a relay on loopback (bench/slow_relay.cpp)
# holds every byte for half of a 50 ms round trip each way, in front of the sandbox of the
# service over HTTPS.
#
#   (a) a fix whose job needs three status reads (the poll's two 3-second pauses taken off);
#   (b) a batch of 10 files;
#   (c) a tool-server session of 20 get_pdf_job calls;
#
# each with the program before connection reuse (commit 665ff88, or the program named by
# BEFORE), with this build's program, and with curl making the same requests one process each.
#
#   bench/slow_link_bench.sh [BUILD_DIR]   (default: build; RUNS=N runs each, default 3;
#                                           RTT_MS=N sets the round trip, default 50)
#
# Needs the tagmend and tagmend-sandbox targets built, a C++ compiler, curl and openssl. Without
# BEFORE, the earlier program is built once from `git archive 665ff88` in BUILD_DIR/bench-base.
# Targets: one connection (handshake) per run; the session within 1.3 s; the fix's time
# without its pauses within two round trips of its requests' count.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
runs=${RUNS:-3}
rtt_ms=${RTT_MS:-50}
base_commit=665ff88
after=$build/tagmend
sandbox=$build/tagmend-sandbox
. scripts/lib/tools.sh
for program in "$after" "$sandbox"; do
  need "$program" "cmake --build $build --target tagmend tagmend-sandbox"
done
for tool in c++ curl openssl; do
  need "$tool" "scripts/deps.sh installs it"
done

before=${BEFORE:-}
if [ -z "$before" ]; then
  before=$build/bench-base/build/tagmend
  if [ ! -x "$before" ]; then
    echo "building the program of $base_commit in $build/bench-base (once)" >&2
    rm -rf "$build/bench-base"
    mkdir -p "$build/bench-base/src"
    git archive "$base_commit" | tar -x -C "$build/bench-base/src"
    cmake -S "$build/bench-base/src" -B "$build/bench-base/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTAGMEND_TESTS=OFF -DTAGMEND_SANDBOX=OFF >/dev/null
    cmake --build "$build/bench-base/build" -j"${TAGMEND_JOBS:-2}" --target tagmend >/dev/null
  fi
fi

relay=$build/tagmend-slow-relay
if [ ! -x "$relay" ] || [ bench/slow_relay.cpp -nt "$relay" ]; then
  c++ -std=c++17 -O2 -Wall -Wextra -o "$relay" bench/slow_relay.cpp
fi

work=$(mktemp -d)
. scripts/lib/servers.sh
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

make_certs "$work"
key=bench-key
start_server "$work/sandbox" "$sandbox" --host localhost --job-ms 0 --annual-credits 100000 \
  --keep-alive-s 60 --api-key "$key" --cert "$work/server.pem" --key "$work/server.key"
direct=$started_url
start_server "$work/relay" "$relay" "$rtt_ms" "${direct##*:}"
api=https://localhost:$started_url/api/v1
export SSL_CERT_FILE=$work/ca.pem TAGMEND_API_KEY=$key TAGMEND_API_URL=$api
# The program and the peers run with a home of their own.
. scripts/lib/home.sh
private_home "$work/home"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy
auth="Authorization: Bearer $key"
control() { curl -sk --noproxy '*' "$@"; }
connections() {
  control "$direct/_sandbox/requests" | grep -o '"connection":"[^"]*:[0-9]*"' | sort -u | wc -l
}

cp samples/report.pdf "$work/report.pdf"
job=$(curl -s --cacert "$work/ca.pem" -H "$auth" -F "file=@$work/report.pdf" "$api/jobs" |
  sed -n 's/.*"job_id":"\([^"]*\)".*/\1/p')
[ -n "$job" ] || { echo "cannot submit the job of the session" >&2; exit 1; }
{
  echo '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  for i in $(seq 20); do
    echo "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"tools/call\",\"params\":{\"name\":\"get_pdf_job\",\"arguments\":{\"job_id\":\"$job\"}}}"
  done
} >"$work/session.jsonl"

# The scenarios; each takes the program to run ("curl" for curl) and runs once.
fix_run() {
  cp samples/report.pdf "$work/fix/report-reads-2.pdf"
  rm -f "$work/fix/report-reads-2_fixed.pdf"
  if [ "$1" = curl ]; then
    local id
    id=$(curl -s --cacert "$work/ca.pem" -H "$auth" -F "file=@$work/fix/report-reads-2.pdf" \
      "$api/jobs" | sed -n 's/.*"job_id":"\([^"]*\)".*/\1/p')
    for _ in 1 2 3; do curl -s --cacert "$work/ca.pem" -H "$auth" "$api/jobs/$id" >/dev/null; done
    curl -s --cacert "$work/ca.pem" -H "$auth" -o "$work/fix/report-reads-2_fixed.pdf" \
      "$api/jobs/$id/pdf"
  else
    "$1" "$work/fix/report-reads-2.pdf" >/dev/null
  fi
}
batch_run() {
  rm -rf "$work/batch"
  mkdir -p "$work/batch"
  for i in $(seq -w 0 9); do cp samples/report.pdf "$work/batch/f$i.pdf"; done
  if [ "$1" = curl ]; then
    local f id
    for f in "$work"/batch/f*.pdf; do
      id=$(curl -s --cacert "$work/ca.pem" -H "$auth" -F "file=@$f" "$api/jobs" |
        sed -n 's/.*"job_id":"\([^"]*\)".*/\1/p')
      curl -s --cacert "$work/ca.pem" -H "$auth" "$api/jobs/$id" >/dev/null
      curl -s --cacert "$work/ca.pem" -H "$auth" -o "${f%.pdf}_fixed.pdf" "$api/jobs/$id/pdf"
    done
  else
    "$1" batch "$work/batch" >/dev/null
  fi
}
session_run() {
  if [ "$1" = curl ]; then
    for _ in $(seq 20); do curl -s --cacert "$work/ca.pem" -H "$auth" "$api/jobs/$job" >/dev/null; done
  else
    "$1" mcp-serve <"$work/session.jsonl" >"$work/session.out"
    [ "$(grep -c '"isError":false' "$work/session.out")" = 20 ] || {
      echo "the session failed" >&2
      exit 1
    }
  fi
}

# Runs a scenario `runs` times; prints the median seconds (pauses taken off) and the
# connections of the last run.
measure() {
  local scenario=$1 program=$2 pauses=$3 times=() start end
  mkdir -p "$work/fix"
  for _ in $(seq "$runs"); do
    control -X DELETE "$direct/_sandbox/requests" >/dev/null
    start=$(date +%s%N)
    "$scenario" "$program"
    end=$(date +%s%N)
    times+=($((end - start - pauses * 1000000000)))
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  awk -v ns="$median" -v c="$(connections)" 'BEGIN { printf "%.3f %d\n", ns / 1e9, c }'
}

printf 'slow link: %s ms round trip (relay on loopback), HTTPS to the sandbox; median of %s runs\n' \
  "$rtt_ms" "$runs"
printf '%-30s %4s   %-21s%-21s%-21s%s\n' run reqs "before ($base_commit)" after \
  "curl, 1 process each" "target for after"
row() {  # name, requests, pauses, time target in seconds or "-", scenario
  local name=$1 requests=$2 pauses=$3 target=$4 scenario=$5
  read -r bt bc < <(measure "$scenario" "$before" "$pauses")
  read -r at ac < <(measure "$scenario" "$after" "$pauses")
  read -r ct cc < <(measure "$scenario" curl 0)
  awk -v n="$name" -v r="$requests" -v bt="$bt" -v bc="$bc" -v at="$at" -v ac="$ac" \
    -v ct="$ct" -v cc="$cc" -v tt="$target" -v rtt="$rtt_ms" 'BEGIN {
      ok = (ac == 1) && (tt == "-" || at <= tt)
      goal = "1 conn" (tt == "-" ? "" : sprintf(", <= %.3f s", tt))
      printf "%-30s %4d   %7.3f s %3d conn   %7.3f s %3d conn   %7.3f s %3d conn   %s: %s" \
        " (%.1f round trips)\n", n, r, bt, bc, at, ac, ct, cc, goal, (ok ? "ok" : "OVER"),
        at * 1000 / rtt
    }'
}
rtt_s=$(awk -v ms="$rtt_ms" 'BEGIN { print ms / 1000 }')
row "(a) fix, 3 status reads *" 5 6 "$(awk -v r="$rtt_s" 'BEGIN { print 7 * r }')" fix_run
row "(b) batch of 10 files" 30 0 - batch_run
row "(c) tool session, 20 calls" 20 0 1.3 session_run
echo "* the poll's two pauses of 3 s taken off; target: its 5 requests and 2 round trips more"
echo "conn: connections (TLS handshakes) the sandbox saw in one run"
