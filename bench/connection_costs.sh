#!/usr/bin/env bash
# What one connection that asks once and closes costs each server: system
# calls per connection (strace -f -c), and on the epoll loops user-space
# instructions per connection (callgrind; valgrind cannot run io_uring).
#
#   bench/connection_costs.sh [BUILD_DIR]        (default: build/ at the repo root)
#   COUNT=2000 REQUEST=close bench/connection_costs.sh build
#
# Servers: ours as it runs here (io_uring where the kernel allows it), ours
# with io_uring refused (epoll), and the bare loops bench/reference_server.c
# and bench/reference_uring.c in their close-after-answer mode. For each,
# bench/request_client opens 200 connections to warm it up, then COUNT more
# one after the other, each sending one request (REQUEST=close: with
# `Connection: close`; http10: HTTP/1.0) and reading its answer to the
# server's close; strace is attached to every thread of the server around
# those COUNT alone. Prints, per server, each system call's count per
# connection (errors in brackets), then callgrind's instructions per
# connection for the two epoll loops. Holds port 8000: run it in a network
# namespace of its own (unshare -rn) or under flock /tmp/pricelist-port-8000.lock.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

COUNT=${COUNT:-2000}
REQUEST=${REQUEST:-close}

build=${1:-$REPO_ROOT/build}
[ -x "$build/pricelist" ] && [ -x "$build/tests/no_io_uring" ] && [ -x "$build/bench/request_client" ] ||
  die "$build lacks pricelist, tests/no_io_uring or bench/request_client; build it first (cmake --build $build)"
install_packages strace valgrind gcc liburing-dev
require_free_ports "$OURS_PORT" "$REFERENCE_PORT" "$REFERENCE_URING_PORT"
install_traps
work=$(mktemp -d /tmp/connection-costs.XXXXXX)
note "output in $work"
reference=$(compile_c "$BENCH_DIR/reference_server.c" "$work")
reference_uring=$(compile_c "$BENCH_DIR/reference_uring.c" "$work" -luring)
client=("$build/bench/request_client" -c "$REQUEST")

# Starts one server; sets LAST_PID.
start_server() {
  local name=$1 port=$2
  shift 2
  start_tracked "$work/$name.log" "$@"
  wait_for_port "$port" "$LAST_PID" "$work/$name.log"
}

# Counts the system calls of server `name` (pid) over COUNT connections;
# prints "name: call count[ (errors)] ..." per connection.
count_calls() {
  local name=$1 pid=$2 port=$3 tracer
  "${client[@]}" -p "$port" -n 200 -w 0 >/dev/null
  strace -f -c -o "$work/$name.strace" -p "$pid" 2>"$work/$name.strace.log" &
  tracer=$!
  sleep 1  # attached to every thread by then
  "${client[@]}" -p "$port" -n "$COUNT" -w 0 >/dev/null
  kill -INT "$tracer"
  wait "$tracer" || true
  awk -v n="$COUNT" -v name="$name" '
    $NF != "total" && $(NF) ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ {
      calls = $4; errors = NF == 6 ? $5 : 0
      line = line sprintf(" %s %.2f", $NF, calls / n) (errors > 0 ? sprintf(" (%.2f)", errors / n) : "")
      total += calls
    }
    END { printf "%-16s %.2f per connection:%s\n", name, total / n, line }' "$work/$name.strace"
}

# Counts the user-space instructions of an epoll server over COUNT
# connections under callgrind, started by the command given (which runs
# valgrind with `callgrind_options`, in the same process); prints "name: N
# instructions per connection".
count_instructions() {
  local name=$1 port=$2 out="$work/$1.callgrind" pid i
  shift 2
  start_tracked "$work/$name.valgrind.log" "$@"
  pid=$LAST_PID
  for i in $(seq 600); do
    port_in_use "$port" && break
    sleep 0.1
  done
  "${client[@]}" -p "$port" -n "$COUNT" -w 200 \
    -B "callgrind_control -i on $pid >/dev/null 2>&1" -A "callgrind_control -i off $pid >/dev/null 2>&1" >/dev/null
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
  awk -v n="$COUNT" -v name="$name" '/^(summary|totals):/ { t = $2 } END { printf "%-16s %.0f instructions per connection\n", name, t / n }' "$out"
}

echo "system calls per connection, $COUNT connections one after the other, request: $REQUEST"
start_server ours "$OURS_PORT" "$build/pricelist"
count_calls "ours ($(backend_of "$LAST_PID"))" "$LAST_PID" "$OURS_PORT"
stop_pid "$LAST_PID"
wait_port_free "$OURS_PORT"
start_server ours-epoll "$OURS_PORT" "$build/tests/no_io_uring" "$build/pricelist"
count_calls "ours-epoll" "$LAST_PID" "$OURS_PORT"
stop_pid "$LAST_PID"
wait_port_free "$OURS_PORT"
start_server reference "$REFERENCE_PORT" "$reference" "$REFERENCE_PORT" close
count_calls "reference close" "$LAST_PID" "$REFERENCE_PORT"
stop_pid "$LAST_PID"
start_server reference-uring "$REFERENCE_URING_PORT" "$reference_uring" "$REFERENCE_URING_PORT" close
count_calls "ref-uring close" "$LAST_PID" "$REFERENCE_URING_PORT"
stop_pid "$LAST_PID"

echo
echo "user-space instructions per connection (callgrind), epoll loops"
callgrind=("$(command -v valgrind)" --tool=callgrind --instr-atstart=no)
count_instructions ours-epoll "$OURS_PORT" "$build/tests/no_io_uring" "${callgrind[@]}" \
  --callgrind-out-file="$work/ours-epoll.callgrind" "$build/pricelist"
count_instructions reference "$REFERENCE_PORT" "${callgrind[@]}" --callgrind-out-file="$work/reference.callgrind" \
  "$reference" "$REFERENCE_PORT" close
