#!/usr/bin/env bash
# User-space instructions per request, counted by callgrind on the epoll loop.
#
#   bench/instructions.sh [BUILD_DIR]        (default: build/ at the repo root)
#   COUNT=20000 PER_WRITE=1000 TOP=30 bench/instructions.sh build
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
# (callgrind_annotate). The callgrind output stays in a temp dir named on
# stderr. Holds port 8000: run it under `flock /tmp/pricelist-port-8000.lock`
# where others share the machine.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

COUNT=${COUNT:-20000}
PER_WRITE=${PER_WRITE:-1000}
WARMUP=${WARMUP:-1000}
TOP=${TOP:-30}

build=${1:-$REPO_ROOT/build}
[ -x "$build/pricelist" ] && [ -x "$build/tests/no_io_uring" ] && [ -x "$build/bench/request_client" ] ||
  die "$build lacks pricelist, tests/no_io_uring or bench/request_client; build it first (cmake --build $build)"
install_packages valgrind
require_free_ports "$OURS_PORT"
install_traps
work=$(mktemp -d /tmp/instructions.XXXXXX)
note "callgrind output in $work"

out="$work/callgrind.out"
start_tracked "$work/valgrind.log" "$build/tests/no_io_uring" "$(command -v valgrind)" --tool=callgrind --instr-atstart=no \
  --callgrind-out-file="$out" "$build/pricelist"
server=$LAST_PID
for _ in $(seq 600); do  # valgrind takes a while to start
  kill -0 "$server" 2>/dev/null || die "server exited: $(tail -n 5 "$work/valgrind.log")"
  port_in_use "$OURS_PORT" && break
  sleep 0.1
done
port_in_use "$OURS_PORT" || die "server under valgrind did not listen within 60 s"

"$build/bench/request_client" -n "$COUNT" -b "$PER_WRITE" -w "$WARMUP" \
  -B "callgrind_control -i on $server >/dev/null" -A "callgrind_control -i off $server >/dev/null" >&2

# callgrind writes its output when the process ends.
kill -TERM "$server"
wait "$server" 2>/dev/null || true
forget_pid "$server"
[ -s "$out" ] || die "callgrind wrote no output; see $work/valgrind.log"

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
