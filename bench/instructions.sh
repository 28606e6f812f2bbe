#!/usr/bin/env bash
# User-space instructions per request, counted by callgrind on the epoll loop.
#
#   bench/instructions.sh [BUILD_DIR]        (default: build/ at the repo root)
#   COUNT=20000 PER_WRITE=1000 TOP=30 bench/instructions.sh build
#   FLOORS=1 TOP=0 bench/instructions.sh build
#
# Runs BUILD_DIR/pricelist on 127.0.0.1:8000 under `valgrind --tool=callgrind`
# with io_uring refused (BUILD_DIR/tests/no_io_uring; valgrind cannot run the
# io_uring loop), so on its epoll loop. Instrumentation starts switched off;
# bench/request_client opens one connection, sends WARMUP requests, switches it
# on (callgrind_control -i on), sends COUNT pipelined `GET /price?item=socks`
# requests (Host, User-Agent, Accept), PER_WRITE to a write, checks that every
# answer arrived, and switches it off. Prints the instructions executed in
# user space per request, and the calls to malloc, calloc and realloc (operator
# new reaches malloc) and to operator new per request, from callgrind's call
# counts; then the TOP functions by their own instructions per request
# (callgrind_annotate). With FLOORS=1 it then runs the same client, in the
# same way, against the bare epoll loop (bench/reference_server.c) and against
# it built to parse each head with Beast as well (bench/beast_head.cpp), and
# prints the instructions per request of all three. The callgrind output
# stays in a temp dir named on stderr. Holds port 8000: run it under `flock /tmp/pricelist-port-8000.lock`
# where others share the machine.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

COUNT=${COUNT:-20000}
PER_WRITE=${PER_WRITE:-1000}
WARMUP=${WARMUP:-1000}
TOP=${TOP:-30}
FLOORS=${FLOORS:-0}

build=${1:-$REPO_ROOT/build}
[ -x "$build/pricelist" ] && [ -x "$build/tests/no_io_uring" ] && [ -x "$build/bench/request_client" ] ||
  die "$build lacks pricelist, tests/no_io_uring or bench/request_client; build it first (cmake --build $build)"
install_packages valgrind
require_free_ports "$OURS_PORT"
install_traps
work=$(mktemp -d /tmp/instructions.XXXXXX)
note "callgrind output in $work"

# Runs a server on port 8000 under callgrind with instrumentation off
# (through WRAPPER first, unless it is empty), has request_client switch it on
# for the COUNT measured requests, stops the server; the callgrind output is
# in $work/NAME.out.
#   count_instructions NAME WRAPPER SERVER [ARGS...]
count_instructions() {
  local name=$1 wrapper=$2
  shift 2
  local out="$work/$name.out" server
  start_tracked "$work/$name.log" ${wrapper:+"$wrapper"} "$(command -v valgrind)" --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$out" "$@"
  server=$LAST_PID
  for _ in $(seq 600); do  # valgrind takes a while to start
    kill -0 "$server" 2>/dev/null || die "$name exited: $(tail -n 5 "$work/$name.log")"
    port_in_use "$OURS_PORT" && break
    sleep 0.1
  done
  port_in_use "$OURS_PORT" || die "$name under valgrind did not listen within 60 s"

  "$build/bench/request_client" -n "$COUNT" -b "$PER_WRITE" -w "$WARMUP" \
    -B "callgrind_control -i on $server >/dev/null" -A "callgrind_control -i off $server >/dev/null" >&2

  # callgrind writes its output when the process ends.
  kill -TERM "$server"
  wait "$server" 2>/dev/null || true
  forget_pid "$server"
  wait_port_free "$OURS_PORT"
  [ -s "$out" ] || die "callgrind wrote no output for $name; see $work/$name.log"
}

count_instructions ours "$build/tests/no_io_uring" "$build/pricelist"
out="$work/ours.out"

# Call counts: each "calls=N ..." line belongs to the "cfn=" line before it;
# a function's name is given once, with its id, on an "fn=" or "cfn=" line,
# and later by the id alone.
awk -v count="$COUNT" '
  /^c?fn=/ {
    id = $1; sub(/^c?fn=/, "", id)
    name = $0; sub(/^c?fn=\([0-9]+\) ?/, "", name)
    if (name != "") names[id] = name
    if ($0 ~ /^cfn=/) callee = names[id]
    next
  }
  /^calls=/ {
    n = $1; sub(/^calls=/, "", n)
    if (callee == "malloc" || callee == "calloc" || callee == "realloc") heap += n
    if (callee ~ /^operator new\(/) news += n
    next
  }
  /^(summary|totals):/ { total = $2 }
  END {
    printf "requests                     %d\n", count
    printf "instructions per request     %.0f\n", total / count
    printf "malloc+calloc+realloc / req  %.2f\n", heap / count
    printf "operator new / req           %.2f\n", news / count
  }' "$out"

if [ "$TOP" -gt 0 ]; then
  echo
  echo "top $TOP functions by own instructions per request:"
  callgrind_annotate --threshold=100 "$out" 2>/dev/null |
    awk -v count="$COUNT" -v top="$TOP" '
      /^-+$/ { rule++; next }
      rule >= 4 && NF >= 2 && shown < top {
        n = $1; gsub(/,/, "", n)
        if (n !~ /^[0-9]+$/) next
        line = $0; sub(/^ *[0-9,]+ *(\([^)]*\))? */, "", line)
        printf "%8.1f  %s\n", n / count, line
        shown++
      }'
fi

if [ "$FLOORS" = 1 ]; then
  # The same client against the bare epoll loop, and against it built to
  # parse each head with Beast as well: the floors our figure sits between.
  bare=$(compile_c "$BENCH_DIR/reference_server.c" "$work")
  beast=$(compile_beast_floor "$BENCH_DIR/reference_server.c" "$work")
  count_instructions bare "" "$bare" "$OURS_PORT"
  count_instructions beast "" "$beast" "$OURS_PORT"
  echo
  echo "instructions per request, the same client and requests:"
  for name in ours bare beast; do
    awk -v count="$COUNT" -v name="$name" '
      BEGIN { label["ours"] = "ours, epoll"; label["bare"] = "bare epoll loop"; label["beast"] = "bare epoll loop + Beast'"'"'s parse" }
      /^(summary|totals):/ { total = $2 }
      END { printf "  %-32s %6.0f\n", label[name], total / count }' "$work/$name.out"
  done
fi
