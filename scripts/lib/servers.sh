# Sourced by the test and benchmark scripts: throwaway certificates and the servers they
# start on loopback (the sandbox, the launcher, relays), stopped by stop_servers.

server_pids=()

# A throwaway authority (DIR/ca.pem) and a certificate for localhost that it signed
# (DIR/server.pem, DIR/server.key).
make_certs() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -subj "/CN=tagmend test authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
    -subj "/CN=localhost" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -out "$dir/server.pem" -days 2 -extfile "$dir/ext.cnf" >/dev/null 2>&1
}

# Starts a program that prints its address (or port) as its first line, with its output in
# OUT and its errors in OUT.err; sets $started_url to that line. It waits for the whole line
# while the program runs, a minute at most: a busy machine may take long to start one.
start_server() {
  local out=$1 pid
  shift
  "$@" </dev/null >"$out" 2>"$out.err" &
  pid=$!
  server_pids+=("$pid")
  for _ in $(seq 1200); do
    [ "$(wc -l <"$out")" -gt 0 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  started_url=$(head -n 1 "$out")
  [ -n "$started_url" ] || { cat "$out.err" >&2; return 1; }
}

# Stops every server that start_server started.
stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  server_pids=()
}
