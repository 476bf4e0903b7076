#!/usr/bin/env bash
# A fix over HTTPS through a real HTTP proxy, Debian's tinyproxy, to a sandbox of the service:
# the program goes through one tunnel (CONNECT) for the whole run, the API key never shows in
# what the proxy logged, and NO_PROXY sends the program past the proxy.
#   tests/proxy/run.sh TAGMEND SANDBOX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tagmend=$1
sandbox=$2
key=proxy-check-key-5e1f
work=$(mktemp -d)
# Everything started here, the proxy and the certificate tools included, has a home of its own.
. "$here/../../scripts/lib/home.sh"
private_home "$work/home"
. "$here/tinyproxy.sh"
. "$here/../../scripts/lib/servers.sh"
cleanup() {
  stop_tinyproxy
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

make_certs "$work"
# Idle connections stay open: the whole run goes through one tunnel, however long it pauses.
start_server "$work/sandbox.out" "$sandbox" --port 0 --host localhost --job-ms 0 \
  --keep-alive-s 3600 --api-key "$key" --cert "$work/server.pem" --key "$work/server.key"
address=$started_url
sandbox_port=${address##*:}

start_tinyproxy "$work"

failed=0
check() {
  if eval "$2"; then
    echo "ok   $1"
  else
    failed=1
    echo "FAIL $1 (exit $rc)"
    echo "  stdout: $(head -c 600 "$work/out")"
    echo "  stderr: $(head -c 600 "$work/err")"
    echo "  proxy log:"
    grep -E "CONNECT|Request|ERROR" "$proxy_log" | tail -n 20 | sed 's/^/    /'
  fi
}
# Runs the program in a clean environment with the given extra variables.
run() {
  set +e
  env -i PATH=/usr/bin:/bin HOME="$HOME" XDG_STATE_HOME="$XDG_STATE_HOME" \
    XDG_CONFIG_HOME="$XDG_CONFIG_HOME" SSL_CERT_FILE="$work/ca.pem" \
    TAGMEND_API_KEY="$key" TAGMEND_API_URL="$address/api/v1" "$@" \
    </dev/null >"$work/out" 2>"$work/err"
  rc=$?
  set -e
}
tunnels() { grep -c "Request (file descriptor [0-9]*): CONNECT localhost:$sandbox_port " \
  "$proxy_log" || true; }
requests() { curl -sk --noproxy '*' "$address/_sandbox/requests"; }

cp "$here/../../samples/report.pdf" "$work/report.pdf"
run HTTPS_PROXY="http://127.0.0.1:$proxy_port" "$tagmend" "$work/report.pdf"
check "fix over HTTPS through the proxy" '[ "$rc" = 0 ] &&
  grep -q "\"status\": \"completed\"" "$work/out" &&
  [ "$(head -c 5 "$work/report_fixed.pdf")" = "%PDF-" ]'
check "one tunnel for the whole run" '[ "$(tunnels)" = 1 ] &&
  [ "$(requests | grep -o "\"connection\":\"[^\"]*:[0-9]*\"" | sort -u | wc -l)" = 1 ] &&
  [ "$(requests | grep -o "\"method\":\"[A-Z]*\"" | wc -l)" = 3 ]'
check "the key never reaches the proxy" '! grep -qF "$key" "$proxy_log"'

run https_proxy="http://127.0.0.1:$proxy_port" NO_PROXY="localhost:$sandbox_port" "$tagmend" usage
check "NO_PROXY with the service's host and port goes past the proxy" '[ "$rc" = 0 ] &&
  [ "$(tunnels)" = 1 ]'

exit "$failed"
