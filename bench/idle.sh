#!/usr/bin/env bash
# Memory per idle keep-alive connection: our server against nginx.
#
#   bench/idle.sh [BUILD_DIR | BINARY]           (default: build/ at the repo root)
#   CONNECTIONS=10000 HOLD=120 SETTLE=1 bench/idle.sh build
#
# Starts each server in turn (ours on 127.0.0.1:8000, then nginx on
# 127.0.0.1:8081 with the same config as compare.sh) and has
# bench/idle_clients.c open CONNECTIONS keep-alive connections to it, each
# sending one request and reading its answer, then holding it open and silent.
# Reports the server's resident memory (VmRSS summed over its processes) with
# them held minus before, per connection, and the latency of fresh requests on
# new connections before and while they are held (median of 5 each). HOLD
# bounds how long the holder runs, in seconds; SETTLE is the pause before the
# memory is read. Prints a markdown table to stdout.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

CONNECTIONS=${CONNECTIONS:-10000}
HOLD=${HOLD:-120}
SETTLE=${SETTLE:-1}
ROWS=()

# Median of the numbers on stdin.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Prints the median fresh-request latency (us) from an idle_clients "ready" line.
fresh_latency() {
  grep -q '^ready.* -1' "$1" && die "a fresh request failed: $(cat "$1")"
  awk '/^ready/ { for (i = 4; i <= NF; i++) print $i }' "$1" | median
}

# Runs the holder with no held connections: fresh requests alone.
run_baseline() {
  local holder=$1 port=$2 out=$3
  start_tracked "$out" "$holder" "$port" 0 10
  wait_tracked "$LAST_PID" || die "idle_clients failed: $(cat "$out")"
}

# Waits until the holder has all its connections idle, or fails.
wait_until_held() {
  local pid=$1 out=$2
  for _ in $(seq $((HOLD * 10))); do
    grep -q '^ready' "$out" && return 0
    kill -0 "$pid" 2>/dev/null || die "idle_clients failed: $(cat "$out")"
    sleep 0.1
  done
  die "idle_clients did not get all $CONNECTIONS connections answered within ${HOLD}s"
}

# Measures one running server; appends a table row to ROWS.
measure() {
  local name=$1 port=$2 pid=$3 holder=$4 dir=$5
  local pids=() before after fresh_before fresh_held held out="$dir/$name-held.txt"
  mapfile -t pids < <(process_tree "$pid")
  run_baseline "$holder" "$port" "$dir/$name-fresh.txt"
  fresh_before=$(fresh_latency "$dir/$name-fresh.txt")
  sleep "$SETTLE"
  before=$(rss_kib "${pids[@]}")

  start_tracked "$out" "$holder" "$port" "$CONNECTIONS" "$HOLD"
  local holder_pid=$LAST_PID
  wait_until_held "$holder_pid" "$out"
  sleep "$SETTLE"
  after=$(rss_kib "${pids[@]}")
  fresh_held=$(fresh_latency "$out")
  stop_pid "$holder_pid"
  held=$(awk '/^held/ { print $2 " held, " $4 " closed by the server" }' "$out")

  ROWS+=("$(awk -v n="$name" -v b="$before" -v a="$after" -v c="$CONNECTIONS" -v fb="$fresh_before" -v fh="$fresh_held" -v h="$held" '
    BEGIN { printf "| %s | %d | %d | %.2f | %.0f us | %.0f us | %s |\n", n, b, a, (a - b) / c, fb, fh, h }')")
}

main() {
  [ $# -le 1 ] || die "usage: $0 [BUILD_DIR | BINARY]"
  install_packages gcc
  install_nginx
  local ours dir holder
  ours=$(resolve_server "${1:-}")
  require_free_ports "$OURS_PORT" "$NGINX_PORT"
  raise_fd_limit $((CONNECTIONS + 1024))

  dir=$(mktemp -d /tmp/pricelist-idle.XXXXXX)
  note "logs and holder outputs: $dir"
  holder=$(compile_c "$BENCH_DIR/idle_clients.c" "$dir")
  install_traps

  start_tracked "$dir/ours.log" "$ours"
  local ours_pid=$LAST_PID
  wait_for_port "$OURS_PORT" "$ours_pid" "$dir/ours.log"
  check_answer "$OURS_PORT"
  measure ours "$OURS_PORT" "$ours_pid" "$holder" "$dir"
  stop_pid "$ours_pid"

  start_nginx "$dir/nginx" "$NGINX_PORT"
  local nginx_pid=$LAST_PID
  check_answer "$NGINX_PORT"
  measure nginx "$NGINX_PORT" "$nginx_pid" "$holder" "$dir"
  stop_all

  echo "$CONNECTIONS idle keep-alive connections on 127.0.0.1, each after one answered request; RSS summed over"
  echo "the server's processes; fresh request = connect + GET + whole answer on a new connection, median of 5."
  echo "$(nproc) cores, kernel $(uname -r); $("$(nginx_binary)" -v 2>&1 | sed 's/^nginx version: //')."
  echo
  echo "| server | RSS before (KiB) | RSS held (KiB) | KiB per idle conn | fresh request, none held | fresh request, all held | connections |"
  echo "|---|--:|--:|--:|--:|--:|---|"
  printf '%s\n' "${ROWS[@]}"
}

main "$@"
