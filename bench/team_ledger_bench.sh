#!/usr/bin/env bash
# A batch of 1,000 PDFs whose jobs end at once (`tagmend-sandbox --job-ms 0`) at
# `--parallel 32`, with the ledger on this machine (SQLite) and with a team ledger on a
# PostgreSQL server on loopback (Debian's postgresql, a cluster of the benchmark's own with
# the server's default settings, so that a commit waits for its disk as SQLite's does). Prints
# the wall time, the peak resident memory of the tagmend process, the files fixed and the
# credits spent, side by side, each the median of RUNS runs (3 by default); then what the team
# ledger's last run cost the server per file: statements, transactions and database bytes.
#   bench/team_ledger_bench.sh [build-dir]
#   FILES=N PARALLEL=N RUNS=N set the folder's size, the files in flight and the runs.
# Goal: the team ledger within 1.2 x the SQLite ledger's time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=${FILES:-1000}
parallel=${PARALLEL:-32}
runs=${RUNS:-3}
tagmend=$(realpath "$build/tagmend")
sandbox=$build/tagmend-sandbox
. scripts/lib/tools.sh
for program in "$tagmend" "$sandbox"; do
  need "$program" "cmake --build $build --target tagmend tagmend-sandbox"
done
need /usr/bin/time "scripts/deps.sh installs Debian's time"
need bc "Debian's bc"

work=$(mktemp -d)
# The server's own account walks through the folder to its cluster.
chmod 0755 "$work"
. scripts/lib/servers.sh
. scripts/lib/home.sh
. scripts/lib/postgres.sh
cleanup() {
  stop_servers
  stop_postgres "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT
export TAGMEND_API_KEY=sandbox-demo-key
start_postgres "$work/pg" shared_preload_libraries=pg_stat_statements
export PGPASSFILE=$work/pg/pgpass
psql_bin=$(postgres_bin)/psql
# admin SQL: runs SQL on the database tagmend as the server's superuser.
admin() {
  as_postgres_owner "$work/pg" "$psql_bin" -X -q -At -h "$work/pg/socket" -p "$postgres_port" \
    -U postgres -d tagmend -c "$1"
}
admin "CREATE EXTENSION pg_stat_statements" >/dev/null

# A fresh folder of distinct PDFs, a fresh sandbox with credits for all of them, a home of its
# own, and for the team ledger an empty one, so that no run finds another's jobs.
prepare() {
  local name=$1
  stop_servers
  start_server "$work/$name.url" "$sandbox" --port 0 --job-ms 0 --workers 128 \
    --annual-credits $((files + 10))
  export TAGMEND_API_URL=$started_url/api/v1
  rm -rf "${work:?}/$name" "$work/$name-home"
  private_home "$work/$name-home"
  mkdir -p "$work/$name"
  for i in $(seq -w 1 "$files"); do
    { cat samples/report.pdf; printf '%% copy %s\n' "$i"; } >"$work/$name/doc-$i.pdf"
  done
  "$psql_bin" -X -q -v ON_ERROR_STOP=1 "$postgres_url" -c "SET client_min_messages = warning" -c "DROP TABLE IF EXISTS tagmend.sources, tagmend.outputs,
    tagmend.paths, tagmend.jobs, tagmend.documents, tagmend.version; DROP SEQUENCE IF EXISTS
    tagmend.sent" >/dev/null
  admin "SELECT pg_stat_statements_reset(), pg_stat_reset()" >/dev/null
}

# once NAME LEDGER: one run; prints its seconds, peak RSS in KiB, files fixed and credits spent.
once() {
  local name=$1 setting=$2 start end
  prepare "$name"
  start=$(date +%s.%N)
  (cd "$work/$name" && TAGMEND_LEDGER=$setting /usr/bin/time -f '%M' -o "$work/$name.rss" \
    "$tagmend" batch --parallel "$parallel" . >"$work/$name.out" 2>"$work/$name.err") || true
  end=$(date +%s.%N)
  local fixed spent
  fixed=$(ls "$work/$name" | grep -c '_fixed\.pdf$' || true)
  spent=$(curl -s "${TAGMEND_API_URL%/api/v1}/_sandbox/requests" |
    grep -o '"method":"POST","target":"/api/v1/jobs"' | wc -l)
  echo "$(echo "$end - $start" | bc) $(tail -n 1 "$work/$name.rss") $fixed $spent"
}

# median NAME LEDGER: the run of median time out of $runs.
median() {
  local i
  for i in $(seq "$runs"); do once "$1" "$2"; done | sort -n | sed -n "$(((runs + 1) / 2))p"
}

printf '%-34s %9s %12s %7s %8s\n' run seconds "peak RSS" fixed credits
read -r local_s local_rss local_fixed local_spent < <(median local "")
printf '%-34s %9.2f %8s KiB %7s %8s\n' "SQLite ledger (this machine)" "$local_s" "$local_rss" \
  "$local_fixed" "$local_spent"
read -r team_s team_rss team_fixed team_spent < <(median team "$postgres_url")
printf '%-34s %9.2f %8s KiB %7s %8s\n' "team ledger (PostgreSQL, loopback)" "$team_s" "$team_rss" \
  "$team_fixed" "$team_spent"
printf 'team / SQLite: %.2f x (goal: 1.2 x at most); %s files at --parallel %s, median of %s\n' \
  "$(echo "$team_s / $local_s" | bc -l)" "$files" "$parallel" "$runs"
# What the last run of the team ledger cost the server.
statements=$(admin "SELECT sum(calls) FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid
  WHERE d.datname = 'tagmend' AND s.query NOT LIKE '%pg_stat%'")
commits=$(admin "SELECT xact_commit FROM pg_stat_database WHERE datname = 'tagmend'")
bytes=$(admin "SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c
  JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'tagmend' AND c.relkind = 'r'")
printf 'team ledger per file: %.1f statements, %.1f transactions, %.0f bytes of tables\n' \
  "$(echo "$statements / $files" | bc -l)" "$(echo "$commits / $files" | bc -l)" \
  "$(echo "$bytes / $files" | bc -l)"
