#!/usr/bin/env bash
# Checks that the README's two commands share their build: in a fresh copy of
# the source tree, `bash scripts/run.sh` builds the server and serves on
# 127.0.0.1:8000 (asked for /list, then ended by its PID), and then the build
# that the release stage of scripts/test.sh runs (scripts/build.sh, every
# target) is asked for its steps with ninja's dry run: none of them may
# compile or link the server's executable or an object or library it is made
# of. Compile flags that differ between the two commands would rebuild all of
# them. Prints the count of steps and exits 1 when the server would be built
# again.
#
# Usage: one-build-test.sh
#
# The copy holds the files git tracks and the untracked ones it does not
# ignore, as the working tree has them, so that uncommitted work is what is
# tested; outside a git checkout, the tree without .git and build*/.
# Port 8000 is held under flock /tmp/pricelist-port-8000.lock; when something
# else listens there, it waits up to 10 minutes for the port.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "one-build-test: $*" >&2; }
die() {
  say "FAIL: $*"
  exit 1
}

copy=$(mktemp -d "${TMPDIR:-/tmp}/pricelist-one-build.XXXXXX")
server=
# Ends run.sh's process group (the server, or the install and build before
# it), then removes the copy.
cleanup() {
  if [ -n "$server" ]; then
    kill -- "-$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$copy"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- the fresh copy ----------------------------------------------------------

tree=$copy/tree
mkdir "$tree"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files deleted in the working tree are left out, as a commit of
  # the tree would leave them.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -C "$tree" -xf -
else
  tar --exclude=./.git --exclude='./build*' -cf - . | tar -C "$tree" -xf -
fi
[ -f "$tree/scripts/run.sh" ] || die "the copy in $tree holds no scripts/run.sh"
[ ! -e "$tree/build" ] || die "the copy holds a build/ already"

# --- the first command: run.sh -----------------------------------------------

# The inodes of the sockets that listen on port 8000, from /proc/net (ss
# need not be installed).
listeners_on_8000() { awk '$4 == "0A" && $2 ~ /:1F40$/ { print $10 }' /proc/net/tcp /proc/net/tcp6; }
listening_on_8000() { [ -n "$(listeners_on_8000)" ]; }
# Whether the server that run.sh started holds a listener on port 8000: an
# answer from anyone else's server would prove nothing.
ours_listens() {
  local inode
  for inode in $(listeners_on_8000); do
    find "/proc/$server/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && return 0
  done
  return 1
}
answers_list() {
  local answer
  answer=$(curl -s --max-time 2 http://127.0.0.1:8000/list) &&
    grep -qx 'socks: \$5.00' <<<"$answer" && grep -qx 'shoes: \$50.00' <<<"$answer"
}

exec 9>>/tmp/pricelist-port-8000.lock
flock --wait 600 9 || die "port 8000 stayed locked (/tmp/pricelist-port-8000.lock) for 10 minutes"

run_log=$copy/run.log
# An operator's shell: none of the build settings the tests may have set.
# The server is run.sh's own process (run.sh execs it) and leads a process
# group of its own, so that what it started is ended with it.
start_run_sh() {
  (cd "$tree" && exec env -u PRICELIST_WERROR -u BUILD_TYPE setsid bash scripts/run.sh) >"$run_log" 2>&1 </dev/null &
  server=$!
}

# Installing what is missing and building take minutes; the server says
# nothing when it is ready. A server of someone else's that takes the port
# while this one builds makes it exit 1: then it is started again (built by
# then) once the port is free, at most 10 times in 10 minutes.
started=$SECONDS
attempts=0
served=0
while [ $attempts -lt 10 ] && [ $((SECONDS - started)) -lt 2400 ]; do
  for _ in $(seq 600); do
    listening_on_8000 || break
    sleep 1
  done
  listening_on_8000 && die "something else listened on port 8000 for 10 minutes"
  attempts=$((attempts + 1))
  say "bash scripts/run.sh in $tree (attempt $attempts)"
  start_run_sh
  until [ $((SECONDS - started)) -ge 2400 ]; do
    kill -0 "$server" 2>/dev/null || break
    if answers_list && ours_listens; then
      served=1
      break
    fi
    sleep 1
  done
  [ $served = 0 ] || break
  status=0
  wait "$server" || status=$?
  server=
  grep -q 'Address already in use' "$run_log" ||
    die "run.sh ended with status $status without serving /list: $(tail -n 20 "$run_log")"
  say "port 8000 was taken when the server started; trying again"
done
[ $served = 1 ] || die "run.sh did not serve /list on 127.0.0.1:8000 within $((SECONDS - started)) s: $(tail -n 20 "$run_log")"
say "run.sh built and served /list after $((SECONDS - started)) s (PID $server)"
kill -TERM "$server"
wait "$server" 2>/dev/null || true
server=
flock --unlock 9

# --- the second command's build ----------------------------------------------

# The release stage's build, as scripts/test.sh runs it, with ninja's dry
# run: its steps, and those that make the server's executable and whatever
# it is linked from (its libraries and their objects).
dry_log=$copy/release-build.log
(cd "$tree" && bash scripts/build.sh -n) >"$dry_log" 2>&1 || die "scripts/build.sh -n failed: $(tail -n 20 "$dry_log")"
server_inputs=$(ninja -C "$tree/build" -t inputs pricelist | grep -E '\.(o|a)$' || true)
[ -n "$server_inputs" ] || die "ninja names no object or library that the server is made of"
steps=$(grep -cE '^\[[0-9]+/[0-9]+\] ' "$dry_log" || true)
compiles=$(grep -cE '^\[[0-9]+/[0-9]+\] Building ' "$dry_log" || true)
# A step names its output last: "[3/57] Building CXX object CMakeFiles/x.dir/a.cpp.o".
again=$(awk '/^\[[0-9]+\/[0-9]+\] (Building|Linking) / { print $NF }' "$dry_log" | grep -Fx -e pricelist -f <(printf '%s\n' "$server_inputs") || true)
[ -z "$again" ] ||
  die "after run.sh the release build would build the server again ($(wc -l <<<"$again") of its $(($(wc -l <<<"$server_inputs") + 1)) outputs): $(head -n 5 <<<"$again" | paste -sd' ')"
say "after run.sh the release build has $steps steps ($compiles compiles) left, none for the server's $(wc -l <<<"$server_inputs") objects and libraries or its executable"
