#!/usr/bin/env bash
# The PostgreSQL server of the tests of the team ledger, as a CTest fixture:
#   postgres_fixture.sh start FILE   starts one (scripts/lib/postgres.sh) in a temporary
#                                    folder and writes the URL of its tests' role to FILE
#   postgres_fixture.sh stop FILE    stops it and removes its folder and FILE
# The tests find FILE through TAGMEND_TEST_POSTGRES.
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/postgres.sh"
action=$1 file=$2
case "$action" in
  start)
    [ -f "$file.dir" ] && "$0" stop "$file"
    base=$(mktemp -d)
    # The server's own account walks through it to its cluster.
    chmod 0755 "$base"
    echo "$base" >"$file.dir"
    # The tests measure nothing: the server need not wait for its disk.
    start_postgres "$base/server" fsync=off synchronous_commit=off full_page_writes=off \
      max_connections=200
    echo "$postgres_tests_url" >"$file"
    ;;
  stop)
    [ -f "$file.dir" ] || exit 0
    base=$(cat "$file.dir")
    stop_postgres "$base/server" || true
    rm -rf "$base" "$file" "$file.dir"
    ;;
  *)
    echo "usage: postgres_fixture.sh start|stop FILE" >&2
    exit 2
    ;;
esac
