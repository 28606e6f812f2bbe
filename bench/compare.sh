#!/usr/bin/env bash
# Load benchmark: our server against h2o, nginx and bare epoll and io_uring
# references, in one run.
#
#   bench/compare.sh [BUILD_DIR | BINARY]        (default: build/ at the repo root)
#   DURATION=5 ROUNDS=3 WARMUP=1 bench/compare.sh build
#
# Installs wrk, h2o, nginx, a C compiler, liburing and libseccomp if missing,
# builds our server (Release) when given a build dir, and starts our server
# twice in turn on 127.0.0.1:8000: "ours" as it runs here (io_uring where the
# kernel allows it) and "ours-epoll" with io_uring refused through
# tests/support/no_io_uring.cpp, so on its epoll loop. Beside them: h2o
# (127.0.0.1:8084, one process, one thread per core, the answer served from a
# file), nginx (127.0.0.1:8081, master + one worker per core),
# bench/reference_server.c (127.0.0.1:8082, one thread, epoll) and
# bench/reference_uring.c (127.0.0.1:8083, one thread, io_uring). Then, for
# ROUNDS rounds, each load runs against the six servers in turn with
# `wrk -t1 --latency` for DURATION seconds (our two take turns on port 8000,
# each restarted when its turn comes): keep-alive at 1, 64 and 512
# connections, and 64 connections pipelining 16 requests each
# (bench/pipeline.lua); and two loads of one request per connection, 32
# connections at a time: `Connection: close` (close32, bench/close.lua) and HTTP/1.0 without
# keep-alive (http10x32, bench/http10.lua). For these two, the bare loops
# are second instances in their close-after-answer mode (127.0.0.1:8085 and
# :8086), the floor of a connection's cost. Prints a markdown table of medians over the rounds to
# stdout; ratios to nginx are taken within each round, then the median; CPU is
# also compared with each reference, and answers per CPU-ms with the server's
# own bare loop (the io_uring one for ours on io_uring, the epoll one for
# ours-epoll, h2o and nginx). BASELINE=BINARY adds another build of ours,
# started the same two ways ("base" and "base-epoll", taking turns on port
# 8000 with ours), so that a change is measured against the code before it in
# the same rounds; SERVERS picks some of the servers. Two more may be named
# in SERVERS: ours-1loop and ours-epoll-1loop, ours with one event loop
# instead of one per core (bench/one_loop.c), as the bare loops have one; and
# reference-beast and reference-uring-beast (127.0.0.1:8087 and :8088), the
# bare loops built with bench/beast_head.cpp so that they also parse each
# request head with Beast's parser (callbacks empty) and do nothing more: the
# floor of a server that parses every request with Beast, which a column of
# its own compares each server with. CPU/req is the server's user + system time (all
# its processes) over the run divided by the answers wrk counted. Raw wrk
# outputs stay in a temp dir named on stderr. Every process started here is stopped on exit.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
WARMUP=${WARMUP:-1}
URL_PATH='/price?item=socks'
BASELINE=${BASELINE:-}
DEFAULT_SERVERS="ours ours-epoll${BASELINE:+ base base-epoll} h2o nginx reference reference-uring"
read -r -a SERVERS <<<"${SERVERS:-$DEFAULT_SERVERS}"
# LOADS picks some of the loads, separated by spaces: c1 c64 c512 p64x16 close32 http10x32.
read -r -a LOADS <<<"${LOADS:-c1 c64 c512 p64x16 close32 http10x32}"

declare -A PORT=([ours]=$OURS_PORT [ours-epoll]=$OURS_PORT [base]=$OURS_PORT [base-epoll]=$OURS_PORT
  [ours-1loop]=$OURS_PORT [ours-epoll-1loop]=$OURS_PORT [h2o]=$H2O_PORT [nginx]=$NGINX_PORT [reference]=$REFERENCE_PORT
  [reference-uring]=$REFERENCE_URING_PORT [reference-close]=$REFERENCE_CLOSE_PORT
  [reference-uring-close]=$REFERENCE_URING_CLOSE_PORT [reference-beast]=$REFERENCE_BEAST_PORT
  [reference-uring-beast]=$REFERENCE_URING_BEAST_PORT)
declare -A PID
# How each of our two runs starts: as it is (io_uring where the kernel allows
# it) and with io_uring refused (epoll). They share port 8000 and take turns.
declare -A LAUNCH
declare -A BACKEND
ACTIVE_OURS=
declare -A LOAD_NAME=([c1]="1 conn" [c64]="64 conns" [c512]="512 conns" [p64x16]="64 conns x 16 pipelined"
  [close32]="32 conns, Connection: close" [http10x32]="32 conns, HTTP/1.0")

# Prints the wrk arguments for a load.
load_args() {
  case $1 in
    c1) echo "-c1" ;;
    c64) echo "-c64" ;;
    c512) echo "-c512" ;;
    p64x16) echo "-c64 -s $BENCH_DIR/pipeline.lua" ;;
    close32) echo "-c32 -s $BENCH_DIR/close.lua" ;;
    http10x32) echo "-c32 -s $BENCH_DIR/http10.lua" ;;
  esac
}

# Whether a load opens a connection per request.
one_per_connection() {
  case $1 in close32 | http10x32) return 0 ;; *) return 1 ;; esac
}

# The port and process that serve `server` under `load`: for loads of one
# request per connection, the bare loops' close-after-answer instances.
port_for() {
  local load=$1 server=$2
  if one_per_connection "$load" && [ -n "${PORT[$server-close]:-}" ]; then echo "${PORT[$server-close]}"; else echo "${PORT[$server]}"; fi
}
pid_for() {
  local load=$1 server=$2
  if one_per_connection "$load" && [ -n "${PID[$server-close]:-}" ]; then echo "${PID[$server-close]}"; else echo "${PID[$server]}"; fi
}

# Whether `server` is a build of ours, which take turns on port 8000.
is_ours() {
  case $1 in ours | ours-epoll | base | base-epoll | ours-1loop | ours-epoll-1loop) return 0 ;; *) return 1 ;; esac
}

# Makes `server`, a build of ours, the one running on port 8000.
use_ours() {
  local server=$1 dir=$2
  [ "$ACTIVE_OURS" = "$server" ] && return 0
  if [ -n "$ACTIVE_OURS" ]; then
    stop_pid "${PID[$ACTIVE_OURS]}"
    wait_port_free "$OURS_PORT"
  fi
  # shellcheck disable=SC2086  # LAUNCH holds a command line
  start_tracked "$dir/$server.log" ${LAUNCH[$server]}
  PID[$server]=$LAST_PID
  wait_for_port "$OURS_PORT" "$LAST_PID" "$dir/$server.log"
  check_answer "$OURS_PORT"
  BACKEND[$server]=$(backend_of "$LAST_PID")
  ACTIVE_OURS=$server
}

start_servers() {
  local dir=$1 ours=$2 reference=$3 reference_uring=$4 no_io_uring=$5 one_loop=$6
  LAUNCH[ours]=$ours
  LAUNCH[ours-epoll]="$no_io_uring $ours"
  LAUNCH[ours-1loop]="env LD_PRELOAD=$one_loop $ours"
  LAUNCH[ours-epoll-1loop]="env LD_PRELOAD=$one_loop $no_io_uring $ours"
  local server
  for server in ours-1loop ours-epoll-1loop; do
    if [[ " ${SERVERS[*]} " == *" $server "* ]]; then use_ours "$server" "$dir"; fi
  done
  if [ -n "$BASELINE" ]; then
    LAUNCH[base]=$BASELINE
    LAUNCH[base-epoll]="$no_io_uring $BASELINE"
    use_ours base-epoll "$dir"
    use_ours base "$dir"
  fi
  use_ours ours-epoll "$dir"
  use_ours ours "$dir"

  start_h2o "$dir/h2o" "$H2O_PORT"
  PID[h2o]=$LAST_PID

  start_nginx "$dir/nginx" "$NGINX_PORT"
  PID[nginx]=$LAST_PID

  start_tracked "$dir/reference.log" "$reference" "$REFERENCE_PORT"
  PID[reference]=$LAST_PID
  wait_for_port "$REFERENCE_PORT" "$LAST_PID" "$dir/reference.log"

  start_tracked "$dir/reference-uring.log" "$reference_uring" "$REFERENCE_URING_PORT"
  PID[reference-uring]=$LAST_PID
  wait_for_port "$REFERENCE_URING_PORT" "$LAST_PID" "$dir/reference-uring.log"

  start_tracked "$dir/reference-close.log" "$reference" "$REFERENCE_CLOSE_PORT" close
  PID[reference-close]=$LAST_PID
  wait_for_port "$REFERENCE_CLOSE_PORT" "$LAST_PID" "$dir/reference-close.log"

  start_tracked "$dir/reference-uring-close.log" "$reference_uring" "$REFERENCE_URING_CLOSE_PORT" close
  PID[reference-uring-close]=$LAST_PID
  wait_for_port "$REFERENCE_URING_CLOSE_PORT" "$LAST_PID" "$dir/reference-uring-close.log"

  for server in h2o nginx reference reference-uring reference-close reference-uring-close; do
    check_answer "${PORT[$server]}"
  done
  start_beast_floors "$dir"
}

# Builds and starts the bare loops that parse with Beast, where SERVERS names
# them.
start_beast_floors() {
  local dir=$1 server binary
  for server in reference-beast reference-uring-beast; do
    [[ " ${SERVERS[*]} " == *" $server "* ]] || continue
    if [ "$server" = reference-beast ]; then
      binary=$(compile_beast_floor "$BENCH_DIR/reference_server.c" "$dir")
    else
      binary=$(compile_beast_floor "$BENCH_DIR/reference_uring.c" "$dir" -luring)
    fi
    start_tracked "$dir/$server.log" "$binary" "${PORT[$server]}"
    PID[$server]=$LAST_PID
    wait_for_port "${PORT[$server]}" "$LAST_PID" "$dir/$server.log"
    check_answer "${PORT[$server]}"
  done
}

# Runs wrk against one server (tracked, so an interrupt stops it too).
run_wrk() {
  local out=$1 seconds=$2 port=$3
  shift 3
  start_tracked "$out" wrk -t1 -d"${seconds}s" --latency "$@" "http://127.0.0.1:$port$URL_PATH"
  wait_tracked "$LAST_PID" || die "wrk failed: $(cat "$out")"
}

# Reads a wrk output; prints: answers non2xx errors seconds p50_us p99_us.
parse_wrk() {
  awk '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      if (v ~ /[0-9]s$/) return v * 1000000
      if (v ~ /m$/) return v * 60000000
      return -1
    }
    / requests in / { answers = $1; sub(/,$/, "", $4); seconds = us($4) / 1000000 }
    /Socket errors:/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { non2xx = $5 }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    END { printf "%d %d %d %s %s %s\n", answers, non2xx, errors, seconds, p50, p99 }
  ' "$1"
}

# Runs one load against one server; appends a line to the results file:
# round load server rps_2xx non2xx errors p50_us p99_us cpu_us_per_answer
run_cell() {
  local round=$1 load=$2 server=$3 dir=$4
  local out="$dir/raw/round$round-$load-$server.txt" pids=() before after
  if is_ours "$server"; then use_ours "$server" "$dir"; fi
  mapfile -t pids < <(process_tree "$(pid_for "$load" "$server")")
  before=$(cpu_ticks "${pids[@]}")
  # shellcheck disable=SC2046  # load_args is a list of words
  run_wrk "$out" "$DURATION" "$(port_for "$load" "$server")" $(load_args "$load")
  after=$(cpu_ticks "${pids[@]}")
  read -r answers non2xx errors seconds p50 p99 < <(parse_wrk "$out")
  awk -v r="$round" -v l="$load" -v s="$server" -v a="$answers" -v n="$non2xx" -v e="$errors" \
    -v t="$seconds" -v p50="$p50" -v p99="$p99" -v ticks=$((after - before)) -v hz="$CLK_TCK" '
    BEGIN {
      rps = t > 0 ? (a - n) / t : 0
      cpu = a > 0 ? ticks * 1000000 / hz / a : -1
      printf "%s %s %s %.0f %d %d %s %s %.3f\n", r, l, s, rps, n, e, p50, p99, cpu
    }' >>"$dir/results.txt"
  note "round $round ${LOAD_NAME[$load]} $server: $(tail -n 1 "$dir/results.txt" | cut -d' ' -f4-)"
}

warm_up() {
  local dir=$1 server
  [ "$WARMUP" = 0 ] && return 0
  for server in "${SERVERS[@]}"; do
    if is_ours "$server"; then use_ours "$server" "$dir"; fi
    run_wrk "$dir/raw/warmup-$server.txt" "$WARMUP" "${PORT[$server]}" -c64
  done
}

# Median of the numbers on stdin.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# Prints one column (1-based field of results.txt) for a load and server, one value per round.
values() {
  awk -v l="$2" -v s="$3" -v f="$4" '$2 == l && $3 == s { print $f }' "$1"
}

# Prints, per round, the ratio of field f of server to that of other in the same round and load.
ratios() {
  awk -v l="$2" -v s="$3" -v o="$4" -v f="$5" '
    $2 == l && $3 == s { mine[$1] = $f }
    $2 == l && $3 == o { theirs[$1] = $f }
    END { for (r in mine) if (theirs[r] > 0) print mine[r] / theirs[r] }' "$1"
}

# The bare loop that uses the same kernel interface as `server`: the one it
# must be measured against.
own_bare_loop() {
  case "$1" in
    ours | base | ours-1loop) [ "${BACKEND[$1]}" = io_uring ] && echo reference-uring || echo reference ;;
    reference-uring | reference-uring-beast) echo reference-uring ;;
    *) echo reference ;;
  esac
}

# The bare loop of own_bare_loop that also parses with Beast.
own_beast_floor() {
  echo "$(own_bare_loop "$1")-beast"
}

format_us() {
  awk -v v="$1" 'BEGIN { if (v == "-") print "-"; else if (v >= 1000) printf "%.2f ms\n", v / 1000; else printf "%.0f us\n", v }'
}

format_number() {
  awk -v v="$1" -v fmt="$2" 'BEGIN { if (v == "-") print "-"; else printf fmt "\n", v }'
}

sum() {
  awk '{ s += $1 } END { print s + 0 }'
}

print_table() {
  local results=$1 load server
  echo "| load | server | 2xx req/s | vs nginx | p50 | p99 | CPU us/req | CPU vs nginx | CPU vs h2o | CPU vs reference | CPU vs uring reference | req/CPU-ms vs own bare loop | req/CPU-ms vs own Beast floor | non-2xx | errors |"
  echo "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
  for load in "${LOADS[@]}"; do
    for server in "${SERVERS[@]}"; do
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
        "${LOAD_NAME[$load]}" "$server" \
        "$(format_number "$(values "$results" "$load" "$server" 4 | median)" '%.0f')" \
        "$(format_number "$(ratios "$results" "$load" "$server" nginx 4 | median)" '%.2fx')" \
        "$(format_us "$(values "$results" "$load" "$server" 7 | median)")" \
        "$(format_us "$(values "$results" "$load" "$server" 8 | median)")" \
        "$(format_number "$(values "$results" "$load" "$server" 9 | median)" '%.2f')" \
        "$(format_number "$(ratios "$results" "$load" "$server" nginx 9 | median)" '%.2fx')" \
        "$(format_number "$(ratios "$results" "$load" "$server" h2o 9 | median)" '%.2fx')" \
        "$(format_number "$(ratios "$results" "$load" "$server" reference 9 | median)" '%.2fx')" \
        "$(format_number "$(ratios "$results" "$load" "$server" reference-uring 9 | median)" '%.2fx')" \
        "$(format_number "$(ratios "$results" "$load" "$(own_bare_loop "$server")" "$server" 9 | median)" '%.2fx')" \
        "$(format_number "$(ratios "$results" "$load" "$(own_beast_floor "$server")" "$server" 9 | median)" '%.2fx')" \
        "$(values "$results" "$load" "$server" 5 | sum)" \
        "$(values "$results" "$load" "$server" 6 | sum)"
    done
  done
}

print_header() {
  local dir=$1
  echo "Servers on 127.0.0.1; wrk -t1 --latency, ${DURATION}s per cell, $ROUNDS round(s), servers in turn within each load;"
  echo "medians over rounds, ratios taken within a round; non-2xx and errors summed over rounds."
  echo "$(nproc) cores ($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)), kernel $(uname -r);" \
    "$(h2o_version); $("$(nginx_binary)" -v 2>&1 | sed 's/^nginx version: //'); $(wrk -v 2>&1 | head -n 1 | awk '{ print $1, $2 }');" \
    "liburing $(dpkg-query -W -f='${Version}' liburing-dev)."
  # reference_uring says so when the kernel refused its ring flags.
  [ -s "$dir/reference-uring.log" ] && sed 's/^/Note: /' "$dir/reference-uring.log"
  echo "ours ran on ${BACKEND[ours]}; ours-epoll, with io_uring refused, on ${BACKEND[ours-epoll]}."
  if [ -n "$BASELINE" ]; then echo "base ($BASELINE) ran on ${BACKEND[base]}; base-epoll on ${BACKEND[base-epoll]}."; fi
  echo
}

main() {
  [ $# -le 1 ] || die "usage: $0 [BUILD_DIR | BINARY]"
  install_packages wrk gcc g++ libboost1.81-dev liburing-dev
  install_h2o
  install_nginx
  local ours dir reference reference_uring no_io_uring one_loop round load server
  ours=$(resolve_server "${1:-}")
  require_free_ports "$OURS_PORT" "$H2O_PORT" "$NGINX_PORT" "$REFERENCE_PORT" "$REFERENCE_URING_PORT" \
    "$REFERENCE_CLOSE_PORT" "$REFERENCE_URING_CLOSE_PORT" "$REFERENCE_BEAST_PORT" "$REFERENCE_URING_BEAST_PORT"
  raise_fd_limit 4096
  CLK_TCK=$(getconf CLK_TCK)

  dir=$(mktemp -d /tmp/pricelist-compare.XXXXXX)
  mkdir -p "$dir/raw"
  note "raw wrk outputs: $dir/raw"
  reference=$(compile_c "$BENCH_DIR/reference_server.c" "$dir")
  reference_uring=$(compile_c "$BENCH_DIR/reference_uring.c" "$dir" -luring)
  no_io_uring=$(compile_no_io_uring "$dir")
  one_loop=$(compile_c "$BENCH_DIR/one_loop.c" "$dir" -shared -fPIC)

  install_traps
  start_servers "$dir" "$ours" "$reference" "$reference_uring" "$no_io_uring" "$one_loop"
  warm_up "$dir"
  for round in $(seq "$ROUNDS"); do
    for load in "${LOADS[@]}"; do
      for server in "${SERVERS[@]}"; do
        run_cell "$round" "$load" "$server" "$dir"
      done
    done
  done
  stop_all

  print_header "$dir"
  print_table "$dir/results.txt"
  note "raw wrk outputs: $dir/raw (results: $dir/results.txt)"
}

main "$@"
