#!/bin/bash
# Runs inside the machine that bench/million.sh boots, as root, from the
# share that carries it in: raises the kernel's limits on descriptors, ports
# and backlogs, then for each server of SERVERS in turn (ours on io_uring,
# ours on epoll, nginx, h2o: each started afresh on 127.0.0.1:8000, the page
# cache dropped first) has SHARE/clients hold COUNT idle keep-alive
# connections to it and writes what it found to SHARE/results/NAME, a
# key=value a line:
#   resting_*, held_*, after_*  the server's cgroup (memory.current, parts of
#            memory.stat), its processes' VmRSS and RssAnon, MemAvailable,
#            the slab caches of sockets, files and epoll, before the
#            clients, with all of them held, and once they closed and the
#            server let go of them (and 30 s more);
#   per_conn_*  (held - resting) / COUNT of each, in bytes;
#   at_checkpoint_* and at_full_*  a fresh client's GET /list (5 times) and
#            one keep-alive connection's 50 round trips, median and worst in
#            us, with COUNT/10 and COUNT connections held (none_held_* too);
#   the client's answered, failed, refused and reset connections and those
#            the server closed; OOM kills (dmesg, memory.events); whether the
#            server's processes are the ones it started; each phase's seconds.
# SHARE/results/NAME-samples has the machine's memory, TCP's and memory
# pressure every 5 s while the clients come and go, NAME-server.log the
# server's log, NAME-stuck what the client's connections waited in where it
# found some stuck (see watch_stuck), NAME-heap-PID (ours only) what holds
# the pages of its heaps once the clients have gone, and SHARE/results/oom-reports the
# kernel's report of each OOM kill. SHARE/results/machine has the kernel,
# systemd and the machine's memory.
# SHARE/config (COUNT, SERVERS, CAP, CLIENT_SECONDS) is written by the host.
# Powers the machine off when done (its unit does, whatever this exits with).
#
# Usage: guest.sh SHARE
set -uo pipefail
share=$1
results=$share/results
mkdir -p "$results"
# shellcheck source=/dev/null
source "$share/config"
# write_nginx_conf and write_h2o_conf, the configurations bench/idle.sh gives
# them, carried in by the share.
# shellcheck source=../lib.sh
source "$share/lib.sh"
port=8000
work=/run/million
fd_limit=$((COUNT + 65536))
checkpoint=$((COUNT / 10))
dropin=/run/systemd/system/pricelist.service.d
mkdir -p "$work"

say() { echo "guest: $(date +%T) $*" | tee -a "$share/guest.log" >&2; }

# Whether something accepts on 127.0.0.1:8000 (bash opens the connection).
accepts() { (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; }

# The kernel setting KEY (sysctl's dotted name): the minimal root has no
# sysctl.
sysctl_path() { echo "/proc/sys/${1//.//}"; }
set_sysctl() { echo "$2" >"$(sysctl_path "$1")" || say "cannot set $1 to $2"; }

# Room for the client's connections and the server's, each a descriptor, and
# for every source port on each source address; backlogs for the connects
# in flight. fs.nr_open bounds every hard descriptor limit (LimitNOFILE=,
# and the 524288 systemd gives its services): raised, never lowered.
nr_open=$(cat "$(sysctl_path fs.nr_open)")
[ "$nr_open" -ge $((fd_limit + 65536)) ] || set_sysctl fs.nr_open $((fd_limit + 65536))
set_sysctl fs.file-max $((2 * COUNT + 262144))
set_sysctl net.ipv4.ip_local_port_range "1024 65535"
set_sysctl net.core.somaxconn 65535
set_sysctl net.ipv4.tcp_max_syn_backlog 65535
{
  echo "kernel=$(uname -r)"
  echo "systemd=$(systemctl --version | head -n 1)"
  echo "mem_total_kib=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo)"
  echo "cpus=$(nproc)"
  echo "count=$COUNT"
  echo "cap=${CAP:-none}"
  # A cache the kernel merged with another of one size and flags is a link
  # to it, and /proc/slabinfo lists it under the other's name (Linux 6.1
  # counts io_uring's requests among the files' records).
  echo "slab_io_kiocb=$(readlink /sys/kernel/slab/io_kiocb 2>/dev/null || echo own)"
  echo "slab_filp=$(readlink /sys/kernel/slab/filp 2>/dev/null || echo own)"
  # Whether anonymous memory is backed by huge pages unasked, and how few
  # pages in use let khugepaged fold a range into one.
  echo "transparent_hugepage=$(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null)"
  echo "khugepaged_max_ptes_none=$(cat /sys/kernel/mm/transparent_hugepage/khugepaged/max_ptes_none 2>/dev/null)"
  for key in fs.nr_open fs.file-max net.ipv4.ip_local_port_range net.core.somaxconn net.ipv4.tcp_max_syn_backlog net.ipv4.tcp_mem; do
    echo "$key=$(tr '\t' ' ' <"$(sysctl_path "$key")")"
  done
} >"$results/machine"
say "kernel $(uname -r), $(systemctl --version | head -n 1), $(awk '/^MemTotal:/ { print $2 }' /proc/meminfo) KiB"

# The unit that runs NAME, and its cgroup.
unit_of() { case $1 in ours-*) echo pricelist ;; *) echo "million-$1" ;; esac; }
cgroup_of() { echo "/sys/fs/cgroup/system.slice/$(unit_of "$1").service"; }

# Starts NAME afresh on 127.0.0.1:8000 with room for COUNT connections;
# waits until it accepts.
start_server() {
  local name=$1 prefix=$work/$1 tries
  # The package's unit runs from boot on: stopped, so that the start below
  # is a new process with the settings below.
  systemctl stop "$(unit_of "$name")" 2>/dev/null
  sync
  echo 3 >/proc/sys/vm/drop_caches
  case $name in
    ours-*)
      mkdir -p "$dropin"
      {
        echo "[Service]"
        echo "LimitNOFILE=$fd_limit"
        # A killed server stays dead: the run is about this process.
        echo "Restart=no"
        [ -z "${CAP:-}" ] || echo "MemoryMax=$CAP"
        # The unit's EPERM for a filtered call sends the server to epoll.
        [ "$name" != ours-epoll ] || echo "SystemCallFilter=~io_uring_setup"
      } >"$dropin/million.conf"
      systemctl daemon-reload
      systemctl reset-failed pricelist 2>/dev/null
      systemctl start pricelist || return 1
      ;;
    nginx)
      rm -rf "$prefix"
      # worker_rlimit_nofile is this shell's limit; each of the two workers
      # may take every connection.
      (ulimit -n "$fd_limit" && write_nginx_conf "$prefix" "$port" $((COUNT + 1024))) || return 1
      # /list for the fresh clients, as ours answers it.
      LIST='        location = /list { return 200 "socks: ${dollar}5.00\nshoes: ${dollar}50.00\n"; }' \
        awk '{ print } /location = \/price/ { print ENVIRON["LIST"] }' "$prefix/nginx.conf" >"$prefix/nginx.conf.new" &&
        mv "$prefix/nginx.conf.new" "$prefix/nginx.conf"
      systemd-run --quiet --unit="$(unit_of nginx)" -p LimitNOFILE="$fd_limit" -p MemoryAccounting=yes \
        "$(nginx_binary)" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" || return 1
      ;;
    h2o)
      rm -rf "$prefix"
      write_h2o_conf "$prefix" "$port" $((COUNT + 1024)) || return 1
      printf 'socks: $5.00\nshoes: $50.00\n' >"$prefix/docs/list"
      chmod 644 "$prefix/docs/list"
      cat >>"$prefix/h2o.conf" <<EOF
      /list:
        file.file: $prefix/docs/list
        file.mime.setdefaulttype: "text/plain; charset=utf-8"
EOF
      "$(h2o_binary)" -t -c "$prefix/h2o.conf" >"$prefix/logs/test.log" 2>&1 ||
        { say "h2o refused its configuration: $(tail -n 5 "$prefix/logs/test.log")"; return 1; }
      systemd-run --quiet --unit="$(unit_of h2o)" -p LimitNOFILE="$fd_limit" -p MemoryAccounting=yes \
        "$(h2o_binary)" -c "$prefix/h2o.conf" || return 1
      ;;
    *) say "no such server: $name"; return 1 ;;
  esac
  for tries in $(seq 600); do
    accepts && return 0
    sleep 0.1
  done
  return 1
}

stop_server() {
  local unit
  unit=$(unit_of "$1")
  systemctl stop "$unit" 2>/dev/null
  systemctl reset-failed "$unit" 2>/dev/null
  rm -f "$dropin/million.conf"
  systemctl daemon-reload
}

# The PIDs in NAME's cgroup, one a line.
server_pids() { cat "$(cgroup_of "$1")/cgroup.procs" 2>/dev/null; }

# Writes PHASE_KEY=VALUE lines: NAME's cgroup memory and parts of its
# memory.stat, its processes' VmRSS and RssAnon (KiB) and the part of it in
# huge pages, MemAvailable (KiB),
# the descriptors its processes hold (0 in the held phase), and the slab
# caches' objects and bytes
# (active objects times object size), and the packets dropped from the
# kernel's input backlogs since boot.
figures() {
  local phase=$1 name=$2 cgroup pid rss=0 anon=0 huge=0 fds=0 kib
  cgroup=$(cgroup_of "$name")
  echo "${phase}_memory_current=$(cat "$cgroup/memory.current" 2>/dev/null || echo -)"
  awk -v p="$phase" '$1 ~ /^(anon|kernel|kernel_stack|sock|slab|slab_reclaimable|slab_unreclaimable|file|percpu|pagetables)$/ { print p "_" $1 "=" $2 }' \
    "$cgroup/memory.stat" 2>/dev/null
  for pid in $(server_pids "$name"); do
    kib=$(awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } END { print r + 0, a + 0 }' "/proc/$pid/status" 2>/dev/null) || continue
    rss=$((rss + ${kib% *}))
    anon=$((anon + ${kib#* }))
    huge=$((huge + $(awk '/^AnonHugePages:/ { h += $2 } END { print h + 0 }' "/proc/$pid/smaps" 2>/dev/null)))
    # Not with the clients held: listing a million descriptors makes the
    # kernel a proc inode and dentry for each, 600 MB of slab that took the
    # machine past its mark at the worst moment.
    [ "$phase" = held ] || fds=$((fds + $(ls -U "/proc/$pid/fd" 2>/dev/null | wc -l)))
    # Where its anonymous memory is, by mapping, for those holding 1 MiB or
    # more: the heap, a thread's arena, a stack.
    awk -v p="$phase" -v pid="$pid" '/^[0-9a-f]+-[0-9a-f]+ / { range = $1; name = $6 }
      /^Anonymous:/ && $2 >= 1024 { print p "_anon_mapping_" pid "=" range " " (name == "" ? "-" : name) " " $2 " KiB" }' \
      "/proc/$pid/smaps" 2>/dev/null
  done
  echo "${phase}_vmrss_kib=$rss"
  echo "${phase}_rssanon_kib=$anon"
  echo "${phase}_anon_huge_kib=$huge"
  echo "${phase}_fds=$fds"
  echo "${phase}_memavailable_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)"
  echo "${phase}_tcp_inuse=$(awk '$1 == "TCP:" { print $3 }' /proc/net/sockstat)"
  awk -v p="$phase" '$1 ~ /^(TCP|TCPv6|filp|sock_inode_cache|dentry|eventpoll_epi|eventpoll_pwq|io_kiocb)$/ {
      print p "_slab_" $1 "_objs=" $2; print p "_slab_" $1 "_bytes=" $2 * $4 }' /proc/slabinfo
  echo "${phase}_pressure_memory=$(paste -sd' ' /proc/pressure/memory)"
  # Packets the kernel dropped from its input backlogs since boot, loopback's
  # among them: a FIN dropped waits for its resend.
  local dropped=0 line
  while read -r -a line; do dropped=$((dropped + 16#${line[1]})); done </proc/net/softnet_stat
  echo "${phase}_softnet_dropped=$dropped"
  tcp_counters | sed "s/^/${phase}_/"
}

# Prints tcpext_NAME=VALUE for the kernel's TCP counters that say where
# connections or their packets were dropped: the listener's queue full, the
# input backlog, memory, retransmissions.
# Each table in those files is a line of names, then a line of values, both
# led by the table's name.
tcp_counters() {
  awk 'BEGIN {
         wanted["TcpExt:"] = "^(ListenOverflows|ListenDrops|TCPBacklogDrop|TCPRcvQDrop|TCPMemoryPressures|TCPAbortOnMemory|TCPTimeouts|TCPSynRetrans|TCPReqQFullDrop|TCPAbortOnTimeout|TCPOFODrop)$"
         wanted["Tcp:"] = "^(RetransSegs|AttemptFails|EstabResets)$"
       }
       !($1 in wanted) { next }
       !(($1, "named") in name) { for (i = 2; i <= NF; ++i) name[$1, i] = $i; name[$1, "named"] = 1; next }
       { prefix = tolower(substr($1, 1, length($1) - 1)) "_"
         for (i = 2; i <= NF; ++i) if (name[$1, i] ~ wanted[$1]) print prefix name[$1, i] "=" $i }' \
    /proc/net/netstat /proc/net/snmp
}

# /proc/net/tcp's form of ADDRESS:PORT (dotted quad): the address's bytes
# in reverse, then the port, in upper-case hex.
proc_tcp_address() {
  local address=${1%:*} port=${1##*:} a b c d
  IFS=. read -r a b c d <<<"$address"
  printf '%02X%02X%02X%02X:%04X\n' "$d" "$c" "$b" "$a" "$port"
}

# While the client PID runs, answers each of its first 3 stuck lines in LOG
# (see clients.c) by appending to FILE the line, the listener's and both
# ends' entries in /proc/net/tcp of each connection it names (state, send
# and receive queues: the listener's receive queue is its backlog of
# connections not yet accepted, and a server's end with inode 0 is one of
# them, having no file yet), the TCP counters, and the server's recent log:
# whether a connection waits in the backlog, in the server unread, or in a
# retransmission.
watch_stuck() {
  local name=$1 log=$2 pid=$3 file=$4 seen=0 line addresses
  while kill -0 "$pid" 2>/dev/null && [ "$seen" -lt 3 ]; do
    sleep 5
    line=$(grep '^stuck ' "$log" | sed -n "$((seen + 1))p")
    [ -n "$line" ] || continue
    seen=$((seen + 1))
    addresses=$(for word in ${line#*:}; do
      [[ $word == *.*.*.*:* ]] && proc_tcp_address "$word"
    done | paste -sd'|')
    {
      echo "=== $(date +%T) $line"
      echo "--- /proc/net/tcp: the listener, and both ends of each named connection"
      awk -v listener="$(proc_tcp_address 127.0.0.1:$port)" -v named="^($addresses)\$" '
        NR == 1 { print; next }
        ($2 == listener && $4 == "0A") || $2 ~ named || $3 ~ named' /proc/net/tcp
      echo "--- counters"
      tcp_counters
      echo "--- the server's log, last 5 lines"
      journalctl --quiet --output=cat --unit="$(unit_of "$name")" --lines=5 2>/dev/null
    } >>"$file"
  done
}

# Appends per_conn_KEY=(held - resting) / COUNT, in bytes, for each figure of
# both phases in FILE that is a number (KiB ones made bytes).
per_connection() {
  awk -F= -v n="$COUNT" '
    $2 ~ /^-?[0-9]+$/ && $1 ~ /^resting_/ { rest[substr($1, 9)] = $2 }
    $2 ~ /^-?[0-9]+$/ && $1 ~ /^held_/ { held[substr($1, 6)] = $2 }
    END {
      for (k in held) if (k in rest) {
        f = k ~ /_kib$/ ? 1024 : 1
        if (k ~ /_objs$|_fds$|_inuse$/) f = 1
        name = k; sub(/_kib$/, "", name)
        printf "per_conn_%s=%.1f\n", name, (held[k] - rest[k]) * f / n
      }
    }' "$1" | sort
}

# Appends a line every 5 s to FILE until killed: the seconds since it began,
# the machine's memory (/proc/meminfo, KiB), TCP's sockets in use and its
# buffer pages (/proc/net/sockstat), memory pressure (avg10 of some and
# full) and NAME's cgroup memory.current: what led up to an OOM kill, if one
# comes.
sample_machine() {
  local name=$1 file=$2 started=$SECONDS cgroup
  cgroup=$(cgroup_of "$name")
  while :; do
    {
      printf 't=%s ' $((SECONDS - started))
      awk '$1 ~ /^(MemFree|MemAvailable|Cached|AnonPages|Slab|SReclaimable|SUnreclaim|KernelStack|PageTables|Percpu):$/ {
          sub(":", "", $1); printf "%s=%s ", $1, $2 }' /proc/meminfo
      awk '$1 == "TCP:" { printf "tcp_inuse=%s tcp_orphan=%s tcp_mem_pages=%s ", $3, $5, $11 }' /proc/net/sockstat
      awk '{ split($2, a, "="); printf "psi_%s_avg10=%s ", $1, a[2] }' /proc/pressure/memory
      echo "server_memory_current=$(cat "$cgroup/memory.current" 2>/dev/null || echo -)"
    } >>"$file"
    sleep 5
  done
}

# Prints the OOM kills the kernel logged so far.
kernel_kills() { dmesg | grep -ciE 'killed process|oom-kill'; }

# Waits until the client's log LOG has a line starting with WHAT, while the
# client PID runs, at most SECONDS; fails otherwise.
wait_for_line() {
  local log=$1 what=$2 pid=$3 seconds=$4 started=$SECONDS
  until grep -q "^$what" "$log"; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ $((SECONDS - started)) -lt "$seconds" ] || return 1
    sleep 1
  done
}

# Runs the whole measurement of server NAME into SHARE/results/NAME.
measure() {
  local name=$1 out=$results/$1 log=$work/$1-clients.log cgroup pids client sampler t0 phase_started tries
  cgroup=$(cgroup_of "$name")
  : >"$out"
  kills_before=$(kernel_kills)
  slice_kills_before=$(sed -n 's/^oom_kill //p' /sys/fs/cgroup/system.slice/memory.events)
  t0=$SECONDS
  if ! start_server "$name"; then
    say "$name: does not start: $(systemctl status --no-pager "$(unit_of "$name")" 2>&1 | tail -n 5)"
    echo "start_failed=1" >>"$out"
    stop_server "$name"
    return 0
  fi
  echo "t_start_s=$((SECONDS - t0))" >>"$out"
  sleep 5
  pids=$(server_pids "$name" | sort -n | paste -sd' ')
  {
    echo "server=$name"
    echo "pids=$pids"
    echo "rings=$(for pid in $pids; do ls -l "/proc/$pid/fd"; done 2>/dev/null | grep -c 'anon_inode:\[io_uring\]')"
    echo "memory_max=$(cat "$cgroup/memory.max")"
    figures resting "$name"
    "$share/clients" probe $port | sed 's/^/none_held_/'
  } >>"$out"
  say "$name: pids $pids, resting $(sed -n 's/^resting_memory_current=//p' "$out") bytes; opening $checkpoint connections"

  phase_started=$SECONDS
  sample_machine "$name" "$results/$name-samples" &
  sampler=$!
  "$share/clients" hold $port "$COUNT" "$checkpoint" "$CLIENT_SECONDS" >"$log" 2>&1 &
  client=$!
  watch_stuck "$name" "$log" "$client" "$results/$name-stuck" &
  if wait_for_line "$log" "held " "$client" "$CLIENT_SECONDS"; then
    echo "t_to_checkpoint_s=$((SECONDS - phase_started))" >>"$out"
    grep '^held ' "$log" | head -n 1 | awk '{ print "checkpoint_held=" $2; print "checkpoint_line=" $0 }' >>"$out"
    "$share/clients" probe $port | sed 's/^/at_checkpoint_/' >>"$out"
    say "$name: $(grep '^held ' "$log" | head -n 1); opening the rest"
    phase_started=$SECONDS
    kill -USR1 "$client"
    if [ "$checkpoint" -gt 0 ] && [ "$checkpoint" -lt "$COUNT" ]; then
      tries=$(grep -c '^held ' "$log")
      until [ "$(grep -c '^held ' "$log")" -gt "$tries" ]; do
        kill -0 "$client" 2>/dev/null || break
        [ $((SECONDS - phase_started)) -lt "$CLIENT_SECONDS" ] || break
        sleep 1
      done
    fi
    echo "t_to_full_s=$((SECONDS - phase_started))" >>"$out"
    grep '^held ' "$log" | tail -n 1 | awk '{ for (i = 1; i < NF; i += 2) print "client_" $i "=" $(i + 1); print "full_line=" $0 }' >>"$out"
    say "$name: $(grep '^held ' "$log" | tail -n 1)"
    phase_started=$SECONDS
    {
      figures held "$name"
      echo "held_oom_kill=$(sed -n 's/^oom_kill //p' "$cgroup/memory.events" 2>/dev/null || echo -)"
      echo "held_peak=$(cat "$cgroup/memory.peak" 2>/dev/null || echo -)"
    } >>"$out"
    echo "t_figures_held_s=$((SECONDS - phase_started))" >>"$out"
    phase_started=$SECONDS
    "$share/clients" probe $port | sed 's/^/at_full_/' >>"$out"
    echo "t_probe_full_s=$((SECONDS - phase_started))" >>"$out"
    per_connection "$out" >>"$out"
    say "$name: held $(sed -n 's/^held_memory_current=//p' "$out") bytes, $(sed -n 's/^per_conn_memory_current=//p' "$out") per connection; closing"
    # Closing all: the client's close() sends FIN; the server closes its side.
    phase_started=$SECONDS
    kill -USR1 "$client"
  else
    say "$name: the client did not reach its checkpoint: $(tail -n 3 "$log" | paste -sd' ')"
    echo "client_stalled=1" >>"$out"
  fi
  wait "$client"
  echo "client_status=$?" >>"$out"
  echo "client_closed_line=$(grep -E '^(closed|deadline|gave_up)' "$log" | paste -sd';')" >>"$out"
  echo "t_client_close_s=$((SECONDS - phase_started))" >>"$out"
  # The server holds no more connections when TCP has little more than its
  # listener in use (sockets in TIME_WAIT are not counted); then 30 s more,
  # for what it frees lazily.
  phase_started=$SECONDS
  until [ "$(awk '$1 == "TCP:" { print $3 }' /proc/net/sockstat)" -le 16 ]; do
    [ $((SECONDS - phase_started)) -lt 600 ] || { echo "drain_timed_out=1" >>"$out"; break; }
    sleep 1
  done
  echo "t_server_drained_s=$((SECONDS - phase_started))" >>"$out"
  sleep 30
  {
    figures after "$name"
    echo "pids_after=$(server_pids "$name" | sort -n | paste -sd' ')"
    echo "same_processes=$([ "$(server_pids "$name" | sort -n | paste -sd' ')" = "$pids" ] && echo 1 || echo 0)"
    echo "oom_kill=$(sed -n 's/^oom_kill //p' "$cgroup/memory.events" 2>/dev/null || echo -)"
    echo "oom_kill_in_slice=$(($(sed -n 's/^oom_kill //p' /sys/fs/cgroup/system.slice/memory.events) - slice_kills_before))"
    echo "oom_kills_in_dmesg=$(($(kernel_kills) - kills_before))"
    echo "peak=$(cat "$cgroup/memory.peak" 2>/dev/null || echo -)"
    echo "state_after=$(systemctl show --property=ActiveState --value "$(unit_of "$name")")"
    echo "t_total_s=$((SECONDS - t0))"
  } >>"$out"
  # What holds our heap pages once the clients have gone (heap_census.c).
  case $name in
    ours-*) for pid in $(server_pids "$name"); do "$share/heap_census" "$pid" >"$results/$name-heap-$pid" 2>&1; done ;;
  esac
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  cp "$log" "$results/$name-clients.log"
  # The server's last lines, how many said it closed connections, and the
  # first of those: the journal read once.
  local journal
  journal=$(journalctl --quiet --output=cat --unit="$(unit_of "$name")" 2>/dev/null)
  {
    tail -n 20 <<<"$journal"
    echo "lines that say connections were closed: $(grep -c ' Closed ' <<<"$journal")"
    grep ' Closed ' <<<"$journal" | head -n 10
  } >"$results/$name-server.log"
  [ ! -d "$work/$name/logs" ] || tail -n 20 "$work/$name/logs/error.log" >>"$results/$name-server.log" 2>/dev/null
  say "$name: after $(sed -n 's/^after_memory_current=//p' "$out") bytes; done in $((SECONDS - t0)) s"
  stop_server "$name"
}

for name in $SERVERS; do
  measure "$name"
done
dmesg | grep -iE 'oom|killed process|out of memory|TCP:' | sed 's/^/guest: kernel: /' >>"$share/guest.log"
# Each OOM kill's whole report: the allocation that invoked it (its order
# says whether memory ran out or only its large blocks), and the machine's
# memory then.
dmesg | sed -n '/invoked oom-killer/,/Killed process/p' >"$results/oom-reports"
say "done"
touch "$results/done"
