# Sourced by the tests and benchmarks of the team ledger: a PostgreSQL server of their own,
# from Debian's postgresql package, in a temporary folder, on 127.0.0.1 at a free port,
# stopped by stop_postgres. Nothing of it lies in the caller's home.
#
# start_postgres DIR [SETTING=VALUE...] makes the folder DIR (it must not exist) and in it a
# cluster (initdb) owned by an account without privileges: the caller, or, when the caller is
# root (as in CI, where initdb refuses root), the system's account "nobody". Each SETTING is
# one of the server's settings (fsync=off). The server listens on 127.0.0.1 and on a Unix
# socket in DIR that only its owner may open. It then holds two roles that sign in with a
# password from DIR/pgpass (mode 0600, the file that PGPASSFILE names):
#   tagmend        the least a team ledger needs: it may connect to the database "tagmend"
#                  and owns the schema "tagmend" there, nothing else (doc/team-ledger.md);
#   tagmend_tests  may make databases, one for each test of the ledger.
# It sets postgres_port, postgres_url (tagmend's, as a user would write it: its password
# comes from PGPASSFILE) and postgres_tests_url (tagmend_tests' to the database "postgres",
# the pgpass file named in it: passfile=), each with sslmode=disable, and writes them to
# DIR/url and DIR/tests-url.
# stop_postgres DIR [MODE] stops it (pg_ctl's mode: fast by default, or immediate).

postgres_bin() {
  local found
  found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$found" ] && [ -x "$found/initdb" ] || {
    echo "missing PostgreSQL's server programs (scripts/deps.sh installs Debian's postgresql)" >&2
    return 1
  }
  echo "$found"
}

# as_postgres_owner DIR COMMAND...: runs the command as the account that owns the cluster.
as_postgres_owner() {
  local dir=$1
  shift
  if [ "$(id -u)" = 0 ]; then
    runuser -u nobody -- env HOME="$dir" "$@"
  else
    env HOME="$dir" "$@"
  fi
}

start_postgres() {
  local dir=$1 bin port password tests_password try options=() setting
  shift
  bin=$(postgres_bin) || return 1
  mkdir -m 0755 "$dir"
  mkdir -m 0700 "$dir/data" "$dir/socket"
  : >"$dir/log"
  if [ "$(id -u)" = 0 ]; then chown nobody:nogroup "$dir/data" "$dir/socket" "$dir/log"; fi
  as_postgres_owner "$dir" "$bin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 \
    --locale=C >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  # Password sign-in over TCP only; the socket, which only the owner may open, needs none.
  printf 'local all postgres trust\nhost all all 127.0.0.1/32 scram-sha-256\n' \
    >"$dir/hba.conf"
  if [ "$(id -u)" = 0 ]; then chown nobody:nogroup "$dir/hba.conf"; fi
  for setting in "$@"; do options+=(-c "$setting"); done
  # A port picked at random, again when another program holds it.
  for try in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    if as_postgres_owner "$dir" "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 120 start \
      -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$dir/socket \
-c unix_socket_permissions=0700 -c hba_file=$dir/hba.conf ${options[*]}" >/dev/null 2>&1; then
      break
    fi
    port=
    grep -q "could not bind\|Address already in use" "$dir/log" || break
  done
  if [ -z "$port" ]; then
    echo "the PostgreSQL server in $dir did not start:" >&2
    tail -n 20 "$dir/log" >&2
    return 1
  fi
  postgres_port=$port
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  tests_password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  as_postgres_owner "$dir" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/socket" -p "$port" \
    -U postgres -d postgres >"$dir/psql.log" 2>&1 <<SQL || { cat "$dir/psql.log" >&2; return 1; }
CREATE ROLE tagmend LOGIN PASSWORD '$password';
CREATE ROLE tagmend_tests LOGIN CREATEDB PASSWORD '$tests_password';
CREATE DATABASE tagmend ENCODING 'UTF8' TEMPLATE template0;
REVOKE ALL ON DATABASE tagmend FROM PUBLIC;
GRANT CONNECT ON DATABASE tagmend TO tagmend;
\\connect tagmend
CREATE SCHEMA tagmend AUTHORIZATION tagmend;
SQL
  (
    umask 077
    printf '127.0.0.1:%s:*:tagmend:%s\n127.0.0.1:%s:*:tagmend_tests:%s\n' \
      "$port" "$password" "$port" "$tests_password" >"$dir/pgpass"
  )
  postgres_url="postgresql://tagmend@127.0.0.1:$port/tagmend?sslmode=disable"
  postgres_tests_url="postgresql://tagmend_tests@127.0.0.1:$port/postgres?sslmode=disable&passfile=$dir/pgpass"
  echo "$postgres_url" >"$dir/url"
  echo "$postgres_tests_url" >"$dir/tests-url"
}

stop_postgres() {
  local dir=$1 mode=${2:-fast} bin
  [ -f "$dir/data/postmaster.pid" ] || return 0
  bin=$(postgres_bin) || return 1
  as_postgres_owner "$dir" "$bin/pg_ctl" -D "$dir/data" -m "$mode" -w -t 120 stop >/dev/null 2>&1
}
