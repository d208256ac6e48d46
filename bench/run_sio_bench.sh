#!/usr/bin/env bash
# Side-by-side Socket.IO load bench: our bench server against the Node peer, both transports,
# fresh server per scenario run, on loopback. Prints the markdown tables; JSON lines stay in $OUT.
# Usage: bench/run_sio_bench.sh [BUILD_DIR]   (env: RUNS=1, PEERS="talvanix node-sio",
#        SHARED_BENCH=<load client folder>, LAT_S=15, THR_S=10)
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
SHARED_BENCH=${SHARED_BENCH:-$SRC/../shared/bench}
RUNS=${RUNS:-1}; PEERS=${PEERS:-"talvanix node-sio"}; LAT_S=${LAT_S:-15}; THR_S=${THR_S:-10}

[ -x "$BUILD/bench/sio_bench_server" ] || { echo "build sio_bench_server in $BUILD first" >&2; exit 1; }
# The load client is used from a copy, never from its shared folder.
WORK=$(mktemp -d /tmp/sio-bench.XXXXXX)
cp -r "$SHARED_BENCH/." "$WORK/"
(cd "$WORK" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || exit 1
mkdir -p "$WORK/results"; OUT=${OUT:-$WORK/results/$(date +%Y%m%d-%H%M%S).jsonl}

start_peer() {
  case $1 in
    talvanix) PORT=5200; "$BUILD/bench/sio_bench_server" --port $PORT >/tmp/sio-bench-$1.log 2>&1 & PID=$! ;;
    node-sio) PORT=5000; node "$WORK/peers/node-sio/server.mjs" --port $PORT >/tmp/sio-bench-$1.log 2>&1 & PID=$! ;;
  esac
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.1; done
  sleep 1
}
run() { # peer transport scenario-args...
  local peer=$1 t=$2; shift 2
  start_peer "$peer"
  (cd "$WORK" && timeout 300 node sio_bench.mjs --url "http://127.0.0.1:$PORT" --pid $PID --label "$peer" \
    --transport "$t" "$@" >>"$OUT")
  kill $PID; wait $PID 2>/dev/null
}
for _ in $(seq "$RUNS"); do
  for peer in $PEERS; do
    for t in websocket polling; do
      TP=(); [ "$t" = polling ] && TP=(--batch 15 --window 1)  # same polling load as the peers' baseline
      run "$peer" "$t" --scenario latency --clients 1 --rate 120 --duration "$LAT_S"
      run "$peer" "$t" --scenario latency --clients 20 --rate 60 --duration "$LAT_S"
      run "$peer" "$t" --scenario throughput --clients 1 --duration "$THR_S" "${TP[@]}"
      run "$peer" "$t" --scenario throughput --clients 4 --duration "$THR_S" "${TP[@]}"
      run "$peer" "$t" --scenario connect --clients 100 --duration 120
      run "$peer" "$t" --scenario broadcast --clients 50 --rounds 100 --duration 60
    done
  done
done
node "$WORK/table.mjs" "$OUT"
echo "results: $OUT" >&2
