#!/usr/bin/env bash
# A million idle keep-alive connections: whether the server holds them on
# each of its event loops, and what they cost it, beside nginx and h2o, in a
# Debian 12 machine of its own booted in qemu (as scripts/vm-test.sh boots
# it: debootstrap, the package built from this tree installed, systemd as
# init, TCG, a 9p share), with nginx-light and h2o installed besides. Inside
# the machine, bench/million/guest.sh starts each server of SERVERS afresh in
# turn on 127.0.0.1:8000 (ours as the packaged unit, on epoll with
# io_uring_setup filtered out; nginx and h2o under systemd-run, each in a
# cgroup of its own), and bench/million/clients.c opens COUNT connections
# from 127.0.0.2 and up, each answered once and then held silent, pausing at
# COUNT/10 and at COUNT while the server's memory is read and a fresh client
# and a keep-alive one are timed, then closes them all; the memory is read
# again once the server let go of them.
#
# Not a test, and slow under emulation: about 8 to 11 minutes per server at
# a million, besides some minutes to make the image and boot. Timings are
# reported, never judged.
#
# Usage: bench/million.sh [build-dir]   (default build-pkg, a Release build)
#   COUNT=1000000                 connections held
#   SERVERS="ours-io_uring ours-epoll nginx h2o"
#   GUEST_MEMORY=16384            the machine's memory, MiB: the client's
#                                 sockets cost its kernel as much as the
#                                 server's
#   CAP=                          MemoryMax= for our unit (bytes or K/M/G);
#                                 none by default
#   RUN_SECONDS                   the machine's whole run, booting included
#                                 (default: 900 s and 300 s per server, plus
#                                 1500 s per server per million connections)
#
# Prints two markdown tables (memory; latencies, connections and phases),
# then every results file: key=value lines, the server's log, the machine's
# memory every 5 s while the clients came and went, and the kernel's report
# of each OOM kill; progress goes to stderr. Needs
# root (debootstrap, chroot, mkfs.ext4 -d).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pkg}
COUNT=${COUNT:-1000000}
SERVERS=${SERVERS:-ours-io_uring ours-epoll nginx h2o}
GUEST_MEMORY=${GUEST_MEMORY:-16384}
CAP=${CAP:-}

say() { echo "million: $*" >&2; }
die() {
  say "FAIL: $*"
  exit 1
}

[ "$(id -u)" = 0 ] || die "needs root: debootstrap, chroot and mkfs.ext4 -d"
[[ $COUNT =~ ^[1-9][0-9]*$ ]] || die "COUNT must be a positive whole number: $COUNT"
[[ $GUEST_MEMORY =~ ^[1-9][0-9]*$ ]] || die "GUEST_MEMORY must be MiB: $GUEST_MEMORY"
for name in $SERVERS; do
  case $name in ours-io_uring | ours-epoll | nginx | h2o) ;; *) die "no such server: $name" ;; esac
done
servers=$(wc -w <<<"$SERVERS")
# The host keeps 2 GiB for itself besides the machine.
available=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
[ "$GUEST_MEMORY" -le $((available - 2048)) ] || die "GUEST_MEMORY=$GUEST_MEMORY MiB: this machine has only $available MiB available"
run_limit=${RUN_SECONDS:-$((900 + servers * (300 + COUNT * 3 / 2000)))}
# Each client's run, its pauses included.
client_seconds=$((120 + COUNT * 6 / 5000))

# package: what cpack needs; vm: qemu, debootstrap and mkfs.ext4.
bash scripts/install-deps.sh package vm || die "cannot install dpkg-dev, qemu-system-x86, debootstrap and e2fsprogs"
# shellcheck source=../scripts/lib/package.sh
source scripts/lib/package.sh
# shellcheck source=../scripts/lib/debian-root.sh
source scripts/lib/debian-root.sh
# shellcheck source=../scripts/lib/vm.sh
source scripts/lib/vm.sh

say "building the package in $build"
build_release_tree "$build" || die "the build failed"
deb=$(make_deb "$build") || die "cpack -G DEB failed"

mkdir -p build-vm
work=$(mktemp -d "$PWD/build-vm/million.XXXXXX")
share=$work/share
cleanup() {
  stop_vm
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
# Signals end the script through exit, so that the trap above runs.
trap 'exit 130' INT TERM HUP

mkdir "$share"
cc -O2 -Wall -Wextra -Werror -o "$share/clients" bench/million/clients.c || die "cannot build the client"
cc -O2 -Wall -Wextra -Werror -o "$share/heap_census" bench/million/heap_census.c || die "cannot build heap_census"
cp bench/million/guest.sh "$share/guest.sh"
cp bench/lib.sh "$share/lib.sh"
cat >"$share/config" <<EOF
COUNT=$COUNT
SERVERS="$SERVERS"
CAP=$CAP
CLIENT_SECONDS=$client_seconds
EOF

say "making a Debian 12 root in $work/root, with nginx-light and h2o"
started=$SECONDS
make_vm_root "$work" "$deb" nginx-light,h2o pricelist-million "A million idle connections to each server, from the share" ||
  die "cannot make the machine's root"
# Their packages' own services would take ports and memory at boot: the
# guest starts each with its own configuration.
chroot "$work/root" systemctl disable nginx.service h2o.service >/dev/null 2>&1 || die "cannot disable nginx and h2o in the root"
make_vm_image "$work" || die "cannot make the machine's image"
say "the image is made in $((SECONDS - started)) s"

say "booting it under TCG with $GUEST_MEMORY MiB, $COUNT connections to $SERVERS, at most $run_limit s" \
  "(console in $work/console.log, the guest's log in $share/guest.log)"
started=$SECONDS
boot_vm "$work" "$share" "$GUEST_MEMORY" "$run_limit" || die "the machine did not run to its end"
say "the machine ran for $((SECONDS - started)) s"
[ -f "$share/guest.log" ] || { tail -n 30 "$work/console.log" >&2; die "the machine never ran guest.sh"; }
sed 's/^/  /' "$share/guest.log" >&2
[ -f "$share/results/done" ] || say "guest.sh did not finish: the results are partial"

# --- the tables --------------------------------------------------------------

# Prints the value of KEY in the results file FILE, or "?".
value() { local v; v=$(sed -n "s/^$2=//p" "$1" | head -n 1); echo "${v:-?}"; }
# Prints BYTES in MiB with one decimal, or "?" when it is not a number.
mib() { awk -v b="$1" 'BEGIN { if (b ~ /^-?[0-9]+$/) printf "%.1f", b / 1048576; else print "?" }'; }
# Prints microseconds as ms with two decimals, "failed" below 0, or "?".
ms() { awk -v u="$1" 'BEGIN { if (u !~ /^-?[0-9.]+$/) print "?"; else if (u < 0) print "failed"; else printf "%.2f", u / 1000 }'; }
# Prints in MiB how much the figure KEY of FILE grew from resting to after.
grown() { mib "$(awk -v r="$(value "$1" "resting_$2")" -v a="$(value "$1" "after_$2")" 'BEGIN { if (r ~ /^[0-9]+$/ && a ~ /^[0-9]+$/) print a - r; else print "?" }')"; }
# Prints the median and worst of a probe's KIND (fresh, keepalive) at PHASE.
latency() { echo "$(ms "$(value "$1" "${2}_${3}_median_us")") / $(ms "$(value "$1" "${2}_${3}_worst_us")")"; }
# Prints which loop our server ran, from its rings, and whether that is the
# one asked for.
loop_check() {
  local name=$1 rings
  rings=$(value "$2" rings)
  case $name in
    ours-io_uring) [ "$rings" != 0 ] && [ "$rings" != "?" ] && echo "io_uring ($rings rings)" || echo "NOT io_uring ($rings rings)" ;;
    ours-epoll) [ "$rings" = 0 ] && echo "epoll (no ring)" || echo "NOT epoll ($rings rings)" ;;
    *) echo "$(value "$2" pids | wc -w) processes" ;;
  esac
}

machine=$share/results/machine
echo "$COUNT idle keep-alive connections to 127.0.0.1:8000 from 127.0.0.2 and up, each answered once, in a Debian 12 machine"
echo "under qemu TCG: kernel $(value "$machine" kernel), $(value "$machine" systemd), $(value "$machine" cpus) cores," \
  "$(($(value "$machine" mem_total_kib) / 1024)) MiB; memory cap ${CAP:-none}. Memory in MiB from the server's cgroup;" \
  "per connection in bytes, (held - resting) / $COUNT; MemAvailable is the machine's, both ends of every connection."
echo
echo "| server | loop | resting | held | after | per conn: cgroup | anon | kernel | sock | slab | RSS | MemAvailable | after - resting: anon | kernel | slab | sock |"
echo "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
for name in $SERVERS; do
  f=$share/results/$name
  if [ ! -s "$f" ] || [ "$(value "$f" start_failed)" = 1 ]; then
    echo "| $name | did not start | | | | | | | | | | | | | | |"
    continue
  fi
  echo "| $name | $(loop_check "$name" "$f") | $(mib "$(value "$f" resting_memory_current)") | $(mib "$(value "$f" held_memory_current)")" \
    "| $(mib "$(value "$f" after_memory_current)") | $(value "$f" per_conn_memory_current) | $(value "$f" per_conn_anon)" \
    "| $(value "$f" per_conn_kernel) | $(value "$f" per_conn_sock) | $(value "$f" per_conn_slab) | $(value "$f" per_conn_vmrss)" \
    "| $(awk -v r="$(value "$f" resting_memavailable_kib)" -v h="$(value "$f" held_memavailable_kib)" -v n="$COUNT" \
      'BEGIN { if (r ~ /^[0-9]+$/ && h ~ /^[0-9]+$/) printf "%.1f", (r - h) * 1024 / n; else print "?" }')" \
    "| $(grown "$f" anon)" \
    "| $(grown "$f" kernel)" \
    "| $(grown "$f" slab)" \
    "| $(grown "$f" sock) |"
done
echo
echo "Latency in ms, median / worst: a fresh client's GET /list on a new connection from 127.0.0.1 (5 times), and 50 round"
echo "trips of /price on one keep-alive connection; with none, $((COUNT / 10)) and $COUNT held. Phases in seconds."
echo
echo "| server | answered | failed / refused / reset | closed by server | fresh: none | $((COUNT / 10)) | $COUNT | keep-alive: none | $((COUNT / 10)) | $COUNT | OOM kills | same processes | to $((COUNT / 10)) | to $COUNT | close | drained | total |"
echo "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|--:|--:|--:|--:|--:|"
for name in $SERVERS; do
  f=$share/results/$name
  [ -s "$f" ] && [ "$(value "$f" start_failed)" != 1 ] || continue
  echo "| $name | $(value "$f" client_answered) | $(value "$f" client_failed) / $(value "$f" client_refused) / $(value "$f" client_reset)" \
    "| $(value "$f" client_closed_by_server) | $(latency "$f" none_held fresh) | $(latency "$f" at_checkpoint fresh) | $(latency "$f" at_full fresh)" \
    "| $(latency "$f" none_held keepalive) | $(latency "$f" at_checkpoint keepalive) | $(latency "$f" at_full keepalive)" \
    "| $(value "$f" oom_kill) in its cgroup, $(value "$f" oom_kills_in_dmesg) in dmesg | $([ "$(value "$f" same_processes)" = 1 ] && echo yes || echo "NO: $(value "$f" pids) then $(value "$f" pids_after)")" \
    "| $(value "$f" t_to_checkpoint_s) | $(value "$f" t_to_full_s) | $(value "$f" t_client_close_s) | $(value "$f" t_server_drained_s) | $(value "$f" t_total_s) |"
done
echo
for f in "$machine" $(for name in $SERVERS; do echo "$share/results/$name" "$share/results/$name-server.log" "$share/results/$name-samples" "$share/results/$name-stuck" "$share/results/$name-heap-"*; done) \
  "$share/results/oom-reports"; do
  [ -s "$f" ] || continue
  [ -f "$f" ] || continue
  echo "## $(basename "$f")"
  echo
  echo '```'
  cat "$f"
  echo '```'
  echo
done
[ -f "$share/results/done" ] || die "guest.sh did not finish"
