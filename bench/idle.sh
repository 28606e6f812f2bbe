#!/usr/bin/env bash
# Memory per idle keep-alive connection: our server against h2o and nginx, at
# each of several connection counts.
#
#   bench/idle.sh [BUILD_DIR | BINARY]           (default: build/ at the repo root)
#   COUNTS="10000 250000" HOLD=300 SETTLE=1 PER_ADDRESS=25000 bench/idle.sh build
#
# For each count in COUNTS, starts each server afresh in turn (ours on
# 127.0.0.1:8000 as it runs here, io_uring where the kernel allows it; ours
# again with io_uring refused, so on epoll; then h2o on 127.0.0.1:8084 and
# nginx on 127.0.0.1:8081 with compare.sh's configs, their connection limits
# sized to the count) and has bench/idle_clients.c open that
# many keep-alive connections to it, each sending one request and reading its
# answer, then holding it open and silent. The held connections come from
# 127.0.0.2 and up, PER_ADDRESS from each (default: 25000, or less when
# ip_local_port_range is narrower), so that no source address runs out of
# ephemeral ports. Reports the server's resident memory (VmRSS summed over its
# processes) with them held minus before, per connection, and the latency of
# fresh requests on new connections before and while they are held (5 each:
# median, and the worst against FRESH_LIMIT_US, default 10 ms).
#
# Raises this shell's descriptor limit to the largest count plus slack, for
# the servers and the client it starts; a count the hard limit cannot hold
# (raising it needs CAP_SYS_RESOURCE) is skipped and said so. HOLD bounds how
# long each client runs, connecting included, in seconds; SETTLE is the pause
# before the memory is read. Prints markdown tables to stdout.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

COUNTS=${COUNTS:-${CONNECTIONS:-10000 250000}}
HOLD=${HOLD:-300}
SETTLE=${SETTLE:-1}
FRESH_LIMIT_US=${FRESH_LIMIT_US:-10000}
FD_SLACK=1024  # descriptors beyond the count: listeners, logs, fresh requests
ROWS=()
NOTES=()

# Median of the numbers on stdin.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Prints the fresh-request latencies (us) of an idle_clients "ready" line, one a line.
fresh_latencies() {
  awk '/^ready/ { for (i = 4; i <= NF; i++) print $i }' "$1"
}

# Prints "median max" of the fresh latencies in a holder output; fails if one failed.
fresh_summary() {
  grep -q '^ready.* -1' "$1" && return 1
  echo "$(fresh_latencies "$1" | median) $(fresh_latencies "$1" | sort -g | tail -n 1)"
}

# Prints connections per source address: PER_ADDRESS, or 25000 capped to the
# ephemeral range less 2000 for whatever else connects meanwhile.
per_address() {
  local low high range
  read -r low high </proc/sys/net/ipv4/ip_local_port_range
  range=$((high - low + 1))
  [ "$range" -gt 3000 ] || die "ip_local_port_range $low-$high is too narrow"
  if [ -n "${PER_ADDRESS:-}" ]; then
    [ "$PER_ADDRESS" -le "$range" ] || die "PER_ADDRESS=$PER_ADDRESS exceeds the ephemeral range $low-$high"
    echo "$PER_ADDRESS"
  else
    echo $((range - 2000 < 25000 ? range - 2000 : 25000))
  fi
}

# Raises this shell's descriptor limits towards need (the hard one only where
# permitted); the soft limit reached is then `ulimit -Sn`.
raise_fds_towards() {
  local need=$1 hard
  hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$need" ]; then
    ulimit -Hn "$need" 2>/dev/null || note "cannot raise the hard descriptor limit from $hard to $need (needs CAP_SYS_RESOURCE)"
    hard=$(ulimit -Hn)
  fi
  [ "$hard" = unlimited ] || [ "$hard" -ge "$need" ] || need=$hard
  ulimit -Sn "$need"
}

# Waits until the holder has all its connections idle; fails (message in
# FAILURE) if it exited or took over HOLD seconds.
wait_until_held() {
  local pid=$1 out=$2
  for _ in $(seq $((HOLD * 10))); do
    grep -q '^ready' "$out" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      FAILURE="client failed: $(tr '\n' ' ' <"$out")"
      return 1
    fi
    sleep 0.1
  done
  FAILURE="not all connections answered within ${HOLD}s"
  return 1
}

# Appends a row for a measurement that could not be made.
failed_row() {
  ROWS+=("| $1 | $2 | - | - | - | - | - | - | $3 |")
}

# Measures one running server at count connections; appends a table row to ROWS.
measure() {
  local count=$1 name=$2 port=$3 pid=$4 holder=$5 dir=$6
  local pids=() before after fresh_before fresh_held held holder_pid
  local tag="$name-$count" out="$dir/$name-$count-held.txt"
  mapfile -t pids < <(process_tree "$pid")
  start_tracked "$dir/$tag-fresh.txt" "$holder" "$port" 0 10
  wait_tracked "$LAST_PID" || { failed_row "$count" "$name" "fresh requests failed: $(cat "$dir/$tag-fresh.txt")"; return 0; }
  fresh_before=$(fresh_summary "$dir/$tag-fresh.txt") || { failed_row "$count" "$name" "a fresh request failed"; return 0; }
  sleep "$SETTLE"
  before=$(rss_kib "${pids[@]}")

  note "$name: opening $count connections"
  start_tracked "$out" "$holder" "$port" "$count" "$HOLD" "$PER_ADDRESS"
  holder_pid=$LAST_PID
  if ! wait_until_held "$holder_pid" "$out"; then
    stop_pid "$holder_pid"
    failed_row "$count" "$name" "$FAILURE"
    return 0
  fi
  sleep "$SETTLE"
  after=$(rss_kib "${pids[@]}")
  fresh_held=$(fresh_summary "$out") || fresh_held="-1 -1"
  stop_pid "$holder_pid"
  held=$(awk '/^held/ { print $2 " held, " $4 " closed by the server" }' "$out")

  ROWS+=("$(awk -v n="$name" -v b="$before" -v a="$after" -v c="$count" -v fb="${fresh_before% *}" \
    -v fh="${fresh_held% *}" -v fm="${fresh_held#* }" -v lim="$FRESH_LIMIT_US" -v h="$held" '
    function us(v) { return v < 0 ? "failed" : v >= 1000 ? sprintf("%.2f ms", v / 1000) : sprintf("%.0f us", v) }
    BEGIN {
      printf "| %d | %s | %d | %d | %.2f | %s | %s | %s | %s | %s |\n", c, n, b, a, (a - b) / c,
        us(fb), us(fh), us(fm), (fm >= 0 && fm < lim) ? "yes" : "NO", h
    }')")
}

# Starts our server, measures it at count, stops it.
# Measures our server started as "$@" (the binary, or the binary behind the
# io_uring-refusing helper), named after the event loop it runs.
measure_ours() {
  local count=$1 holder=$2 dir=$3
  shift 3
  wait_port_free "$OURS_PORT"
  start_tracked "$dir/ours-$count.log" "$@"
  local pid=$LAST_PID
  wait_for_port "$OURS_PORT" "$pid" "$dir/ours-$count.log"
  check_answer "$OURS_PORT"
  measure "$count" "ours, $(backend_of "$pid")" "$OURS_PORT" "$pid" "$holder" "$dir"
  stop_pid "$pid"
}
# Starts a peer server (h2o or nginx, with its start_NAME function and port)
# with room for count connections, measures it, stops it.
measure_peer() {
  local name=$1 port=$2 count=$3 holder=$4 dir=$5
  "start_$name" "$dir/$name-$count" "$port" $((count + FD_SLACK / 2))
  local pid=$LAST_PID
  check_answer "$port"
  measure "$count" "$name" "$port" "$pid" "$holder" "$dir"
  stop_pid "$pid"
}

main() {
  [ $# -le 1 ] || die "usage: $0 [BUILD_DIR | BINARY]"
  install_packages gcc
  install_h2o
  install_nginx
  local ours dir holder no_io_uring count largest=0 fds
  ours=$(resolve_server "${1:-}")
  require_free_ports "$OURS_PORT" "$H2O_PORT" "$NGINX_PORT"
  for count in $COUNTS; do
    [[ $count =~ ^[1-9][0-9]*$ ]] || die "COUNTS must hold positive whole numbers: $COUNTS"
    [ "$count" -gt "$largest" ] && largest=$count
  done
  PER_ADDRESS=$(per_address)
  raise_fds_towards $((largest + FD_SLACK))
  fds=$(ulimit -Sn)

  dir=$(mktemp -d /tmp/pricelist-idle.XXXXXX)
  note "logs and holder outputs: $dir"
  holder=$(compile_c "$BENCH_DIR/idle_clients.c" "$dir")
  no_io_uring=$(compile_no_io_uring "$dir")
  install_traps

  for count in $COUNTS; do
    if [ $((count + FD_SLACK)) -gt "$fds" ]; then
      NOTES+=("$count connections: not measured; each process may open only $fds descriptors here (hard limit $(ulimit -Hn); raising it needs CAP_SYS_RESOURCE).")
      note "${NOTES[-1]}"
      continue
    fi
    measure_ours "$count" "$holder" "$dir" "$ours"
    measure_ours "$count" "$holder" "$dir" "$no_io_uring" "$ours"
    measure_peer h2o "$H2O_PORT" "$count" "$holder" "$dir"
    measure_peer nginx "$NGINX_PORT" "$count" "$holder" "$dir"
  done
  stop_all

  echo "Idle keep-alive connections on 127.0.0.1, each after one answered request, from 127.0.0.2 and up ($PER_ADDRESS per"
  echo "address); RSS summed over the server's processes; fresh request = connect + GET + whole answer on a new"
  echo "connection from 127.0.0.1, median of 5 (worst of 5 against $((FRESH_LIMIT_US / 1000)) ms). Each server started afresh per count."
  echo "$(nproc) cores, kernel $(uname -r); $(h2o_version); $("$(nginx_binary)" -v 2>&1 | sed 's/^nginx version: //'); descriptor limit $fds."
  echo
  echo "| connections | server | RSS before (KiB) | RSS held (KiB) | KiB per idle conn | fresh request, none held | fresh request, all held | worst fresh, all held | under $((FRESH_LIMIT_US / 1000)) ms | connections at the end |"
  echo "|--:|---|--:|--:|--:|--:|--:|--:|---|---|"
  [ ${#ROWS[@]} -eq 0 ] || printf '%s\n' "${ROWS[@]}"
  if [ ${#NOTES[@]} -gt 0 ]; then
    echo
    printf '%s\n' "${NOTES[@]}"
  fi
}

main "$@"
