# Starting and stopping the servers that the tests run against, all on loopback.
# Each start_* function exports the location the tests read.

_fendal_pids=()
_fendal_tmp=$(mktemp -d)

free_port() {
  python3 - <<'PY' 2>/dev/null || node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

start_redis() {
  local port; port=$(free_port)
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no \
    --daemonize no --dir "$_fendal_tmp" >"$_fendal_tmp/redis.log" 2>&1 &
  _fendal_pids+=($!)
  local up=
  for _ in $(seq 300); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && { up=1; break; }
    sleep 0.1
  done
  if [ -z "$up" ]; then
    echo "redis-server did not start:" >&2
    cat "$_fendal_tmp/redis.log" >&2
    return 1
  fi
  export FENDAL_TEST_REDIS_URL="redis://127.0.0.1:$port/0"
}

# Starts a Node test server of tools/ that prints "NAME ready on HOST:PORT" once it listens, and
# sets `port` to that port. Usage: _start_node_server NAME SCRIPT ARGS...
_start_node_server() {
  local name=$1 script=$2
  shift 2
  local out="$_fendal_tmp/$name.out"
  node "$script" "$@" >"$out" 2>"$_fendal_tmp/$name.log" &
  _fendal_pids+=($!)
  port=
  for _ in $(seq 300); do
    port=$(sed -n "s/^$name ready on [^:]*:\([0-9]*\).*/\1/p" "$out")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$_fendal_tmp/$name.log" >&2
  return 1
}

# The in-memory MongoDB-compatible server (tools/mongo-test-server), presented as the primary of
# the one-node replica set rs0 so that sessions and transactions work.
start_mongo() {
  local dir; dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/mongo-test-server"
  local port
  _start_node_server mongo-test-server "$dir/server.js" --port 0 --host 127.0.0.1 --replset rs0 || return 1
  export FENDAL_TEST_MONGO_URL="mongodb://127.0.0.1:$port/?replicaSet=rs0"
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
  _start_node_server influx-fake "$dir/server.js" --port 0 --host 127.0.0.1 --token "$token" --org "$org" || return 1
  export FENDAL_TEST_INFLUX_URL="influx://$token@127.0.0.1:$port/$org"
}

start_test_servers() {
  start_redis
  start_mongo
  start_victoria_metrics
  start_influx_fake
}

stop_test_servers() {
  for pid in "${_fendal_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$_fendal_tmp"
}
