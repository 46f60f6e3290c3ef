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
  for _ in $(seq 50); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  export FENDAL_TEST_REDIS_URL="redis://127.0.0.1:$port/0"
}

start_test_servers() {
  start_redis
}

stop_test_servers() {
  for pid in "${_fendal_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$_fendal_tmp"
}
