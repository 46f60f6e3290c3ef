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

# Starts a Node test server of tools/ that prints "READY ready on HOST:PORT" once it listens; its
# output goes to $_fendal_tmp/NAME.out. Sets `port` to that port and `_node_pid` to its process.
# Usage: _start_node_server NAME READY SCRIPT ARGS...
_start_node_server() {
  local name=$1 ready=$2 script=$3
  shift 3
  local out="$_fendal_tmp/$name.out"
  node "$script" "$@" >"$out" 2>"$_fendal_tmp/$name.log" &
  _node_pid=$!
  _fendal_pids+=("$_node_pid")
  port=
  for _ in $(seq 300); do
    port=$(sed -n "1s/^$ready ready on [^:]*:\([0-9]*\).*/\1/p" "$out")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$_fendal_tmp/$name.log" >&2
  return 1
}

# The in-memory MongoDB-compatible server (tools/mongo-test-server), presented as the primary of
# the one-node replica set rs0 so that sessions and transactions work. `_start_mongo_instance NAME
# ARGS...` starts one on a free port and sets _mongo_port and _mongo_pid.
_start_mongo_instance() {
  local name=$1; shift
  local dir; dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/mongo-test-server"
  local port
  _start_node_server "$name" mongo-test-server "$dir/server.js" --port 0 --host 127.0.0.1 "$@" || return 1
  _mongo_port=$port
  _mongo_pid=$_node_pid
}

# The server every MongoDB test shares. FENDAL_TEST_MONGO_PID is its process, for tests that take
# it down or hang it (the signals below); such a test must run alone (ctest RUN_SERIAL), since
# every other test loses the server meanwhile.
start_mongo() {
  _start_mongo_instance mongo --replset rs0 || return 1
  export FENDAL_TEST_MONGO_URL="mongodb://127.0.0.1:$_mongo_port/?replicaSet=rs0"
  # The same server with a database named, as fendal-api needs it.
  export FENDAL_TEST_MONGO_APP_URL="mongodb://127.0.0.1:$_mongo_port/fendal?replicaSet=rs0"
  export FENDAL_TEST_MONGO_PID=$_mongo_pid
}

# A second server that requires SCRAM-SHA-256 authentication, for the tests of logging in. Its URL
# carries the user and password (a new one on each run) of the one user, defined in admin.
start_mongo_auth() {
  local password; password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  _start_mongo_instance mongo-auth --replset rs0 --auth "fendal:$password" || return 1
  export FENDAL_TEST_MONGO_AUTH_URL="mongodb://fendal:$password@127.0.0.1:$_mongo_port/?replicaSet=rs0&authSource=admin"
}

# Outage drills on the shared server, each waiting until the server has made the change:
# mongo_outage stops listening and drops every connection (SIGUSR1), mongo_hang accepts
# connections and answers nothing (SIGURG), mongo_resume serves again on the same port with the
# data kept (SIGUSR2).
mongo_outage() { _mongo_change USR1 'mongo-test-server down'; }
mongo_hang() { _mongo_change URG 'mongo-test-server hung'; }
mongo_resume() { _mongo_change USR2 'mongo-test-server ready'; }

_mongo_change() {
  local out="$_fendal_tmp/mongo.out" before
  before=$(grep -c "^$2" "$out" || true)
  kill -"$1" "$FENDAL_TEST_MONGO_PID" || return 1
  for _ in $(seq 100); do
    [ "$(grep -c "^$2" "$out")" -gt "$before" ] && return 0
    sleep 0.1
  done
  echo "mongo-test-server did not report: $2" >&2
  return 1
}

# VictoriaMetrics from Debian, with a data folder of its own in the temp folder and Basic
# authorization, so every test that reads or writes it also sends credentials. Points closer
# than the latency offset to now are left out of range queries; with the default 30 s, the
# streams' one point at "30 s ago" sometimes falls on the wrong side of it, so the tests use 1 s
# (and import their samples backdated).
start_victoria_metrics() {
  local port; port=$(free_port)
  local user=fendal-test pass=vm-test-secret
  victoria-metrics -httpListenAddr "127.0.0.1:$port" -storageDataPath "$_fendal_tmp/victoria-metrics" \
    -httpAuth.username "$user" -httpAuth.password "$pass" -search.latencyOffset=1s \
    >"$_fendal_tmp/victoria-metrics.log" 2>&1 &
  _fendal_pids+=($!)
  local up=
  for _ in $(seq 300); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && { up=1; break; }
    sleep 0.1
  done
  if [ -z "$up" ]; then
    echo "victoria-metrics did not start:" >&2
    cat "$_fendal_tmp/victoria-metrics.log" >&2
    return 1
  fi
  export FENDAL_TEST_VM_URL="victoriametrics://$user:$pass@127.0.0.1:$port"
}

# The fake of the two InfluxDB 2 endpoints (tools/influx-fake); no InfluxDB 2 can be installed.
start_influx_fake() {
  local dir; dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/influx-fake"
  local port token=fendal-test-token org=fendal-test-org
  _start_node_server influx-fake influx-fake "$dir/server.js" --port 0 --host 127.0.0.1 --token "$token" --org "$org" || return 1
  export FENDAL_TEST_INFLUX_URL="influx://$token@127.0.0.1:$port/$org"
}

start_test_servers() {
  start_redis
  start_redis_secured
  start_redis_sentinel
  start_mongo
  start_mongo_auth
  start_victoria_metrics
  start_influx_fake
}

stop_test_servers() {
  for pid in "${_fendal_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$_fendal_tmp"
}
