# Sourced by the proxy checks (tests/proxy/run.sh, scripts/test-windows.sh).
#
# start_tinyproxy DIR: starts Debian's tinyproxy on 127.0.0.1 with its own configuration and
# log in DIR, accepting only loopback clients and logging every request line; sets
# proxy_port, proxy_log and proxy_pid. tinyproxy cannot listen on port 0 and report the port
# it got, so it is given random ports below the range of outgoing connections until it can
# listen on one (it exits at once, with status 71, when the port is taken).
# stop_tinyproxy: stops it.
start_tinyproxy() {
  local dir=$1 attempt rc
  local bin
  bin=$(command -v tinyproxy || echo /usr/bin/tinyproxy)
  [ -x "$bin" ] || { echo "tinyproxy is not installed (Debian: tinyproxy-bin)" >&2; return 1; }
  proxy_log=$dir/tinyproxy.log
  for attempt in $(seq 50); do
    proxy_port=$((20000 + RANDOM % 12000))
    cat >"$dir/tinyproxy.conf" <<CONF
Listen 127.0.0.1
Port $proxy_port
Allow 127.0.0.1
Timeout 120
MaxClients 50
LogFile "$proxy_log"
LogLevel Info
CONF
    : >"$proxy_log"
    "$bin" -d -c "$dir/tinyproxy.conf" </dev/null >"$dir/tinyproxy.out" 2>&1 &
    proxy_pid=$!
    # A minute at most: a busy machine may take long to start it.
    for _ in $(seq 3000); do
      grep -q "Accepting connections" "$proxy_log" && return 0
      kill -0 "$proxy_pid" 2>/dev/null || break
      sleep 0.02
    done
    if kill -0 "$proxy_pid" 2>/dev/null; then
      stop_tinyproxy
      echo "tinyproxy did not start" >&2
      return 1
    fi
    rc=0
    wait "$proxy_pid" 2>/dev/null || rc=$?
    proxy_pid=
    [ "$rc" = 71 ] || { cat "$dir/tinyproxy.out" "$proxy_log" >&2; return 1; }
  done
  echo "tinyproxy found no free port" >&2
  return 1
}

stop_tinyproxy() {
  if [ -n "${proxy_pid:-}" ]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=
  fi
}
