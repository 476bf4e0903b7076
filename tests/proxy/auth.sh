#!/usr/bin/env bash
# A proxy that wants a sign-in, Debian's squid, between the program and a sandbox of the
# service: without credentials the run fails with the proxy's refusal, naming the proxy and
# never the service's reply; with credentials in the proxy URL it goes through, and the
# password shows nowhere in the output. Over HTTPS (a refused tunnel) and plain HTTP.
#   tests/proxy/auth.sh TAGMEND SANDBOX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tagmend=$1
sandbox=$2
key=proxy-auth-key-3b9d
work=$(mktemp -d)
# Everything started here, the proxy and the certificate tools included, has a home of its own.
. "$here/../../scripts/lib/home.sh"
private_home "$work/home"
. "$here/squid.sh"
. "$here/../../scripts/lib/servers.sh"
cleanup() {
  stop_squid
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

make_certs "$work"
start_server "$work/sandbox.out" "$sandbox" --port 0 --host localhost --job-ms 0 \
  --keep-alive-s 3600 --api-key "$key" --cert "$work/server.pem" --key "$work/server.key"
secure=$started_url
start_server "$work/plain.out" "$sandbox" --port 0 --job-ms 0 --keep-alive-s 3600 \
  --api-key "$key"
plain=$started_url

start_squid "$work"
proxy=127.0.0.1:$squid_port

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
    tail -n 10 "$squid_log" | sed 's/^/    /'
  fi
}
# Runs the program in a clean environment against API ($1), with the given extra variables.
run() {
  local api=$1
  shift
  set +e
  env -i PATH=/usr/bin:/bin HOME="$HOME" XDG_STATE_HOME="$XDG_STATE_HOME" \
    XDG_CONFIG_HOME="$XDG_CONFIG_HOME" SSL_CERT_FILE="$work/ca.pem" \
    TAGMEND_API_KEY="$key" TAGMEND_API_URL="$api/api/v1" "$@" "$tagmend" usage \
    </dev/null >"$work/out" 2>"$work/err"
  rc=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

run "$secure" HTTPS_PROXY="http://$proxy"
check "a tunnel refused with 407 is the proxy's failure" '[ "$rc" = 1 ] && [ -z "$out" ] &&
  [ "$err" = "tagmend: Get \"$secure/api/v1/usage\": proxy authentication required by $proxy" ]'

run "$plain" HTTP_PROXY="http://$proxy"
check "a plain-HTTP request answered with 407 is the proxy's failure" '[ "$rc" = 1 ] &&
  [ "$err" = "tagmend: Get \"$plain/api/v1/usage\": proxy authentication required by $proxy" ]'

run "$secure" HTTPS_PROXY="http://alice:s3cr%40t@$proxy"
check "credentials in the proxy URL sign in over a tunnel" '[ "$rc" = 0 ] &&
  [[ "$out" == *"available_documents"* ]] && grep -q " alice " "$squid_log"'
check "the password never shows" '! grep -qF "s3cr" "$work/out" "$work/err"'

run "$plain" HTTP_PROXY="http://alice:s3cr%40t@$proxy"
check "credentials in the proxy URL sign in for plain HTTP" '[ "$rc" = 0 ] &&
  [[ "$out" == *"available_documents"* ]]'

exit "$failed"
