# Starting and stopping the servers that the tests run against, all on loopback.
# Each start_* function exports the location the tests read.

_fendal_pids=()
_fendal_tmp=$(mktemp -d)

# Prints N (default 1) distinct free loopback ports on one line.
free_port() {
  python3 - "${1:-1}" <<'PY' 2>/dev/null || node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# Waits until redis-cli gets PONG with the given arguments; shows the log named by the first one.
_wait_redis() {
  local log=$1; shift
  for _ in $(seq 300); do
    [ "$(redis-cli "$@" ping 2>/dev/null)" = PONG ] && return 0
    sleep 0.1
  done
  echo "redis did not start:" >&2
  cat "$log" >&2
  return 1
}

# The plain Redis most tests use, on TCP and on a unix socket.
start_redis() {
  local port; port=$(free_port)
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no \
    --unixsocket "$_fendal_tmp/redis.sock" --unixsocketperm 700 \
    --daemonize no --dir "$_fendal_tmp" >"$_fendal_tmp/redis.log" 2>&1 &
  _fendal_pids+=($!)
  _wait_redis "$_fendal_tmp/redis.log" -p "$port" || return 1
  export FENDAL_TEST_REDIS_URL="redis://127.0.0.1:$port/0"
  export FENDAL_TEST_REDIS_UNIX_URL="unix://$_fendal_tmp/redis.sock"
}

# A Redis that wants credentials: a password for the default user and an ACL user "fendal", on
# TCP and on a TLS port whose certificate (for "localhost" only) a test CA made here has signed.
# The tests trust that CA through SSL_CERT_FILE=$FENDAL_TEST_REDIS_TLS_CA.
start_redis_secured() {
  local dir="$_fendal_tmp/tls" port tls_port
  mkdir -p "$dir"
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${key[@]}" -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 2 \
    -subj "/CN=fendal test CA" 2>/dev/null || return 1
  openssl req "${key[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null || return 1
  printf 'subjectAltName=DNS:localhost\n' >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -out "$dir/server.crt" -days 2 -extfile "$dir/ext.cnf" 2>/dev/null || return 1
  read -r port tls_port < <(free_port 2)
  redis-server --bind 127.0.0.1 --port "$port" --tls-port "$tls_port" --save '' --appendonly no \
    --tls-cert-file "$dir/server.crt" --tls-key-file "$dir/server.key" --tls-ca-cert-file "$dir/ca.crt" \
    --tls-auth-clients no --requirepass fendal-default-secret \
    --user fendal on '>fendal-user-secret' '~*' '&*' '+@all' \
    --daemonize no --dir "$_fendal_tmp" >"$_fendal_tmp/redis-secured.log" 2>&1 &
  _fendal_pids+=($!)
  _wait_redis "$_fendal_tmp/redis-secured.log" -p "$port" --user fendal --pass fendal-user-secret --no-auth-warning \
    || return 1
  export FENDAL_TEST_REDIS_PASSWORD_URL="redis://:fendal-default-secret@127.0.0.1:$port/0"
  export FENDAL_TEST_REDIS_ACL_URL="redis://fendal:fendal-user-secret@127.0.0.1:$port/0"
  export FENDAL_TEST_REDIS_TLS_URL="rediss://fendal:fendal-user-secret@localhost:$tls_port/0"
  export FENDAL_TEST_REDIS_TLS_CA="$dir/ca.crt"
}

# A master, its replica and a sentinel that watches them as "fendal", for failover tests. The
# sentinel starts once the replica has synchronised, so its first look at the master finds it.
start_redis_sentinel() {
  local mport rport sport conf="$_fendal_tmp/sentinel.conf"
  read -r mport rport sport < <(free_port 3)
  local common=(--bind 127.0.0.1 --save '' --appendonly no --daemonize no --dir "$_fendal_tmp")
  redis-server "${common[@]}" --port "$mport" --repl-diskless-sync-delay 0 >"$_fendal_tmp/redis-master.log" 2>&1 &
  _fendal_pids+=($!)
  _wait_redis "$_fendal_tmp/redis-master.log" -p "$mport" || return 1
  redis-server "${common[@]}" --port "$rport" --replicaof 127.0.0.1 "$mport" >"$_fendal_tmp/redis-replica.log" 2>&1 &
  _fendal_pids+=($!)
  _wait_redis "$_fendal_tmp/redis-replica.log" -p "$rport" || return 1
  for _ in $(seq 300); do
    redis-cli -p "$rport" info replication 2>/dev/null | grep -q 'master_link_status:up' && break
    sleep 0.1
  done
  cat >"$conf" <<CONF
bind 127.0.0.1
port $sport
dir $_fendal_tmp
sentinel monitor fendal 127.0.0.1 $mport 1
sentinel down-after-milliseconds fendal 2000
sentinel failover-timeout fendal 5000
CONF
  redis-sentinel "$conf" >"$_fendal_tmp/sentinel.log" 2>&1 &
  _fendal_pids+=($!)
  _wait_redis "$_fendal_tmp/sentinel.log" -p "$sport" || return 1
  export FENDAL_TEST_REDIS_SENTINEL_URL="redis-sentinel://127.0.0.1:$sport/fendal"
}

# The in-memory MongoDB-compatible server (tools/mongo-test-server), presented as the primary of
# the one-node replica set rs0 so that sessions and transactions work.
start_mongo() {
  local dir; dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/mongo-test-server"
  local out="$_fendal_tmp/mongo.out"
  node "$dir/server.js" --port 0 --host 127.0.0.1 --replset rs0 >"$out" 2>"$_fendal_tmp/mongo.log" &
  _fendal_pids+=($!)
  local port=
  for _ in $(seq 300); do
    port=$(sed -n 's/^mongo-test-server ready on [^:]*:\([0-9]*\).*/\1/p' "$out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "mongo-test-server did not start:" >&2
    cat "$_fendal_tmp/mongo.log" >&2
    return 1
  fi
  export FENDAL_TEST_MONGO_URL="mongodb://127.0.0.1:$port/?replicaSet=rs0"
}

start_test_servers() {
  start_redis
  start_redis_secured
  start_redis_sentinel
  start_mongo
}

stop_test_servers() {
  for pid in "${_fendal_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$_fendal_tmp"
}
