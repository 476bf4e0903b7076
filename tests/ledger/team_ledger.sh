#!/usr/bin/env bash
# The team ledger through the built program, against a PostgreSQL server of its own (Debian's
# postgresql, scripts/lib/postgres.sh) and sandboxes of the service, each machine a home of
# its own over shared folders, the ledger's role the least one the administrator's set-up
# gives: two operators over one folder at once pay once per document (the sandbox's balance
# shows it); a run killed and run again pays nothing twice; the server stopped in the middle
# of a batch lets no further upload go out; a server that cannot be reached sends nothing,
# while status, usage and jobs still work; the first use from a machine copies its ledger in,
# once.
#   tests/ledger/team_ledger.sh TAGMEND SANDBOX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
tagmend=$1
sandbox=$2
key=team-ledger-check-key
work=$(mktemp -d)
# The server's own account walks through the folder to its cluster.
chmod 0755 "$work"
. "$root/scripts/lib/home.sh"
. "$root/scripts/lib/servers.sh"
. "$root/scripts/lib/postgres.sh"
cleanup() {
  stop_servers
  stop_postgres "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

start_postgres "$work/pg" fsync=off
ledger=$postgres_url
export PGPASSFILE=$work/pg/pgpass
psql_bin=$(postgres_bin)/psql
# The team ledger's jobs whose input lies in the folder.
jobs_in() {
  "$psql_bin" -X -At "$ledger" -c \
    "SELECT count(*) FROM tagmend.jobs WHERE position('$1/'::bytea in input) > 0" 2>/dev/null ||
    echo -1
}

failed=0
contains() { [[ "$1" == *"$2"* ]]; }
check() {
  if eval "$2"; then
    echo "ok   $1"
  else
    failed=1
    echo "FAIL $1 (exit $rc)"
    echo "  stdout: $(head -c 800 "$work/out")"
    echo "  stderr: $(head -c 800 "$work/err")"
  fi
}
# on MACHINE COMMAND...: runs the program as the machine does, with a home of its own and the
# team ledger (unless TAGMEND_LEDGER is given empty), its output in $work/out and $work/err.
on() {
  local machine=$1
  shift
  set +e
  env -i PATH=/usr/bin:/bin HOME="$work/$machine" XDG_STATE_HOME="$work/$machine/state" \
    XDG_CONFIG_HOME="$work/$machine/config" PGPASSFILE="$PGPASSFILE" \
    TAGMEND_API_KEY="$key" TAGMEND_API_URL="$api" TAGMEND_LEDGER="${TAGMEND_LEDGER-$ledger}" \
    "$tagmend" "$@" </dev/null >"$work/out" 2>"$work/err"
  rc=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
for machine in a b c d; do mkdir -p "$work/$machine/state" "$work/$machine/config"; done

# sandbox JOB_MS: a sandbox of its own whose jobs take that long, with 200 annual credits
# (210 with the purchased ones); sets $service and $api.
sandbox() {
  start_server "$work/sandbox-$1.url" "$sandbox" --port 0 --job-ms "$1" --annual-credits 200 \
    --api-key "$key"
  service=$started_url
  api=$service/api/v1
}
uploads() {
  curl -s "$service/_sandbox/requests" | grep -o '"method":"POST","target":"/api/v1/jobs"' |
    wc -l
}
available() {
  curl -s -H "Authorization: Bearer $key" "$api/usage" |
    sed -n 's/.*"available_documents":\([0-9]*\).*/\1/p'
}
# folder NAME N: N distinct PDFs in a shared folder.
folder() {
  mkdir -p "$work/share/$1"
  for i in $(seq -w 1 "$2"); do
    { cat "$root/samples/report.pdf"; printf '%% %s %s\n' "$1" "$i"; } >"$work/share/$1/doc-$i.pdf"
  done
}
fixed() { find "$work/share/$1" -name '*_fixed.pdf' | wc -l; }
# until_true CONDITION: waits, a minute at most, for the condition to hold.
until_true() {
  for _ in $(seq 600); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

# --- The first use from a machine copies its ledger in, once ------------------------------
sandbox 0
folder copied 3
TAGMEND_LEDGER= on c batch "$work/share/copied"
check "a run on the machine's own ledger pays for its files" '[ "$rc" = 0 ] &&
  [ "$(uploads)" = 3 ] && [ "$(fixed copied)" = 3 ]'
rm -f "$work/share/copied/"*_fixed.pdf
on c batch "$work/share/copied"
check "its first run on the team ledger copies its jobs in and pays for nothing again" \
  '[ "$rc" = 0 ] && [ "$(uploads)" = 3 ] && [ "$(fixed copied)" = 3 ] &&
  [ "$(grep -c "\"resumed\": true" "$work/out")" = 3 ] &&
  [ "$err" = "tagmend: the jobs of the ledger of paid jobs $work/c/state/tagmend/ledger.db were copied into the team ledger $ledger" ]'
rm -f "$work/share/copied/"*_fixed.pdf
on d batch "$work/share/copied"
check "another machine downloads the copied jobs again" '[ "$rc" = 0 ] && [ -z "$err" ] &&
  [ "$(uploads)" = 3 ] && [ "$(grep -c "\"resumed\": true" "$work/out")" = 3 ]'
on c jobs
check "the copy is made once" '[ "$rc" = 0 ] && [ -z "$err" ] &&
  [ "$(grep -c "\"job_id\"" "$work/out")" = 3 ] && [ "$(jobs_in "$work/share/copied")" = 3 ]'
stop_servers

# --- Two operators over one folder at once pay once per document --------------------------
sandbox 1500
folder together 24
set +e
env -i PATH=/usr/bin:/bin HOME="$work/a" XDG_STATE_HOME="$work/a/state" PGPASSFILE="$PGPASSFILE" \
  TAGMEND_API_KEY="$key" TAGMEND_API_URL="$api" TAGMEND_LEDGER="$ledger" \
  "$tagmend" batch --parallel 4 "$work/share/together" </dev/null >"$work/a.out" 2>"$work/a.err" &
first=$!
env -i PATH=/usr/bin:/bin HOME="$work/b" XDG_STATE_HOME="$work/b/state" PGPASSFILE="$PGPASSFILE" \
  TAGMEND_API_KEY="$key" TAGMEND_API_URL="$api" TAGMEND_LEDGER="$ledger" \
  "$tagmend" batch --parallel 4 "$work/share/together" </dev/null >"$work/b.out" 2>"$work/b.err"
second_rc=$?
wait "$first"
first_rc=$?
set -e
rc="$first_rc/$second_rc"
cp "$work/a.out" "$work/out"
cp "$work/a.err" "$work/err"
check "two operators over one folder at once pay once per document" '[ "$rc" = 0/0 ] &&
  [ "$(uploads)" = 24 ] && [ "$(available)" = $((210 - 24)) ] && [ "$(fixed together)" = 24 ] &&
  [ ! -s "$work/a.err" ] && [ ! -s "$work/b.err" ]'
stop_servers

# --- A run killed and run again pays nothing twice ----------------------------------------
# Four files in flight whose jobs take 15 seconds: once the service has accepted four and
# the team ledger holds them, none can be sent until one of them ends.
sandbox 15000
folder killed 8
set +e
env -i PATH=/usr/bin:/bin HOME="$work/a" XDG_STATE_HOME="$work/a/state" PGPASSFILE="$PGPASSFILE" \
  TAGMEND_API_KEY="$key" TAGMEND_API_URL="$api" TAGMEND_LEDGER="$ledger" \
  "$tagmend" batch --parallel 4 "$work/share/killed" </dev/null >"$work/out" 2>"$work/err" &
killed=$!
set -e
until_true '[ "$(uploads)" = 4 ] && [ "$(jobs_in "$work/share/killed")" = 4 ]' || true
kill -9 "$killed"
{ wait "$killed"; } 2>/dev/null || true
rc=killed
check "the run was killed with four jobs accepted and entered" '[ "$(uploads)" = 4 ] &&
  [ "$(jobs_in "$work/share/killed")" = 4 ] && [ "$(fixed killed)" = 0 ]'
on b batch --parallel 8 "$work/share/killed"
check "run again from another machine, it follows the four and pays for the rest once" \
  '[ "$rc" = 0 ] && [ "$(uploads)" = 8 ] && [ "$(available)" = $((210 - 8)) ] &&
  [ "$(fixed killed)" = 8 ] && [ "$(grep -c "\"resumed\": true" "$work/out")" = 4 ]'
stop_servers

# --- The server stopped in the middle of a batch stops new uploads ------------------------
sandbox 15000
folder stopped 8
set +e
env -i PATH=/usr/bin:/bin HOME="$work/a" XDG_STATE_HOME="$work/a/state" PGPASSFILE="$PGPASSFILE" \
  TAGMEND_API_KEY="$key" TAGMEND_API_URL="$api" TAGMEND_LEDGER="$ledger" \
  "$tagmend" batch --parallel 2 "$work/share/stopped" </dev/null >"$work/out" 2>"$work/err" &
batch=$!
set -e
until_true '[ "$(uploads)" = 2 ] && [ "$(jobs_in "$work/share/stopped")" = 2 ]' || true
stop_postgres "$work/pg"
set +e
wait "$batch"
rc=$?
set -e
check "the server stopped in the middle of a batch: the two in flight end, no other is sent" \
  '[ "$rc" = 1 ] && [ "$(uploads)" = 2 ] && [ "$(fixed stopped)" = 2 ] &&
  [ "$(grep -c "\"status\": \"refused\"" "$work/out")" = 6 ] &&
  [ "$(grep -c "\"error\": \"not sent: team ledger $ledger: " "$work/out")" = 6 ] &&
  [ "$(tail -n 1 "$work/err")" = "tagmend: 6 of 8 files were not fixed: 6 refused" ]'

# --- A server that cannot be reached sends nothing; what spends nothing still works -------
job=$(sed -n 's/.*"job_id": "\(job_[0-9a-f]*\)".*/\1/p' "$work/out" | head -n 1)
folder unreached 2
on a batch "$work/share/unreached"
check "a batch with the server down sends nothing and says why in one line" '[ "$rc" = 1 ] &&
  [ "$(uploads)" = 2 ] && [ "$(grep -c "\"status\": \"refused\"" "$work/out")" = 2 ] &&
  [ "$(grep -c "^tagmend: team ledger $ledger: .*; no file is sent until it can be used, since a run without it could pay twice for a document$" "$work/err")" = 1 ] &&
  [ "$(wc -l <"$work/err")" = 2 ]'
on a "$work/share/unreached/doc-1.pdf"
check "the fix command sends nothing" '[ "$rc" = 1 ] && [ "$(uploads)" = 2 ] &&
  contains "$err" "tagmend: not sent: team ledger $ledger: "'
on a submit "$work/share/unreached/doc-1.pdf"
check "submit sends nothing and says why once" '[ "$rc" = 1 ] && [ "$(uploads)" = 2 ] &&
  [ "$(wc -l <"$work/err")" = 1 ] && contains "$err" "tagmend: not sent: team ledger $ledger: "'
on a status "$job"
check "status still works" '[ "$rc" = 0 ] && contains "$out" "\"job_id\": \"$job\"" && [ -z "$err" ]'
on a usage
check "usage still works" '[ "$rc" = 0 ] && contains "$out" "\"available_documents\": 208"'
on c jobs
check "jobs lists this machine's own ledger, with the line that says why" '[ "$rc" = 0 ] &&
  contains "$out" "\"job_id\"" && [ "$(wc -l <"$work/err")" = 1 ]'

echo
[ "$failed" = 0 ] && echo "all team ledger checks passed" || exit 1
