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

# The in-memory MongoDB-compatible server (tools/mongo-test-server), presented as the primary of
# the one-node replica set rs0 so that sessions and transactions work. `_start_mongo_instance NAME
# ARGS...` starts one on a free port and sets _mongo_port and _mongo_pid.
_start_mongo_instance() {
  local name=$1; shift
  local dir; dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/mongo-test-server"
  local out="$_fendal_tmp/$name.out"
  node "$dir/server.js" --port 0 --host 127.0.0.1 "$@" >"$out" 2>"$_fendal_tmp/$name.log" &
  _mongo_pid=$!
  _fendal_pids+=("$_mongo_pid")
  _mongo_port=
  for _ in $(seq 300); do
    _mongo_port=$(sed -n '1s/^mongo-test-server ready on [^:]*:\([0-9]*\).*/\1/p' "$out")
    [ -n "$_mongo_port" ] && break
    sleep 0.1
  done
  if [ -z "$_mongo_port" ]; then
    echo "mongo-test-server ($name) did not start:" >&2
    cat "$_fendal_tmp/$name.log" >&2
    return 1
  fi
}

# The server every MongoDB test shares. FENDAL_TEST_MONGO_PID is its process, for tests that take
# it down or hang it (the signals below); such a test must run alone (ctest RUN_SERIAL), since
# every other test loses the server meanwhile.
start_mongo() {
  _start_mongo_instance mongo --replset rs0 || return 1
  export FENDAL_TEST_MONGO_URL="mongodb://127.0.0.1:$_mongo_port/?replicaSet=rs0"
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

start_test_servers() {
  start_redis
  start_mongo
  start_mongo_auth
}

stop_test_servers() {
  for pid in "${_fendal_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$_fendal_tmp"
}
