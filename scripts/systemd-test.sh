#!/usr/bin/env bash
# Boots the Debian package under a real systemd and checks what its unit
# does. A Debian 12 root made with debootstrap runs as a container
# (systemd-nspawn, systemd as its PID 1, a network of its own, so port 8000
# inside is not the host's); the package is installed in it with apt-get, and
# a table of cases checks the service: that the package enables and starts
# it, that it serves, its descriptor limit, where it listens, its sandbox,
# its address rules, its journal, its own filters stacked on the unit's and
# the calls they denied (none, in this machine's kernel log), the confinement
# it puts itself under without the unit's sandbox, its I/O loop, its restarts
# and its start limit, and then what the package does to it on an upgrade to
# a higher version, a remove and a purge. Prints a line per case and a
# closing "N passed, N failed"; exits 1 when any case failed.
#
# Usage: systemd-test.sh [build-dir]   (default build-pkg, a Release build)
#
# Needs root. The root is kept as build-systemd/root.tar and made again when
# the package's dependencies change; each run unpacks it afresh. The
# container, its mounts, its cgroups and its processes are gone when the
# script ends, whether the cases passed or not.
set -euo pipefail
cd "$(dirname "$0")/.."
source_root=$PWD
build=${1:-build-pkg}

say() { echo "systemd-test: $*" >&2; }
die() {
  say "FAIL: $*"
  exit 1
}

[ "$(id -u)" = 0 ] || die "needs root: debootstrap, mounts, cgroups and systemd-nspawn"
# package: what cpack needs; container: systemd-nspawn and debootstrap.
bash scripts/install-deps.sh package container || die "cannot install dpkg-dev, systemd-container and debootstrap"

# shellcheck source=lib/package.sh
source scripts/lib/package.sh
# shellcheck source=lib/debian-root.sh
source scripts/lib/debian-root.sh
# shellcheck source=lib/doc-commands.sh
source scripts/lib/doc-commands.sh
# shellcheck source=lib/confinement.sh
source scripts/lib/confinement.sh

say "building the package in $build"
build_release_tree "$build" || die "the build failed"
deb=$(make_deb "$build") || die "cpack -G DEB failed"
build_dir=$(realpath "$build")
version=$(project_version)
upgrade_version=$version+1

# --- the root ----------------------------------------------------------------

# The container needs systemd and D-Bus to boot, ss and curl for the checks,
# and what the package depends on: the container has no network to fetch
# anything with.
depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd,)
packages="systemd,dbus,iproute2,curl,$depends"
store=$source_root/build-systemd
tarball=$store/root.tar
if [ ! -f "$tarball" ] || [ "$(cat "$store/root.packages" 2>/dev/null)" != "$packages" ]; then
  rm -f "$tarball" "$store/root.packages"
  make_debian_root_tarball "$tarball" "$packages" || die "cannot make a Debian root"
  echo "$packages" >"$store/root.packages"
fi

# --- the container -----------------------------------------------------------

# Polls the command every 0.1 s until it succeeds; fails after SECONDS.
wait_until() {
  local seconds=$1 deadline
  shift
  deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

work=$(mktemp -d "$store/run.XXXXXX")
root=$work/root
boot_log=$work/boot.log
nspawn=        # the PID of systemd-nspawn
leader=        # the PID of the container's systemd, as this machine sees it
made_nspawn_run_dir=0
# A cgroup of the container's own in each hierarchy that systemd uses (the
# unified one, and on hybrid hosts the named v1 one), so that what nspawn
# makes below it can be found and removed afterwards. Each hierarchy once:
# it may be mounted again elsewhere (a chroot's /sys, say).
cgroups=()
while read -r mount_point; do
  cgroups+=("$mount_point/pricelist-systemd-test.$$")
done < <(awk '($3 == "cgroup2" || ($3 == "cgroup" && $4 ~ /(^|,)name=systemd(,|$)/)) && !seen[$3]++ { print $2 }' /proc/self/mounts)
[ ${#cgroups[@]} -gt 0 ] || die "no cgroup2 or name=systemd hierarchy is mounted"

# Prints the PIDs of every process in the container's cgroups.
container_processes() {
  local dir
  for dir in "${cgroups[@]}"; do
    if [ -d "$dir" ]; then find "$dir" -name cgroup.procs -exec cat {} +; fi
  done | sort -u
}

# Prints the PID on this machine of the container's process PID: the process
# of the container's cgroups whose PID in its own namespace, the last of its
# NSpid, that is. nspawn itself is in those cgroups too, but in this
# machine's namespace alone.
host_pid() {
  local pid
  for pid in $(container_processes); do
    if awk -v pid="$1" '$1 == "NSpid:" && NF > 2 && $NF == pid { found = 1 } END { exit !found }' "/proc/$pid/status" 2>/dev/null; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

# Removes the container's cgroups, deepest first; only empty ones go.
remove_cgroups() {
  local dir
  for dir in "${cgroups[@]}"; do
    if [ -d "$dir" ]; then find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true; fi
  done
}

# Asks the container to power off; returns non-zero when nspawn is still
# running after TIMEOUT seconds.
power_off() {
  local timeout=$1 deadline
  [ -n "$nspawn" ] || return 0
  # systemd-nspawn answers SIGTERM with an orderly shutdown of the container.
  kill -TERM "$nspawn" 2>/dev/null || true
  deadline=$((SECONDS + timeout))
  while kill -0 "$nspawn" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
  wait "$nspawn" 2>/dev/null || true
  nspawn=
}

# Ends whatever is left of the container and removes it: its processes, its
# cgroups (deepest first) and its files. Its mounts live in a mount namespace
# of its own and go with its last process.
remove_container() {
  local pid _
  power_off 60 || {
    say "the container did not power off in 60 s; killing it"
    kill -KILL "$nspawn" 2>/dev/null || true
  }
  for _ in $(seq 50); do
    pid=$(container_processes)
    [ -n "$pid" ] || break
    kill -KILL $pid 2>/dev/null || true
    sleep 0.1
  done
  remove_cgroups
  [ "$made_nspawn_run_dir" = 0 ] || rmdir /run/systemd/nspawn 2>/dev/null || true
  rm -rf --one-file-system "$work"
}
trap remove_container EXIT
# Signals end the script through exit, so that the trap above runs.
trap 'exit 130' INT TERM HUP

say "unpacking the root into $root"
mkdir "$root"
tar -C "$root" -xf "$tarball"
# mktemp made the directory 0700; every user in the container must reach /.
chmod 0755 "$root"
cp "$deb" "$root/root/"

for dir in "${cgroups[@]}"; do mkdir "$dir"; done
if [ ! -d /run/systemd/nspawn ]; then
  mkdir -p /run/systemd/nspawn
  made_nspawn_run_dir=1
fi
say "booting it (console output in $boot_log)"
# A mount namespace of its own, with a tmpfs where nspawn keeps its run-time
# files, so that nothing is left behind on the host. The container:
# - registers nowhere and stays in this cgroup: the host runs no systemd or
#   machined;
# - gets the unified cgroup hierarchy, as a Debian 12 host gives it;
# - may call bpf(), which systemd needs to enforce IPAddressAllow= and
#   IPAddressDeny=; without it they are silently ignored;
# - has a network of its own with only loopback.
setsid bash -c '
  for dir in "${@:2}"; do echo $$ >"$dir/cgroup.procs"; done
  exec unshare --mount --propagation private sh -c "
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd/nspawn &&
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec systemd-nspawn --boot --directory=\"\$0\" --machine=pricelist-test \
      --register=no --keep-unit --system-call-filter=bpf --private-network --console=read-only" "$1"
' bash "$root" "${cgroups[@]}" </dev/null >"$boot_log" 2>&1 &
nspawn=$!

# The container's systemd is the child of nspawn named systemd (nspawn forks
# an intermediate child first).
for _ in $(seq 300); do
  kill -0 "$nspawn" 2>/dev/null || break
  for pid in $(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && leader=$pid
  done
  [ -z "$leader" ] || break
  sleep 0.1
done
[ -n "$leader" ] || { tail -n 30 "$boot_log" >&2; die "the container did not start"; }

# Runs a command in the container, as its root, with a clean environment.
# --root and --wd take the container's own root and working directory:
# entering its mount namespace alone gives the namespace's topmost root,
# which is not the container's when this script runs in a chroot.
ct() {
  nsenter --target "$leader" --all --root --wd /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# systemctl can ask only once systemd has opened its socket.
wait_until 60 ct test -S /run/systemd/private 2>/dev/null || {
  tail -n 30 "$boot_log" >&2
  die "the container's systemd opened no socket within 60 s: $(ct ls -l /run/systemd 2>&1 | tr '\n' ' ')"
}
state=$(ct timeout 120 systemctl is-system-running --wait 2>&1) || true
case "$state" in
  running) ;;
  degraded) say "the container runs degraded; failed units: $(ct systemctl --failed --plain --no-legend | awk '{print $1}' | paste -sd' ')" ;;
  *)
    tail -n 30 "$boot_log" >&2
    die "the container's systemd did not come up: $state"
    ;;
esac
say "the container runs; checking $(basename "$deb")"

# --- helpers for the cases ---------------------------------------------------

# A case runs in a subshell of its own: fail ends just that case.
fail() {
  printf '%s\n' "$@"
  exit 1
}

# Runs the command of docs/operations.md, section SECTION, that starts with
# PREFIX, in the container, as the page writes it.
ct_doc() {
  local command
  command=$(doc_command "$1" "$2") || return 1
  ct bash -eo pipefail -c "$command"
}
# The host's health check of docs/operations.md.
health_check() { ct_doc "Health check" "curl "; }

property() { ct systemctl show --property="$2" --value "$1"; }
serves() { ct curl -s --max-time 2 -o /dev/null http://localhost:8000/list; }
main_pid() { property pricelist MainPID; }
# How many io_uring instances the process holds.
rings() { ct sh -c 'ls -l "/proc/$1/fd" | grep -c "anon_inode:\[io_uring\]" || true' sh "$1"; }
now() { echo "${EPOCHREALTIME/./}"; }  # microseconds

# What the server's processes write to the journal. A cursor marks the
# server's last line so far; it must be an entry of the server's own, since
# journalctl 252 with a match skips the first matching entry after a cursor
# that does not match.
server_journal=(--quiet --output=cat _SYSTEMD_UNIT=pricelist.service)
# Prints the cursor of the server's last line, or nothing when it wrote none.
server_cursor() { { ct journalctl "${server_journal[@]}" --lines=1 --show-cursor || true; } | sed -n 's/^-- cursor: //p'; }
# Prints the server's lines after CURSOR (all of them when it is empty).
server_lines() {
  ct journalctl --sync
  ct journalctl "${server_journal[@]}" ${1:+"--after-cursor=$1"}
}

# Fetches TARGET from the server with curl -i and checks the status, the
# content type, the length and the body, byte for byte.
expect_answer() {
  local target=$1 status=$2 body=$3 response head got_body
  response=$(ct curl -s -i --max-time 5 "http://localhost:8000$target"; echo x) || fail "GET $target: no answer"
  response=${response%x}
  head=${response%%$'\r\n\r\n'*}$'\r'
  got_body=${response#*$'\r\n\r\n'}
  [[ "$head" == "HTTP/1.1 $status "* ]] || fail "GET $target: $(head -n 1 <<<"$head" | tr -d '\r'), not $status"
  grep -qix $'content-type: text/plain; charset=utf-8\r' <<<"$head" || fail "GET $target: no content type text/plain; charset=utf-8"
  grep -qix "content-length: ${#body}"$'\r' <<<"$head" || fail "GET $target: the length is not ${#body}"
  [ "$got_body" = "$body" ] || fail "GET $target: the body is $(printf %q "$got_body"), not $(printf %q "$body")"
}

# --- the cases ---------------------------------------------------------------
# Each leaves the service enabled and serving unless it says otherwise.

case_installs() {
  ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/root/$(basename "$deb")" >/dev/null 2>&1 ||
    fail "apt-get install of the package failed"
  # The package's postinst enables and starts the unit: nothing else is asked.
  wait_until 5 serves || fail "nothing answers on localhost:8000 5 s after the install: $(ct systemctl status --no-pager pricelist 2>&1 | tail -n 5)"
  [ "$(property pricelist ActiveState)/$(property pricelist SubState)" = active/running ] ||
    fail "the unit is $(property pricelist ActiveState)/$(property pricelist SubState)"
  [ "$(property pricelist UnitFileState)" = enabled ] || fail "the install did not enable the unit"
  ct test -L /etc/systemd/system/multi-user.target.wants/pricelist.service || fail "no multi-user.target.wants link"
  [ "$(property pricelist NRestarts)" = 0 ] || fail "it was restarted on its way up"
}

# Prints the soft and the hard descriptor limit of process PID, from
# /proc/PID/limits.
descriptor_limits() { ct awk '/^Max open files/ { print $4, $5 }' "/proc/$1/limits"; }

case_descriptors() {
  local pid soft hard
  pid=$(main_pid)
  read -r soft hard <<<"$(descriptor_limits "$pid")"
  [ -n "$hard" ] || fail "no descriptor limits in /proc/$pid/limits"
  # systemd starts services with a soft limit of 1024 unless the unit says
  # otherwise; the hard limit above it is what the program may take.
  [ "$hard" != 1024 ] && [ "$hard" -gt 1024 ] ||
    fail "the hard limit is $hard here, so a raise from 1024 cannot be seen"
  [ "$(property pricelist LimitNOFILESoft)" = 1024 ] ||
    fail "systemd starts the service with a soft limit of $(property pricelist LimitNOFILESoft), not 1024: the case shows nothing"
  [ "$soft" = "$hard" ] || fail "started at soft 1024 under the unit's filter, it runs with $soft of $hard descriptors"
  echo "started at 1024, it runs with $soft descriptors (the hard limit)"
}

case_answers() {
  expect_answer /list 200 $'socks: $5.00\nshoes: $50.00\n'
  expect_answer '/price?item=socks' 200 $'$5.00\n'
  expect_answer '/price?item=hat' 404 $'no such item: "hat"\n'
  health_check || fail "the health check of docs/operations.md failed on a serving service"
}

# The commands of docs/operations.md that read the service's state, each
# run as written: every one succeeds on a serving service.
case_state() {
  local prefix output
  for prefix in "systemctl status pricelist" "systemctl show -p" "journalctl -u pricelist" \
    "journalctl _SYSTEMD_UNIT=" "systemd-analyze security pricelist"; do
    output=$(ct_doc "Deploying with systemd" "$prefix" 2>&1) || fail "$(doc_command "Deploying with systemd" "$prefix") failed: $output"
    echo "$(doc_command "Deploying with systemd" "$prefix"): exit status 0"
  done
}

case_loopback() {
  local listeners
  listeners=$(ct ss -Htlnp 'sport = :8000')
  [ -n "$listeners" ] || fail "nothing listens on port 8000"
  echo "$listeners"
  ! awk '$4 !~ /^(127\.[0-9.]+|\[::1\]):8000$/' <<<"$listeners" | grep -q . || fail "it listens beyond loopback"
  ! grep -v 'users:(("pricelist"' <<<"$listeners" | grep -q . || fail "something other than pricelist listens on port 8000"
}

case_sandbox() {
  local pid status field uid root_options
  pid=$(main_pid)
  status=$(ct cat "/proc/$pid/status") || fail "cannot read /proc/$pid/status"
  uid=$(awk '$1 == "Uid:" { print $2 }' <<<"$status")
  # systemd's range for dynamic users.
  [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || fail "it runs as user $uid, not a dynamic user"
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -qx "$field:[[:space:]]*0*" <<<"$status" || fail "it holds capabilities: $(grep "^$field:" <<<"$status")"
  done
  grep -qx 'NoNewPrivs:[[:space:]]*1' <<<"$status" || fail "it may gain privileges"
  grep -qx 'Seccomp:[[:space:]]*2' <<<"$status" || fail "it has no system-call filter"
  # The last mount on / is the one it sees; a private /tmp is a mount of its own.
  root_options=$(ct awk '$5 == "/" { options = $6 } END { print options }' "/proc/$pid/mountinfo")
  [[ ",$root_options," == *,ro,* ]] || fail "its / is mounted $root_options, not read-only"
  ct awk '$5 == "/tmp" { found = 1 } END { exit !found }' "/proc/$pid/mountinfo" || fail "it has no /tmp of its own"
  # The machine's memory, which it watches from /proc/meminfo, opened at
  # start-up: a sandbox that hides it leaves the machine unwatched.
  ct find "/proc/$pid/fd" -lname /proc/meminfo | grep -q . || fail "it does not hold /proc/meminfo open: the machine's memory is not watched"
  echo "user $uid, no capabilities, no new privileges, filtered system calls, / read-only, /tmp private, /proc/meminfo watched"
}

# Prints the exposure systemd-analyze's report gives, e.g. "0.9 SAFE".
exposure() { sed -n 's/^→ Overall exposure level for pricelist\.service: \([0-9.]* [A-Z]*\).*/\1/p' <<<"$1"; }
# Prints the exposure docs/operations.md gives just before WHERE, e.g.
# "0.9 SAFE" for "0.9 (SAFE) on the running service".
doc_exposure() { grep -oE "[0-9]+(\.[0-9]+)? \([A-Z]+\) $1" "$doc_page" | head -n 1 | sed -E 's/^([0-9.]+) \(([A-Z]+)\).*/\1 \2/'; }

case_security() {
  local report offline
  # The threshold is in tenths: 10 is an exposure of 1.0.
  report=$(ct systemd-analyze security --no-pager --threshold=10 pricelist 2>&1) ||
    fail "$(grep -E '^(✗|→)' <<<"$report")"
  # The figures of docs/operations.md: of the running service, and offline,
  # of the unit file alone, by the command the page gives.
  offline=$(ct_doc "Deploying with systemd" "systemd-analyze security --offline=yes" 2>&1) || fail "the offline report failed: $offline"
  [ "$(exposure "$report")" = "$(doc_exposure "on the running service")" ] ||
    fail "the running service's exposure is $(exposure "$report"); docs/operations.md says $(doc_exposure "on the running service")"
  [ "$(exposure "$offline")" = "$(doc_exposure offline)" ] ||
    fail "the unit file's exposure offline is $(exposure "$offline"); docs/operations.md says $(doc_exposure offline)"
  echo "running: $(exposure "$report"); offline: $(exposure "$offline"); offline alone counts:"
  comm -13 <(grep '^✗' <<<"$report" | awk '{ print $2 }' | sort) <(grep '^✗' <<<"$offline" | awk '{ print $2 }' | sort) | sed 's/^/  /'
}

case_addresses() {
  local get=(curl -sS --max-time 3 -o /dev/null http://127.0.0.1:8000/list)
  if ct systemd-run --quiet --wait --pipe --property=IPAddressDeny=any "${get[@]}" 2>/dev/null; then
    fail "a unit with IPAddressDeny=any reached 127.0.0.1:8000: address rules are not enforced"
  fi
  ct systemd-run --quiet --wait --pipe --property=IPAddressAllow=localhost --property=IPAddressDeny=any "${get[@]}" ||
    fail "a unit with the service's own rules (IPAddressAllow=localhost, IPAddressDeny=any) cannot reach it"
  ct systemd-run --quiet --wait --pipe "${get[@]}" || fail "a unit without address rules cannot reach it"
}

case_quiet() {
  local lines
  lines=$(server_lines "$journal_start")
  [ -z "$lines" ] || fail "the server wrote to the journal while it served: $lines"
}

# Under its unit the server stacks its two filters on those of the unit's
# sandbox (which a copy of the unit whose process is cat shows), and each
# call they deny is in the kernel log (audit type 1326), which this machine's
# dmesg reads: the requests of the cases so far were all served by this
# process, and none was denied.
case_confined() {
  local pid host sandbox problems denied
  pid=$(main_pid)
  host=$(host_pid "$pid") || fail "no process of the container's cgroups is its PID $pid"
  sandbox=$(unit_filters pricelist ct)
  [ -n "$sandbox" ] || fail "a copy of the unit whose process is cat did not show its filters"
  problems=$(confinement_problems "$host" $((sandbox + 2)))
  [ -z "$problems" ] || fail "$problems"
  denied=$(denied_calls "$host" "$stage_began") || fail "cannot read the kernel log"
  [ -z "$denied" ] || fail "its filter denied calls while it served, in the kernel log:" "$denied"
  echo "process $pid ($host here): $((sandbox + 2)) filters over the unit's $sandbox; it served the cases' requests, and the kernel log has no call it was denied"
}

# The unit's sandbox alone gives a status like a confined server's: the
# server started as root in a plain transient unit shows what it does itself.
# It stacks two filters of its own on those of the container (which a plain
# unit's cat runs under), forbids itself new privileges, drops every
# capability, and serves.
case_confines_itself() {
  local plain pid host outcome=ok problems denied
  plain=$(ct systemd-run --quiet --wait --pipe cat /proc/self/status | sed -n 's/^Seccomp_filters:\t//p')
  [ -n "$plain" ] || fail "cannot read the status of a process in a plain transient unit"
  ct systemctl stop pricelist
  ct systemd-run --quiet --unit=pricelist-bare --property=Type=exec /usr/bin/pricelist ||
    fail "cannot start the binary in a plain transient unit"
  pid=$(property pricelist-bare MainPID)
  if ! wait_until 5 serves; then
    outcome="the binary in a plain transient unit does not serve"
  elif ! host=$(host_pid "$pid"); then
    outcome="no process of the container's cgroups is its PID $pid"
  elif problems=$(confinement_problems "$host" $((plain + 2))); [ -n "$problems" ]; then
    outcome="$problems"
  elif ! outcome=$(expect_answer '/price?item=hat' 404 $'no such item: "hat"\n'); then
    :
  elif ! denied=$(denied_calls "$host" "$stage_began"); then
    outcome="cannot read the kernel log"
  elif [ -n "$denied" ]; then
    outcome=$(printf '%s\n' "its filter denied calls while it served, in the kernel log:" "$denied")
  else
    outcome=ok
  fi
  ct systemctl stop pricelist-bare
  ct systemctl start pricelist
  wait_until 5 serves || fail "the service does not serve again after a start"
  [ "$outcome" = ok ] || fail "$outcome"
  echo "as root: $((plain + 2)) filters where a plain unit's process has $plain, no new privileges, no capability; it serves, no call denied"
}

case_io_uring() {
  local probe probe_rings unit_rings
  # The same binary run without the unit's sandbox shows whether this
  # container lets io_uring be used at all.
  ct systemctl stop pricelist
  ct systemd-run --quiet --unit=pricelist-probe --property=Type=exec /usr/bin/pricelist ||
    fail "cannot start the binary in a plain transient unit"
  wait_until 5 serves || fail "the binary in a plain transient unit does not serve"
  probe=$(property pricelist-probe MainPID)
  probe_rings=$(rings "$probe")
  ct systemctl stop pricelist-probe
  ct systemctl start pricelist
  wait_until 5 serves || fail "the service does not serve again after a start"
  unit_rings=$(rings "$(main_pid)")
  [ "$unit_rings" = "$probe_rings" ] ||
    fail "the service holds $unit_rings io_uring instances, the unconfined binary $probe_rings: the unit keeps it off io_uring"
  # The count as docs/operations.md makes it; grep -c exits 1 when it counts none.
  local counted
  counted=$(ct_doc "Deploying with systemd" "ls -l /proc/") || [ "$counted" = 0 ] || fail "the page's count of rings failed: $counted"
  [ "$counted" = "$unit_rings" ] || fail "the page's command counts $counted rings, not $unit_rings"
  if [ "$probe_rings" -gt 0 ]; then
    echo "io_uring: $unit_rings rings, as many as the unconfined binary"
  else
    echo "this container refuses io_uring; the binary and the service both run epoll"
  fi
}

case_epoll() {
  local cursor lines host denied dropins=/etc/systemd/system/pricelist.service.d
  ct mkdir -p "$dropins"
  printf '[Service]\nSystemCallFilter=~io_uring_setup\n' | ct sh -c "cat >$dropins/no-io-uring.conf"
  ct systemctl daemon-reload
  cursor=$(server_cursor)
  ct systemctl restart pricelist
  # Every way out goes through the removal of the drop-in below.
  local outcome=ok
  if ! wait_until 5 serves; then
    outcome="it does not serve with io_uring_setup filtered out"
  elif [ "$(rings "$(main_pid)")" != 0 ]; then
    outcome="it holds a ring although io_uring_setup is filtered out"
  elif ! outcome=$(expect_answer /list 200 $'socks: $5.00\nshoes: $50.00\n'); then
    :
  elif ! host=$(host_pid "$(main_pid)") || ! denied=$(denied_calls "$host" "$stage_began"); then
    outcome="cannot find its process here or read the kernel log"
  elif [ -n "$denied" ]; then
    outcome=$(printf '%s\n' "its filter denied calls while it served on epoll, in the kernel log:" "$denied")
  else
    outcome=ok
    lines=$(server_lines "$cursor")
    [ -z "$lines" ] || outcome="it wrote to the journal on its way to epoll: $lines"
  fi
  ct rm -r "$dropins"
  ct systemctl daemon-reload
  ct systemctl restart pricelist
  wait_until 5 serves || fail "it does not serve after the drop-in is removed"
  [ "$outcome" = ok ] || fail "$outcome"
  echo "serves on epoll, silently"
}

case_killed() {
  local pid restarts cursor started elapsed lines
  pid=$(main_pid)
  # kill -KILL 0 would end this script's whole process group.
  [ "$pid" -gt 1 ] || fail "the unit has no main process to kill"
  restarts=$(property pricelist NRestarts)
  cursor=$(server_cursor)
  started=$(now)
  ct sh -c 'kill -KILL "$1"' sh "$pid"
  new_process_serves() { local current; current=$(main_pid); [ "$current" != 0 ] && [ "$current" != "$pid" ] && serves; }
  wait_until 15 new_process_serves || fail "no new process serves 15 s after kill -9"
  elapsed=$((($(now) - started) / 1000))
  # The unit waits 5 s before a restart.
  [ $elapsed -ge 4500 ] && [ $elapsed -le 8000 ] || fail "a new process served after $elapsed ms, not 5 s and a little"
  [ "$(property pricelist NRestarts)" = $((restarts + 1)) ] || fail "NRestarts did not count the restart"
  lines=$(server_lines "$cursor")
  [ -z "$lines" ] || fail "the server wrote to the journal: $lines"
  echo "a new process served after $elapsed ms"
}

case_port_taken() {
  local cursor started elapsed lines count stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
  ct systemctl stop pricelist
  # Another program holds the port: the same binary in a transient unit.
  ct systemd-run --quiet --unit=pricelist-squatter --property=Type=exec /usr/bin/pricelist ||
    fail "cannot start a transient unit to hold the port"
  wait_until 5 serves || fail "the transient unit does not hold the port"
  # The cases before started the unit several times within the minute:
  # reset-failed gives it a fresh start count.
  ct systemctl reset-failed pricelist
  cursor=$(server_cursor)
  started=$(now)
  ct systemctl start pricelist
  gave_up() { [ "$(property pricelist ActiveState)" = failed ]; }
  local outcome=ok
  if ! wait_until 60 gave_up; then
    outcome="the unit has not given up after 60 s: $(property pricelist ActiveState)/$(property pricelist SubState)"
  else
    elapsed=$((($(now) - started) / 1000))
    lines=$(server_lines "$cursor")
    count=$(grep -c . <<<"$lines" || true)
    # Five starts, 5 s apart: the first at once, the fifth 20 s later; the
    # sixth, at 25 s, is refused.
    if ! ct journalctl --quiet --output=cat --unit=pricelist --lines=5 | grep -q 'Start request repeated too quickly'; then
      outcome="systemd did not refuse a start: $(ct journalctl --quiet --output=cat --unit=pricelist --lines=5)"
    elif [ "$count" != 5 ]; then
      outcome="five starts wrote $count lines: $lines"
    elif grep -Evq "^$stamp listen .*: address already in use\$" <<<"${lines,,}"; then
      outcome="not every line is a timestamped 'address already in use': $lines"
    elif [ "$(property pricelist ExecMainCode)/$(property pricelist ExecMainStatus)" != 1/1 ]; then
      outcome="the last start did not exit with status 1"
    elif [ $elapsed -lt 20000 ] || [ $elapsed -gt 35000 ]; then
      outcome="it gave up after $elapsed ms, not 25 s and a little"
    fi
  fi
  ct systemctl stop pricelist-squatter
  ct systemctl reset-failed pricelist
  ct systemctl start pricelist
  if ! wait_until 5 serves; then
    [ "$outcome" = ok ] && outcome= || outcome+="; "
    outcome+="it does not serve after reset-failed and a start"
  fi
  [ "$outcome" = ok ] || fail "$outcome"
  echo "5 starts, each one line and exit status 1 (the last: $(head -n 1 <<<"$lines")); gave up after $elapsed ms"
}

case_stop() {
  local refused=0
  ct systemctl stop pricelist
  [ "$(property pricelist ActiveState)" = inactive ] || fail "the unit is $(property pricelist ActiveState) after a stop"
  [ "$(property pricelist Result)" = success ] || fail "the stop ended with $(property pricelist Result)"
  health_check >/dev/null 2>&1 || refused=$?
  # curl's exit status 7: the connection was refused.
  [ $refused = 7 ] || fail "the health check of docs/operations.md exited $refused after a stop, not 7"
  [ -z "$(ct ss -Htln 'sport = :8000')" ] || fail "something still listens on port 8000"
}

# A package of a higher version than the installed one: the same build,
# packaged again by cpack with the version given on its command line.
make_upgrade_deb() {
  local out=$work/upgrade
  (cd "$build_dir" && cpack -G DEB -R "$upgrade_version" -B "$out" >/dev/null 2>&1) || return 1
  ls "$out"/pricelist_"$upgrade_version"_*.deb
}

installed_version() { ct dpkg-query -W -f='${Version}' pricelist; }

case_upgrade() {
  local before started_before upgrade held=$work/held.txt
  ct systemctl start pricelist
  wait_until 5 serves || fail "it does not serve before the upgrade"
  before=$(main_pid)
  started_before=$(property pricelist ExecMainStartTimestampMonotonic)
  # A client holds a keep-alive connection across the upgrade: it gets its
  # answer, then reads until the server closes the connection (at most 60 s).
  ct bash -c 'exec 3<>/dev/tcp/127.0.0.1/8000 && printf "GET /list HTTP/1.1\r\nHost: localhost\r\n\r\n" >&3 &&
    timeout 60 cat <&3 && echo "<closed>"' >"$held" 2>&1 &
  answered() { grep -q 'shoes' "$held"; }
  wait_until 5 answered || fail "the client that holds a connection got no answer: $(cat "$held")"
  upgrade=$(make_upgrade_deb) || fail "cpack could not make the package of version $upgrade_version"
  cp "$upgrade" "$root/root/" || fail "cannot copy $(basename "$upgrade") into the container"
  ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/root/$(basename "$upgrade")" >/dev/null 2>&1 ||
    fail "apt-get install of $(basename "$upgrade") failed"
  [ "$(installed_version)" = "$upgrade_version" ] || fail "version $(installed_version) is installed, not $upgrade_version"
  wait_until 5 serves || fail "nothing answers 5 s after the upgrade"
  [ "$(main_pid)" != "$before" ] && [ "$(property pricelist ExecMainStartTimestampMonotonic)" != "$started_before" ] ||
    fail "the upgrade did not restart the service: its process $before still runs"
  [ "$(property pricelist UnitFileState)" = enabled ] || fail "the unit is no longer enabled after the upgrade"
  expect_answer '/price?item=socks' 200 $'$5.00\n'
  closed() { grep -q '<closed>' "$held"; }
  wait_until 5 closed || fail "the connection held across the upgrade was not closed: $(cat "$held")"
  wait
  echo "$version to $upgrade_version: process $before replaced by $(main_pid), still enabled; the held connection was closed"
}

case_remove() {
  local refused=0 status
  ct env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q pricelist >/dev/null 2>&1 || fail "apt-get remove failed"
  status=$(ct dpkg-query -W -f='${Status}' pricelist)
  [ "$status" = "deinstall ok config-files" ] || fail "the package is '$status' after a remove"
  [ "$(property pricelist ActiveState)" != active ] || fail "the service still runs after a remove"
  ct curl -s --max-time 2 -o /dev/null http://localhost:8000/list || refused=$?
  [ $refused = 7 ] || fail "port 8000 is not closed after a remove (curl: $refused)"
  ! ct test -e /lib/systemd/system/pricelist.service || fail "the unit file is still there"
  ! ct test -e /usr/bin/pricelist || fail "the program is still there"
  # As the configuration of a removed package stays, so does its enablement.
  ct test -L /etc/systemd/system/multi-user.target.wants/pricelist.service ||
    fail "a remove took the multi-user.target.wants link, which stays until a purge"
  echo "stopped, its files gone, its links kept until a purge"
}

case_purge() {
  local left
  ct env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q pricelist >/dev/null 2>&1 || fail "apt-get purge failed"
  ! ct dpkg-query -W pricelist >/dev/null 2>&1 || fail "dpkg still knows the package: $(ct dpkg-query -W -f='${Status}' pricelist)"
  # Links, masks and deb-systemd-helper's records of them.
  left=$(ct find /etc/systemd /var/lib/systemd -name 'pricelist*' 2>/dev/null)
  [ -z "$left" ] || fail "left behind: $left"
  [ "$(property pricelist LoadState)" = not-found ] || fail "systemd still loads pricelist.service: $(property pricelist LoadState)"
  echo "nothing named pricelist under /etc/systemd or /var/lib/systemd"
}

cases=(
  installs "apt-get installs the package; the package enables and starts it, and it serves"
  descriptors "started at soft 1024 under the unit, it takes its hard descriptor limit"
  answers "GET /list, /price?item=socks and /price?item=hat answer exactly; the health check passes"
  state "the page's commands that read the service's state succeed"
  loopback "it listens on port 8000 on loopback only"
  sandbox "it runs as a dynamic user, without capabilities, on a read-only system"
  security "systemd-analyze security: exposure at most 1.0; the page's figures, running and offline"
  addresses "address rules are enforced: IPAddressDeny=any cannot reach it"
  quiet "nothing from the server in the journal while it serves"
  confined "its own filters over the unit's, and the kernel log has no call they denied while it served the requests above"
  confines_itself "run as root without the unit's sandbox, it confines itself: its own filters, no new privileges, no capability"
  io_uring "its unit lets it run io_uring wherever the binary can"
  epoll "with io_uring_setup filtered out it serves on epoll, silently, and no call is denied"
  killed "after kill -9 a new process serves once the 5 s restart delay is over"
  port_taken "port 8000 taken: a line and exit status 1 per start, five starts, then it gives up until reset-failed"
  stop "systemctl stop: inactive, port closed, the health check fails with 7"
  upgrade "installing a higher version restarts the service, which stays enabled"
  remove "apt-get remove stops it and removes its files"
  purge "apt-get purge leaves no link, mask or record of the unit"
)

passed=0
failed=0
report() {
  local verdict=$1 name=$2 description=$3 output=$4
  printf 'systemd-test: %-4s %s: %s\n' "$verdict" "$name" "$description"
  [ -z "$output" ] || sed 's/^/      /' <<<"$output"
  if [ "$verdict" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

journal_start=$(server_cursor)
# The kernel log's records from before this run are not the server's.
stage_began=$(date +%s)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  name=${cases[i]}
  if output=$("case_$name" 2>&1); then
    report ok "$name" "${cases[i + 1]}" "$output"
  else
    report FAIL "$name" "${cases[i + 1]}" "$output"
  fi
done

# The last case is the clean-up itself: an orderly power-off, and nothing of
# the container left on the host.
leftovers() {
  power_off 60 || {
    echo "the container did not power off within 60 s"
    return
  }
  local processes dir
  processes=$(container_processes)
  [ -z "$processes" ] || echo "processes left in its cgroups: $processes"
  remove_cgroups
  for dir in "${cgroups[@]}"; do
    [ ! -d "$dir" ] || echo "its cgroup $dir is still there"
  done
  ! grep -F " $root" /proc/self/mountinfo || echo "mounts under $root are left on the host"
  rm -rf --one-file-system "$work" || echo "cannot remove $work"
  [ "$made_nspawn_run_dir" = 0 ] || rmdir /run/systemd/nspawn || echo "/run/systemd/nspawn is not empty"
  made_nspawn_run_dir=0
}
# Not in a subshell: it ends the container for the exit trap too.
leftovers_file=$(mktemp)
leftovers >"$leftovers_file" 2>&1
output=$(cat "$leftovers_file")
rm -f "$leftovers_file"
verdict=ok
[ -z "$output" ] || verdict=FAIL
report "$verdict" leftovers "the container powers off and leaves no process, cgroup, mount or file" "$output"

echo "systemd-test: $passed passed, $failed failed"
[ "$failed" = 0 ]
