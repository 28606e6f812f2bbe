#!/usr/bin/env bash
# Proves the server under the memory cap an operator sets, where it runs: a
# Debian 12 machine of its own (its 6.1 kernel, systemd, the unified cgroup
# hierarchy), booted in qemu, with the Debian package built from this tree
# installed and its unit started with MemoryMax= and LimitNOFILE=65536. Inside
# the machine, scripts/vm/guest.sh attacks the service on each loop (io_uring,
# and epoll with io_uring_setup filtered out) with clients that hold its
# memory:
#   lowered  the limit lowered while it serves, to what it uses and 64 MiB,
#            then 3,000 heads growing to 60 KiB that never end
#   slow     capped from the start at its resting usage and 64 MiB: 1,500
#            such heads, 300 readers that never read, 300 requests waiting
#            for their body
#   idle     the same cap: 30,000 idle keep-alive connections and 1,000
#            heads still growing
# while a client in use asks every 50 ms on its keep-alive connection. A case
# holds when the process was never OOM-killed (memory.events), is the same
# process afterwards, a fresh client is answered, and the client in use kept
# its connection and got every answer right, its log says that it closed
# connections, in a line a second at most, its status is a confined server's
# (a system-call filter, no new privileges, no capability), and the machine's
# kernel log has no call its filter denied. Timings are reported, never
# judged: the machine is emulated. Prints a line per case with its figures
# (the cgroup's peak against the cap, and memory.stat at the sampled peak)
# and a closing "N passed, N failed"; exits 1 when any case failed.
#
# Usage: vm-test.sh [build-dir]   (default build-pkg, a Release build)
#
# Needs root (debootstrap, chroot, mkfs.ext4 -d). The image is made afresh in
# each run under build-vm/ with debootstrap and the mirror this machine's apt
# sources name, and removed afterwards; the machine has no network device,
# runs under qemu's TCG (this machine's /dev/kvm, where there is one, cannot
# run Debian's kernel), writes nothing back to its image (-snapshot), and
# reaches the host only through a 9p share that carries the attack program
# and denied_call (one call that its own filter denies, as the server's would),
# both built here, guest.sh and scripts/lib/confinement.sh in, and the results
# out.
set -euo pipefail
cd "$(dirname "$0")/.."
source_root=$PWD
build=${1:-build-pkg}

say() { echo "vm-test: $*" >&2; }
die() {
  say "FAIL: $*"
  exit 1
}

[ "$(id -u)" = 0 ] || die "needs root: debootstrap, chroot and mkfs.ext4 -d"
# package: what cpack needs; vm: qemu, debootstrap and mkfs.ext4.
bash scripts/install-deps.sh package vm || die "cannot install dpkg-dev, qemu-system-x86, debootstrap and e2fsprogs"

# shellcheck source=lib/package.sh
source scripts/lib/package.sh
# shellcheck source=lib/debian-root.sh
source scripts/lib/debian-root.sh
# shellcheck source=lib/vm.sh
source scripts/lib/vm.sh

# The whole run, from booting to powering off, ends within this many seconds:
# it took about 5 minutes on a busy 2-core machine, booting included; each
# attack gives up after 4 to 8 minutes.
run_limit=${VM_RUN_SECONDS:-2400}

say "building the package in $build"
build_release_tree "$build" || die "the build failed"
deb=$(make_deb "$build") || die "cpack -G DEB failed"

store=$source_root/build-vm
mkdir -p "$store"
work=$(mktemp -d "$store/run.XXXXXX")
share=$work/share
console=$work/console.log
cleanup() {
  stop_vm
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
# Signals end the script through exit, so that the trap above runs.
trap 'exit 130' INT TERM HUP

# --- the image ---------------------------------------------------------------

say "making a Debian 12 root in $work/root"
image_started=$SECONDS
make_vm_root "$work" "$deb" "" pricelist-vm-test "Attacks on pricelist under a memory cap, from the share" ||
  die "cannot make the machine's root"
make_vm_image "$work" || die "cannot make the machine's image"

mkdir "$share"
cc -O2 -Wall -Wextra -Werror -pthread -I bench -o "$share/attack" scripts/vm/attack.c || die "cannot build the attack program"
cc -O2 -Wall -Wextra -Werror -o "$share/denied_call" scripts/vm/denied_call.c -lseccomp || die "cannot build denied_call"
cp scripts/vm/guest.sh "$share/guest.sh"
cp scripts/lib/confinement.sh "$share/confinement.sh"

# --- the machine -------------------------------------------------------------

say "the image is made, $((SECONDS - image_started)) s after its root was begun"
say "booting it under TCG (console in $console, the guest's log in $share/guest.log)"
started=$SECONDS
boot_vm "$work" "$share" 3072 "$run_limit" || die "the machine did not run to its end"
say "the machine ran for $((SECONDS - started)) s"
[ -f "$share/guest.log" ] || { tail -n 30 "$console" >&2; die "the machine never ran guest.sh"; }
sed 's/^/  /' "$share/guest.log" >&2
[ -f "$share/results/done" ] || { tail -n 30 "$console" >&2; die "guest.sh did not finish"; }

# --- the cases ---------------------------------------------------------------

# Prints the value of KEY in the results file FILE.
value() { sed -n "s/^$2=//p" "$1" | head -n 1; }
# Prints BYTES in MiB with one decimal, or "?" when it is not a number.
mib() { awk -v b="$1" 'BEGIN { if (b ~ /^[0-9]+$/) printf "%.1f", b / 1048576; else print "?" }'; }

# Whether the machine's kernel log shows the calls a filter logs, as it would
# show one the server was denied.
kernel_logs_calls=$(cat "$share/results/kernel_logs_calls" 2>/dev/null)

passed=0
failed=0
for loop in io_uring epoll; do
  for attack in lowered slow idle; do
    file=$share/results/$loop-$attack
    problems=()
    if [ ! -f "$file" ]; then
      problems+=("not run: the service did not start")
    else
      rings=$(value "$file" rings)
      if [ "$loop" = io_uring ]; then
        [ "$rings" -gt 0 ] || problems+=("it ran no io_uring ring: not the io_uring loop")
      else
        [ "$rings" = 0 ] || problems+=("it holds $rings io_uring rings although io_uring_setup was filtered out")
      fi
      [ "$(value "$file" serving)" = 1 ] || problems+=("it did not answer before the attack")
      # Counted in the slice's memory.events, which outlives the service's
      # cgroup, and in the service's own, sampled during the attack.
      kills=$(value "$file" oom_kill_in_slice)
      if [ "${kills:-0}" != 0 ] || [ "$(value "$file" oom_kill)" != 0 ]; then
        problems+=("the kernel OOM-killed it (oom_kill ${kills:-?} in the slice's memory.events, $(value "$file" oom_kill) sampled in its own)")
      fi
      [ "$(value "$file" pid_after)" = "$(value "$file" pid)" ] ||
        problems+=("it is not the same process: PID $(value "$file" pid) before, $(value "$file" pid_after) after ($(value "$file" state_after))")
      # An attack stops early once the client in use is cut off.
      [ "$(value "$file" complete)" = 1 ] || [ "$(value "$file" talker_lost)" != 0 ] ||
        problems+=("the attack did not finish in its time")
      [ "$(value "$file" fresh_ms)" != -1.0 ] || problems+=("a fresh client was not answered")
      if [ "$(value "$file" talker_unanswered)" = 1 ]; then
        problems+=("the client in use waited 30 s for an answer")
      elif [ "$(value "$file" talker_lost)" != 0 ]; then
        problems+=("the client in use lost its connection ($(value "$file" talker_lost_how))")
      fi
      [ "$(value "$file" talker_wrong)" = 0 ] || problems+=("the client in use got $(value "$file" talker_wrong) wrong answers")
      [ "$(value "$file" talker_answers)" -gt 0 ] 2>/dev/null || problems+=("the client in use got no answer")
      [ -z "$(value "$file" attack_failed)" ] || problems+=("the attack program failed ($(value "$file" attack_failed))")
      # Confined as it confines itself, and never refused a call it made.
      [ -z "$(value "$file" unconfined)" ] || problems+=("not confined: $(value "$file" unconfined)")
      if [ "$kernel_logs_calls" != 1 ]; then
        problems+=("the machine's kernel log does not show calls a filter logs: a denied call would go unseen")
      elif [ "$(value "$file" denied_calls)" != 0 ]; then
        problems+=("its filter denied $(value "$file" denied_calls) calls, the first: $(value "$file" denied_call)")
      fi
      # What it closed for room is in its log, a line a second at most.
      if [ "$(value "$file" closed)" -gt 0 ] 2>/dev/null && [ "$(value "$file" shed_lines)" = 0 ]; then
        problems+=("it closed $(value "$file" closed) connections and its log says nothing of it")
      fi
      [ "$(value "$file" shed_same_second)" = 0 ] ||
        problems+=("$(value "$file" shed_same_second) of its lines about closed connections came within the second of the one before")
    fi
    if [ -f "$file" ]; then
      opened=0
      peak="peak $(mib "$(value "$file" peak)") MiB"
      [ "$(value "$file" peak)" != - ] || peak="memory.peak gone with the killed process's cgroup"
      for kind in idle heads readers bodies; do opened=$((opened + $(value "$file" "opened_$kind"))); done
      say "$loop $attack: $(value "$file" attack | cut -d' ' -f2-): closed $(value "$file" closed) of $opened;" \
        "$peak (sampled $(mib "$(value "$file" sampled_peak)"), less file pages $(mib "$(value "$file" peak_unreclaimable)"))" \
        "against the cap of $(mib "$(value "$file" cap)") MiB ($(mib "$(value "$file" resting)") resting);" \
        "at the sampled peak anon $(mib "$(value "$file" at_peak_anon)"), kernel $(mib "$(value "$file" at_peak_kernel)")" \
        "(slab $(mib "$(value "$file" at_peak_slab)")), sock $(mib "$(value "$file" at_peak_sock)"), file $(mib "$(value "$file" at_peak_file)") MiB;" \
        "a fresh client took $(value "$file" fresh_ms) ms; the client in use was answered $(value "$file" talker_answers) times;" \
        "$(value "$file" shed_lines) log lines said $(value "$file" shed_closed) were closed"
    fi
    if [ ${#problems[@]} -eq 0 ]; then
      say "PASS $loop $attack"
      passed=$((passed + 1))
    else
      say "FAIL $loop $attack: $(printf '%s; ' "${problems[@]}" | sed 's/; $//')"
      failed=$((failed + 1))
    fi
  done
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
