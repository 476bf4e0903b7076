# Sourced by the proxy checks (tests/proxy/auth.sh, scripts/test-windows.sh).
#
# start_squid DIR: starts Debian's squid on 127.0.0.1 as a proxy that lets no request through
# without a sign-in: Basic with any name and password (basic_fake_auth) or NTLM with any
# account (ntlm_fake_auth). Its configuration, log and pid file are in DIR/squid, which is
# made readable for the account squid drops to when started by root. Sets squid_port,
# squid_log and squid_pid. squid cannot listen on port 0 and report the port it got, so it is
# given random ports below the range of outgoing connections until it can listen on one.
# stop_squid: stops it.
start_squid() {
  local dir=$1/squid attempt bin user
  bin=$(command -v squid || echo /usr/sbin/squid)
  [ -x "$bin" ] || { echo "squid is not installed (Debian: squid)" >&2; return 1; }
  local helpers=/usr/lib/squid
  for helper in basic_fake_auth ntlm_fake_auth; do
    [ -x "$helpers/$helper" ] || { echo "squid lacks $helpers/$helper" >&2; return 1; }
  done
  mkdir -p "$dir"
  user=$(id -un)
  if [ "$(id -u)" = 0 ]; then
    # squid will not run as root: it drops to its own account, which must reach DIR.
    user=proxy
    chown -R "$user" "$dir"
    chmod o+x "$1"
  fi
  squid_log=$dir/access.log
  for attempt in $(seq 20); do
    squid_port=$((20000 + RANDOM % 12000))
    cat >"$dir/squid.conf" <<CONF
http_port 127.0.0.1:$squid_port
cache_effective_user $user
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log stdio:$squid_log
cache_store_log none
coredump_dir $dir
netdb_filename none
pinger_enable off
cache deny all
cache_mem 8 MB
shutdown_lifetime 0 seconds
auth_param ntlm program $helpers/ntlm_fake_auth
auth_param ntlm children 2
auth_param basic program $helpers/basic_fake_auth
auth_param basic children 2
auth_param basic realm tagmend-check
acl loopback src 127.0.0.1
acl signedin proxy_auth REQUIRED
http_access deny !loopback
http_access allow signedin
http_access deny all
CONF
    # squid writes its log itself, or to its error stream when it cannot.
    rm -f "$dir/cache.log"
    "$bin" -N -f "$dir/squid.conf" </dev/null >"$dir/squid.out" 2>&1 &
    squid_pid=$!
    # A minute at most: a busy machine may take long to start it.
    for _ in $(seq 3000); do
      grep -qs "Accepting HTTP Socket connections" "$dir/cache.log" "$dir/squid.out" && return 0
      kill -0 "$squid_pid" 2>/dev/null || break
      sleep 0.02
    done
    if kill -0 "$squid_pid" 2>/dev/null; then
      stop_squid
      echo "squid did not start" >&2
      cat "$dir/squid.out" "$dir/cache.log" >&2 2>/dev/null
      return 1
    fi
    wait "$squid_pid" 2>/dev/null || true
    squid_pid=
    grep -qs "Address already in use" "$dir/cache.log" "$dir/squid.out" ||
      { cat "$dir/squid.out" "$dir/cache.log" >&2 2>/dev/null; return 1; }
  done
  echo "squid found no free port" >&2
  return 1
}

stop_squid() {
  if [ -n "${squid_pid:-}" ]; then
    kill "$squid_pid" 2>/dev/null || true
    wait "$squid_pid" 2>/dev/null || true
    squid_pid=
  fi
}
