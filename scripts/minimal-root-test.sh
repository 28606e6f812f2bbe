#!/usr/bin/env bash
# Runs the README's two commands in a minimal Debian 12 root, as a newcomer
# on a bare machine would: `bash scripts/run.sh` (checked with one request to
# /list, then stopped) and then `bash scripts/test.sh`. A developer tool, not
# part of CI; needs root, and port 8000 free.
#
# Usage: minimal-root-test.sh SOURCE-DIR TARBALL [LOG]
#   TARBALL  a tarball of a root made by `debootstrap --variant=minbase
#            bookworm`; when it does not exist, it is made first, with the
#            Debian mirror that this machine's apt sources name.
#   LOG      where the output of test.sh goes (default: test.log beside the
#            tarball); it runs 15 to 25 minutes on two cores.
# Environment:
#   PORT_LOCK  a file to hold with flock(1) while port 8000 is in use, for
#              machines where others use that port too
#   STAGES     passed on to test.sh
#   CMAKE_BUILD_PARALLEL_LEVEL  passed on to the builds in the root
#   KEEP_ROOT  set to 1 to keep the unpacked root afterwards
# Each run unpacks the tarball afresh into a temporary directory, copies the
# source tree (without build directories and .git) to /root/pricelist in it,
# and unmounts and removes everything on exit.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 SOURCE-DIR TARBALL [LOG]" >&2; exit 2; }
source_dir=$(realpath "$1")
tarball=$(realpath -m "$2")
log=$(realpath -m "${3:-$(dirname "$tarball")/test.log}")
[ -f "$source_dir/scripts/test.sh" ] || { echo "minimal-root-test: $source_dir holds no scripts/test.sh" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "minimal-root-test: needs root (debootstrap, mount, pivot_root)" >&2; exit 2; }

say() { echo "minimal-root-test: $*" >&2; }

# Take and release PORT_LOCK, when one is set, around each use of port 8000.
lock_port() {
  if [ -n "${PORT_LOCK:-}" ]; then exec 9>>"$PORT_LOCK" && flock 9; fi
}
unlock_port() {
  if [ -n "${PORT_LOCK:-}" ]; then flock -u 9 && exec 9>&-; fi
}

# shellcheck source=lib/debian-root.sh
source "$(dirname "$0")/lib/debian-root.sh"

if [ ! -f "$tarball" ]; then
  make_debian_root_tarball "$tarball" || { say "cannot make $tarball"; exit 1; }
  say "made $tarball"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/minroot.XXXXXX")
server=
# Ends the process group of run.sh: the server, or whatever run.sh was still
# installing or building.
stop_server() {
  if [ -n "$server" ]; then
    kill -- "-$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
cleanup() {
  stop_server
  for mount in dev sys proc; do
    if mountpoint -q "$root/$mount"; then umount -R "$root/$mount" || umount -lR "$root/$mount" || true; fi
  done
  if mountpoint -q "$root"; then umount -R "$root" || umount -lR "$root" || true; fi
  if [ "${KEEP_ROOT:-0}" = 1 ]; then say "the root is kept in $root"; else rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT

say "unpacking $tarball into $root"
tar -C "$root" -xf "$tarball"
# mktemp made it 0700: apt's own user and every other one must reach /.
chmod 0755 "$root"
# The root is a mount point, as "/" is on a booted machine: pivot_root (see
# in_root) needs one, and so does systemd-nspawn in the tests' systemd stage.
# Private, so that no mount made inside reaches the host.
mount --bind "$root" "$root" && mount --make-private "$root"
mount -t proc proc "$root/proc"
# Recursive binds, so that /dev/shm, /dev/pts and the cgroup mounts come too;
# slave propagation, so that unmounting them here cannot reach the host's.
mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/root/pricelist"
tar -C "$source_dir" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$root/root/pricelist" -xf -

# Runs a command in the root, in /root/pricelist, with a clean environment.
# The root becomes "/" of a mount namespace of its own through pivot_root
# rather than chroot: as on a booted machine, its processes are then not
# chrooted, which the kernel requires of one that makes a user namespace
# (systemd does for PrivateUsers=, in the tests' systemd stage).
in_root() {
  local environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  [ -z "${STAGES:-}" ] || environment+=("STAGES=$STAGES")
  [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] || environment+=("CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL")
  unshare --mount --propagation private sh -c '
    root=$1
    shift
    old=.old-root.$$
    cd "$root" && mkdir "$old" && pivot_root . "$old" && cd / && umount -l "/$old" && rmdir "/$old" || exit 125
    exec /usr/bin/env -i "$@"' sh "$root" "${environment[@]}" bash -c 'cd /root/pricelist && exec "$@"' bash "$@"
}

# The first command: serve, answer /list, stop.
lock_port
run_log=$root/root/run.log
say "bash scripts/run.sh (installs, builds, serves)"
setsid bash -c "$(declare -f in_root); root=$(printf %q "$root"); in_root bash scripts/run.sh" >"$run_log" 2>&1 &
server=$!
# Installing and building take minutes; the server says nothing when ready.
answer=
for _ in $(seq 1800); do
  kill -0 "$server" 2>/dev/null || break
  if answer=$(in_root curl -s --max-time 5 localhost:8000/list 2>/dev/null) && [ -n "$answer" ]; then break; fi
  sleep 1
done
stop_server
unlock_port
if ! grep -qx 'socks: \$5.00' <<<"$answer" || ! grep -qx 'shoes: \$50.00' <<<"$answer"; then
  tail -n 40 "$run_log" >&2
  say "FAIL: run.sh gave no price list on localhost:8000/list (got: ${answer:-nothing})"
  exit 1
fi
say "run.sh serves /list:"
sed 's/^/    /' <<<"$answer" >&2

# The second command: every test, in a root that now has what run.sh installed.
say "bash scripts/test.sh; output in $log"
mkdir -p "$(dirname "$log")"
started=$SECONDS
lock_port
if in_root bash scripts/test.sh >"$log" 2>&1; then
  unlock_port
  say "test.sh passed in $((SECONDS - started)) s: $(grep '=== test.sh: all passed' "$log" || true)"
else
  unlock_port
  tail -n 40 "$log" >&2
  say "FAIL: test.sh failed after $((SECONDS - started)) s; the whole output is in $log"
  exit 1
fi
