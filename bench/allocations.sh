#!/usr/bin/env bash
# Heap allocations per request in steady state, on both event loops.
#
#   bench/allocations.sh [BUILD_DIR]        (default: build/ at the repo root)
#   COUNT=20000 WARMUP=1000 bench/allocations.sh build
#
# Runs BUILD_DIR/pricelist on 127.0.0.1:8000 with bench/alloc_count.cpp
# preloaded (LD_PRELOAD), which counts every malloc, calloc, realloc and
# aligned allocation; first as it runs here (io_uring where the kernel allows
# it), then with io_uring refused (BUILD_DIR/tests/no_io_uring), so on epoll.
# On each, bench/request_client opens one connection, sends WARMUP requests,
# takes a count (SIGUSR2), sends COUNT `GET /price?item=socks` requests and
# takes another: once keep-alive, one request per write and its answer awaited,
# and once pipelined, PER_WRITE to a write. Prints allocations per request for
# each loop and load. Holds port 8000: run it under
# `flock /tmp/pricelist-port-8000.lock` where others share the machine.
#
# Internal: allocations.sh --snapshot PID FILE LINES signals PID and waits
# until FILE has LINES lines.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

if [ "${1:-}" = --snapshot ]; then
  kill -USR2 "$2"
  for _ in $(seq 500); do
    [ "$(wc -l <"$3" 2>/dev/null || echo 0)" -ge "$4" ] && exit 0
    sleep 0.01
  done
  die "no count in $3 after SIGUSR2"
fi

COUNT=${COUNT:-20000}
WARMUP=${WARMUP:-1000}
PER_WRITE=${PER_WRITE:-1000}

build=${1:-$REPO_ROOT/build}
for file in pricelist tests/no_io_uring bench/request_client bench/liballoc_count.so; do
  [ -e "$build/$file" ] || die "$build lacks $file; build it first (cmake --build $build)"
done
require_free_ports "$OURS_PORT"
install_traps
work=$(mktemp -d /tmp/allocations.XXXXXX)
note "counts in $work"

# Prints the allocations per request for one run: $1 names the run, $2 the
# load, $3 the requests per write, then the command that starts the server.
measure() {
  local run=$1 load=$2 per_write=$3 counts="$work/$1.counts" server before after
  shift 3
  ALLOC_COUNT_FILE=$counts LD_PRELOAD="$build/bench/liballoc_count.so" start_tracked "$work/$run.log" "$@"
  server=$LAST_PID
  wait_for_port "$OURS_PORT" "$server" "$work/$run.log"
  local snapshot="bash $BENCH_DIR/allocations.sh --snapshot $server $counts"
  "$build/bench/request_client" -n "$COUNT" -b "$per_write" -w "$WARMUP" \
    -B "$snapshot 1" -A "$snapshot 2" >/dev/null
  local loop
  loop=$(backend_of "$server")
  stop_pid "$server"
  wait_port_free "$OURS_PORT"
  before=$(sed -n '1s/^allocations //p' "$counts")
  after=$(sed -n '2s/^allocations //p' "$counts")
  awk -v loop="$loop" -v load="$load" -v n="$((after - before))" -v count="$COUNT" \
    'BEGIN { printf "%-9s %-22s %8.3f (%d)\n", loop, load, n / count, n }'
}

printf '%-9s %-22s %8s\n' loop load "allocs/request"
for loop in as-is epoll; do
  launch=("$build/pricelist")
  [ "$loop" = epoll ] && launch=("$build/tests/no_io_uring" "$build/pricelist")
  measure "$loop-keep-alive" keep-alive 1 "${launch[@]}"
  measure "$loop-pipelined" "pipelined x$PER_WRITE" "$PER_WRITE" "${launch[@]}"
done
