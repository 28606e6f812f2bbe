#!/bin/bash
# Runs inside the test machine that scripts/vm-test.sh boots, as root, from
# the share that carries it in: starts the packaged service under a memory
# cap on each loop, attacks it with SHARE/attack, and writes what it found
# to SHARE/results/LOOP-ATTACK, a key=value a line, for the host to judge.
# Powers the machine off when done (its unit does, whatever this exits with).
#
# Usage: guest.sh SHARE
set -uo pipefail
share=$1
results=$share/results
mkdir -p "$results"
cgroup=/sys/fs/cgroup/system.slice/pricelist.service
dropin=/run/systemd/system/pricelist.service.d
headroom=$((64 << 20))
# confinement_problems, denied_calls and unit_filters, carried in by the share.
# shellcheck source=../lib/confinement.sh
source "$share/confinement.sh"

say() { echo "guest: $*" | tee -a "$share/guest.log" >&2; }

# Whether something accepts on localhost:8000 (bash opens the connection).
accepts() { (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; }

property() { systemctl show --property="$1" --value pricelist; }

# Starts the service afresh on LOOP (io_uring or epoll) with MemoryMax=CAP
# (bytes, or infinity) and up to 65536 descriptors. The page cache is
# dropped first, so that the run is charged for the binary's and ICU's pages
# as a run after boot is. On epoll, io_uring_setup is filtered out: the
# unit's EPERM for a filtered call sends the server to its epoll loop.
start() {
  local loop=$1 cap=$2 tries
  systemctl stop pricelist
  systemctl reset-failed pricelist 2>/dev/null
  sync
  echo 3 >/proc/sys/vm/drop_caches
  mkdir -p "$dropin"
  {
    echo "[Service]"
    echo "LimitNOFILE=65536"
    echo "MemoryMax=$cap"
    # A killed server stays dead: the case is about this process.
    echo "Restart=no"
    [ "$loop" = io_uring ] || echo "SystemCallFilter=~io_uring_setup"
  } >"$dropin/vm-test.conf"
  systemctl daemon-reload
  # How many filters the unit's sandbox gives, before the server's own.
  sandbox=$(unit_filters pricelist)
  # The kernel log's records from before this start are not this server's.
  started_at=$(date +%s)
  systemctl start pricelist || return 1
  for tries in $(seq 600); do
    accepts && return 0
    sleep 0.1
  done
  return 1
}

# How many processes the kernel OOM-killed in system.slice so far: the
# slice's memory.events counts those of every cgroup below it.
slice_kills() { sed -n 's/^oom_kill //p' "${cgroup%/*}/memory.events"; }

# How many io_uring instances PID holds: which loop it runs.
rings() { ls -l "/proc/$1/fd" 2>/dev/null | grep -c 'anon_inode:\[io_uring\]'; }

# Runs the attack ATTACK (a name for the results) with the attack program's
# KIND=COUNT arguments, on a service started already, and writes the results.
attack() {
  local loop=$1 name=$2 seconds=$3 out pid since shed
  shift 3
  out=$results/$loop-$name
  pid=$(property MainPID)
  since=$(date +%s)
  kills_before=$(slice_kills)
  {
    echo "loop=$loop"
    echo "attack=$name $*"
    echo "pid=$pid"
    echo "rings=$(rings "$pid")"
    echo "resting=$resting"
    echo "cap=$(cat "$cgroup/memory.max")"
    # What its status falls short of a confined server's, its own two
    # filters over the unit's; empty when nothing.
    if [ -n "$sandbox" ]; then
      echo "unconfined=$(confinement_problems "$pid" $((sandbox + 2)) | paste -sd';')"
    else
      echo "unconfined=a copy of the unit whose process is cat did not show its filters"
    fi
  } >"$out"
  say "$loop $name: $* against pid $pid, capped at $(cat "$cgroup/memory.max")"
  timeout $((seconds + 60)) "$share/attack" "$cgroup" "$seconds" "$@" >>"$out" 2>>"$share/guest.log" ||
    echo "attack_failed=$?" >>"$out"
  {
    echo "pid_after=$(property MainPID)"
    echo "state_after=$(property ActiveState)/$(property SubState)"
    echo "restarts=$(property NRestarts)"
    echo "result=$(property Result)"
    # Absent when the cgroup went with the killed process.
    echo "peak=$(cat "$cgroup/memory.peak" 2>/dev/null || echo -)"
    echo "oom_kill_after=$(sed -n 's/^oom_kill //p' "$cgroup/memory.events" 2>/dev/null || echo -)"
    # The slice's count takes in the kills in the service's cgroup, which
    # systemd removes once the killed process is gone.
    echo "oom_kill_in_slice=$(($(slice_kills) - kills_before))"
    # The calls its filter denied since it started, as the kernel logged them.
    if denied=$(denied_calls "$pid" "$started_at"); then
      echo "denied_calls=$(grep -c . <<<"$denied")"
      echo "denied_call=$(head -n 1 <<<"$denied")"
    else
      echo "denied_calls=?"
    fi
  } >>"$out"
  # The server's lines about the connections it closed for room since the
  # attack began: how many lines, how many of them share a second with the
  # one before (none should: one a second at most), and the counts they give.
  journalctl --sync 2>/dev/null
  shed=$(journalctl --quiet --output=cat _SYSTEMD_UNIT=pricelist.service --since="@$since" | grep ' http: Closed ')
  {
    echo "shed_lines=$(grep -c . <<<"$shed")"
    echo "shed_same_second=$(cut -c1-19 <<<"$shed" | uniq -d | grep -c .)"
    echo "shed_closed=$(grep -oE '[Cc]losed [0-9]+' <<<"$shed" | awk '{ n += $2 } END { print n + 0 }')"
  } >>"$out"
  journalctl --quiet --output=cat --unit=pricelist --lines=5 | sed "s/^/guest: $loop $name: server: /" >>"$share/guest.log"
}

say "kernel $(uname -r), $(systemctl --version | head -n 1), $(stat -fc %T /sys/fs/cgroup) on /sys/fs/cgroup"
# Whether this kernel writes a call that a filter like the server's denied
# where dmesg reads it: without that, none the server was denied could be
# seen either.
since=$(date +%s)
logged=0
if control=$("$share/denied_call"); then
  for tries in $(seq 50); do
    [ -z "$(denied_calls "$control" "$since")" ] || { logged=1; break; }
    sleep 0.1
  done
fi
echo "$logged" >"$results/kernel_logs_calls"
for loop in io_uring epoll; do
  # A limit lowered while it serves: started under 1 GiB, then capped at
  # what it uses then and 64 MiB; what it uses then is its resting usage,
  # the base of the caps set before start-up below.
  if ! start "$loop" $((1 << 30)); then
    say "$loop: the service does not start: $(systemctl status --no-pager pricelist 2>&1 | tail -n 5)"
    echo "loop=$loop" >"$results/$loop-start-failed"
    continue
  fi
  sleep 2
  resting=$(cat "$cgroup/memory.current")
  systemctl set-property --runtime pricelist MemoryMax=$((resting + headroom))
  attack "$loop" lowered 240 heads=3000

  # Slow clients of three shapes at once, under a cap set before start-up.
  start "$loop" $((resting + headroom)) && attack "$loop" slow 240 heads=1500 readers=300 bodies=300

  # Tens of thousands of idle keep-alive connections and heads still growing.
  start "$loop" $((resting + headroom)) && attack "$loop" idle 480 idle=30000 heads=1000
done
systemctl stop pricelist
dmesg | grep -iE 'oom|killed process|out of memory|TCP|audit' | sed 's/^/guest: kernel: /' >>"$share/guest.log"
say "done"
touch "$results/done"
