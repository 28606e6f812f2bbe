#!/usr/bin/env bash
# Builds the server's OCI image from the Debian package with podman
# (packaging/make-image.sh) and runs it the way it is meant to be run in a
# container world: as a sidecar in a pod, whose other containers reach it
# over the loopback they share. A table of cases checks the image, the exact
# answers a second container of the pod gets, that nothing outside the pod
# reaches the server, that under podman's seccomp profile and under one that
# lets io_uring through it confines itself and is denied no call (this
# machine's kernel log), which event loop serves under each, a restart after
# the server is killed, the one listen-error line of a second server in the
# pod, a stop, and the Kubernetes manifest in packaging/. The commands that
# docs/operations.md gives for these (the pod, the client, the health checks,
# io_uring's profile, podman kube play, the clean-up) are run as the page
# writes them, read from it; the last cases check that its clean-up leaves
# nothing. Prints a line per case and a closing "N passed, N failed"; exits 1
# when any case failed.
#
# Usage: container-test.sh [build-dir]   (default build-pkg, a Release build)
#
# Needs root. Nothing is pulled from a registry: the image is FROM scratch,
# the client runs a second image made here from this machine's catatonit and
# curl, and podman builds the pods' infra image from catatonit. Podman keeps
# its images, containers, state, locks and network files under a directory
# of this run (build-container/run.*), and all of it is gone when the script
# ends, whether the cases passed or not, with the network that podman kube
# play makes (its bridge, and the addresses CNI keeps in /var/lib/cni).
set -euo pipefail
cd "$(dirname "$0")/.."
source_root=$PWD
build=${1:-build-pkg}

say() { echo "container-test: $*" >&2; }
die() {
  say "FAIL: $*"
  exit 1
}

[ "$(id -u)" = 0 ] || die "needs root: podman here runs rootful, with cgroups of its own"
# package: what cpack needs; podman: podman, runc, and what the cases use
# (catatonit, jq, Python's YAML).
bash scripts/install-deps.sh package podman || die "cannot install dpkg-dev, podman and runc"

# shellcheck source=lib/package.sh
source scripts/lib/package.sh
# shellcheck source=lib/confinement.sh
source scripts/lib/confinement.sh

say "building the package in $build"
build_release_tree "$build" || die "the build failed"
deb=$(make_deb "$build") || die "cpack -G DEB failed"

# --- podman's settings for this run ------------------------------------------

store=$source_root/build-container
mkdir -p "$store"
work=$(mktemp -d "$store/run.XXXXXX")

# Everything podman keeps goes under $work: images and containers (the vfs
# driver, which copies a layer per container but works on any file system,
# and these images are one small layer each), its database, its run-time
# state and its locks (files, not the shared memory segment that every
# podman of the machine shares), its network settings and its event log.
cat >"$work/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
# Every name is fully qualified (localhost/...): no short name may resolve
# to a registry.
cat >"$work/registries.conf" <<EOF
unqualified-search-registries = []
EOF
# The hard limits this machine gives the stage. Without explicit limits,
# rootful podman asks the kernel for 1048576 descriptors and 4194304
# processes for every container (the pod's infra container included), which
# a host without CAP_SYS_RESOURCE refuses beyond its own hard limits; and
# podman lowers its own hard limit on processes to 32768 before it starts
# anything, so no container may have more. runc then fails with "error
# setting rlimits". The server needs a descriptor per connection and a
# thread per core.
nofile=$(ulimit -Hn)
nproc=$(ulimit -Hu)
[ "$nproc" != unlimited ] && [ "$nproc" -lt 4096 ] || nproc=4096
cat >"$work/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]

[engine]
# crun, podman's first choice, refuses hosts with hybrid cgroups (cgroup v1
# controllers beside a cgroup v2 hierarchy); runc runs on them. cgroupfs:
# podman makes the containers' cgroups itself instead of asking systemd,
# which need not be running (it is not PID 1 in many build containers).
runtime = "runc"
cgroup_manager = "cgroupfs"
lock_type = "file"
tmp_dir = "$work/tmp"
static_dir = "$work/storage/libpod"
volume_path = "$work/storage/volumes"
events_logger = "file"
events_logfile_path = "$work/events.log"

[network]
network_config_dir = "$work/networks"
EOF
export CONTAINERS_CONF=$work/containers.conf
export CONTAINERS_STORAGE_CONF=$work/storage.conf
export CONTAINERS_REGISTRIES_CONF=$work/registries.conf

# What podman's networks leave on the host, outside podman's own settings:
# the files of CNI's address plugin, the network interfaces and the firewall
# chains of the CNI plugins. One line each, sorted.
host_network_state() {
  {
    { find /var/lib/cni -type f 2>/dev/null || true; } | sed 's/^/file /'
    ls /sys/class/net | sed 's/^/interface /'
    { iptables -S 2>/dev/null || true; } | { grep -i cni || true; } | sed 's/^/iptables /'
  } | sort
}
host_before=$(host_network_state)
kube_addresses=/var/lib/cni/networks/podman-default-kube-network
[ -e "$kube_addresses" ] && kube_addresses_before=1 || kube_addresses_before=0

# Removes every pod and container of this run, the network that podman kube
# play made (its bridge and, where this run made them, its addresses), then
# the run's directory. Podman unmounts what it mounted for the containers
# (their /dev/shm) as it removes them.
remove_all() {
  [ -d "$work" ] || return 0
  podman pod rm --all --force --time 0 >/dev/null 2>&1 || true
  podman rm --all --force --time 0 >/dev/null 2>&1 || true
  podman network rm --force podman-default-kube-network >/dev/null 2>&1 || true
  [ "$kube_addresses_before" = 1 ] || rm -rf "$kube_addresses"
  if grep -qF " $work/" /proc/self/mountinfo; then
    grep -F " $work/" /proc/self/mountinfo | awk '{ print $5 }' | sort -r | xargs -r umount -l 2>/dev/null || true
  fi
  rm -rf --one-file-system "$work"
}
trap remove_all EXIT
# Signals end the script through exit, so that the trap above runs.
trap 'exit 130' INT TERM HUP

# --- the commands of docs/operations.md --------------------------------------

# shellcheck source=lib/doc-commands.sh
source scripts/lib/doc-commands.sh
# Runs the command of the section that starts with PREFIX, as written, in a
# shell that stops at the first failure.
run_doc() {
  local command
  command=$(doc_command "$1" "$2") || return 1
  bash -eo pipefail -c "$command"
}

# --- the images and the pod --------------------------------------------------

say "building the image from $(basename "$deb")"
image=$(bash packaging/make-image.sh "$deb") || die "packaging/make-image.sh failed"

# The client image of docs/operations.md: curl with exactly its shared
# libraries, and catatonit waiting as its entry point.
tools=$(run_doc "In a container" "bash packaging/make-client-image.sh") || die "cannot build the client image"

pod=shop
# The kernel log's records from before this run are not the server's.
stage_began=$(date +%s)
# As docs/operations.md makes them: a pod with a network namespace of its own
# with loopback only (--network none), whose infra container podman makes
# from catatonit, and the server in it. Its containers share that loopback,
# and nothing else reaches it.
run_doc "In a container" "podman pod create --name $pod" >/dev/null || die "podman pod create failed"
say "running $image in the pod $pod (images ready after $SECONDS s)"
run_doc "In a container" "podman run --detach --pod $pod --name pricelist" >/dev/null ||
  die "cannot start the server in the pod: $(podman logs pricelist 2>&1 | tail -n 3)"

# --- helpers for the cases ---------------------------------------------------

# A case runs in a subshell of its own: fail ends just that case.
fail() {
  printf '%s\n' "$@"
  exit 1
}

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

# The host's PID of a container's main process; 0 when it is not running.
container_pid() { podman inspect --format '{{.State.Pid}}' "$1"; }
# How many io_uring instances the process holds.
rings() { ls -l "/proc/$1/fd" | grep -c 'anon_inode:\[io_uring\]' || true; }
# The local addresses of the sockets that listen on port 8000 in the network
# namespace of the process, as /proc/net/tcp and tcp6 write them (hex).
listening_on_8000() { awk '$4 == "0A" && $2 ~ /:1F40$/ { sub(/:1F40$/, "", $2); print $2 }' "/proc/$1/net/tcp" "/proc/$1/net/tcp6"; }
# Whether the server in the container listens.
listens() {
  local pid
  pid=$(container_pid "$1")
  [ "$pid" != 0 ] && [ -n "$(listening_on_8000 "$pid")" ]
}

# Runs curl with the arguments in a container of the pod.
client() { podman run --rm --pull=never --pod "$pod" --entrypoint /usr/bin/curl "$tools" "$@"; }

# Asks the server for TARGET from a second container of the pod, over its
# loopback, and checks the status, the content type, the length and the
# body, byte for byte.
expect_answer() {
  local target=$1 status=$2 body=$3 response head got_body
  response=$(client -s -i --max-time 5 "http://localhost:8000$target"; echo x) || fail "GET $target: no answer"
  response=${response%x}
  head=${response%%$'\r\n\r\n'*}$'\r'
  got_body=${response#*$'\r\n\r\n'}
  [[ "$head" == "HTTP/1.1 $status "* ]] || fail "GET $target: $(head -n 1 <<<"$head" | tr -d '\r'), not $status"
  grep -qix $'content-type: text/plain; charset=utf-8\r' <<<"$head" || fail "GET $target: no content type text/plain; charset=utf-8"
  grep -qix "content-length: ${#body}"$'\r' <<<"$head" || fail "GET $target: the length is not ${#body}"
  [ "$got_body" = "$body" ] || fail "GET $target: the body is $(printf %q "$got_body"), not $(printf %q "$body")"
}

list_body=$'socks: $5.00\nshoes: $50.00\n'

# --- the cases ---------------------------------------------------------------
# Each leaves the server of the pod running and serving.

# Whether BYTES is within 0.5 MB of the figure in MB.
near() { awk -v bytes="$1" -v figure="$2" 'BEGIN { d = bytes - figure * 1e6; exit !(figure != "" && d <= 5e5 && d >= -5e5) }'; }

case_image() {
  local user entrypoint layers size mounted shell found icu doc_size doc_icu
  user=$(podman image inspect --format '{{.Config.User}}' "$image")
  [ "$user" = 65532:65532 ] || fail "the image runs as '$user', not 65532:65532"
  entrypoint=$(podman image inspect --format '{{json .Config.Entrypoint}}' "$image")
  [ "$entrypoint" = '["/usr/bin/pricelist"]' ] || fail "the image's entrypoint is $entrypoint"
  layers=$(podman image inspect --format '{{len .RootFS.Layers}}' "$image")
  [ "$layers" = 1 ] || fail "the image has $layers layers, not the one FROM scratch gives"
  mounted=$(podman image mount "$image") || fail "cannot mount the image"
  shell=$(find "$mounted" -name sh -o -name bash -o -name busybox -o -name dash)
  found=$(cd "$mounted" && find . -type f -perm -u+x ! -name '*.so*' | sort)
  icu=$(find "$mounted" -type f -name 'libicudata.so*' -printf '%s\n')
  podman image unmount "$image" >/dev/null
  [ -z "$shell" ] || fail "the image holds a shell: $shell"
  [ "$found" = ./usr/bin/pricelist ] || fail "the image holds executables besides the server: $(tr '\n' ' ' <<<"$found")"
  # The figures of docs/operations.md, with the command that gives the size.
  doc_size=$(doc_figure "MB \(\`podman image inspect --format '\{\{.Size\}\}' $image\`")
  doc_icu=$(doc_figure "MB of which is ICU's data")
  size=$(podman image inspect --format '{{.Size}}' "$image")
  near "$size" "$doc_size" || fail "the image is $size bytes; docs/operations.md says ${doc_size:-nothing} MB"
  [ "$(wc -l <<<"$icu")" = 1 ] && near "$icu" "$doc_icu" ||
    fail "ICU's data is ${icu:-missing} bytes; docs/operations.md says ${doc_icu:-nothing} MB"
  echo "$image: one layer, $size bytes (the page: $doc_size MB), ICU's data $icu (the page: $doc_icu MB), user 65532, no shell, one program"
}

case_answers() {
  wait_until 10 listens pricelist || fail "the server does not listen 10 s after its start: $(podman logs pricelist 2>&1 | tail -n 3)"
  expect_answer /list 200 "$list_body"
  expect_answer '/price?item=socks' 200 $'$5.00\n'
  expect_answer '/price?item=hat' 404 $'no such item: "hat"\n'
}

# The pod's other containers ask, and a health check tells, as
# docs/operations.md writes them.
case_doc_client() {
  local got
  # $(...) drops the last newline.
  got=$(run_doc "In a container" "podman run --rm --pod $pod --entrypoint /usr/bin/curl") || fail "the client of the page failed: $got"
  [ "$got" = "${list_body%$'\n'}" ] || fail "the client of the page got $(printf %q "$got")"
  got=$(run_doc "Health check" "podman run --rm --pod $pod") || fail "the health check in the pod $pod failed: $got"
  [ "$got" = "${list_body%$'\n'}" ] || fail "the health check in the pod $pod got $(printf %q "$got")"
  echo "$(doc_command "Health check" "podman run --rm --pod $pod"): exit status 0"
}

case_user() {
  local pid status root_options
  pid=$(container_pid pricelist)
  status=$(cat "/proc/$pid/status")
  grep -Eqx 'Uid:[[:space:]]+65532[[:space:]]+65532[[:space:]]+65532[[:space:]]+65532' <<<"$status" ||
    fail "the server runs as $(grep '^Uid:' <<<"$status")"
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -qx "$field:[[:space:]]*0*" <<<"$status" || fail "it holds capabilities: $(grep "^$field:" <<<"$status")"
  done
  grep -qx 'NoNewPrivs:[[:space:]]*1' <<<"$status" || fail "it may gain privileges"
  grep -qx 'Seccomp:[[:space:]]*2' <<<"$status" || fail "it has no system-call filter"
  root_options=$(awk '$5 == "/" { options = $6 } END { print options }' "/proc/$pid/mountinfo")
  [[ ",$root_options," == *,ro,* ]] || fail "its / is mounted $root_options, not read-only"
  echo "user 65532, no capabilities, no new privileges, filtered system calls, / read-only"
}

case_pod_only() {
  local pid addresses refused
  pid=$(container_pid pricelist)
  addresses=$(listening_on_8000 "$pid")
  # 127.0.0.1 and ::1 as /proc/net writes them.
  ! grep -Evx '0100007F|00000000000000000000000001000000' <<<"$addresses" | grep -q . ||
    fail "it listens on port 8000 beyond loopback: $addresses"
  [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] || fail "it runs in the host's network namespace"
  # Port 8000 of the host is shared with other tests: while it is held, a
  # connection there would reach whichever server holds it.
  exec 9>>/tmp/pricelist-port-8000.lock
  flock --wait 600 9 || fail "port 8000 of the host stayed locked for 10 minutes"
  refused=yes
  [ -z "$(listening_on_8000 self)" ] || refused="something listens on the host's port 8000"
  if (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then refused="the host reaches 127.0.0.1:8000"; fi
  flock --unlock 9
  [ "$refused" = yes ] || fail "$refused"
  echo "listens on 127.0.0.1:8000 in the pod's own network namespace; the host's 127.0.0.1:8000 refuses"
}

# Starts the server in a container of its own network namespace with the
# security option, and prints how many io_uring instances it holds.
rings_under() {
  local name=$1 option=$2 count
  podman run --detach --pull=never --name "$name" --network none --security-opt "$option" "$image" >/dev/null ||
    fail "cannot start the server with --security-opt $option"
  wait_until 10 listens "$name" || fail "the server with --security-opt $option does not listen"
  count=$(rings "$(container_pid "$name")")
  podman rm --force --time 0 "$name" >/dev/null
  echo "$count"
}

case_loop() {
  local pid default_rings allowed unconfined
  pid=$(container_pid pricelist)
  default_rings=$(rings "$pid")
  [ "$default_rings" = 0 ] || fail "under podman's default seccomp profile the server holds $default_rings io_uring instances, not 0"
  unconfined=$(rings_under pricelist-unconfined seccomp=unconfined) || fail "$unconfined"
  # The commands of docs/operations.md, in the run's directory, where the
  # profile is written: the server of the pod replaced by one under
  # podman's profile with the three io_uring calls let through, and its
  # rings counted. The cases after this one run that server.
  cd "$work" || fail "cannot enter $work"
  run_doc "io_uring in containers" "jq " || fail "cannot make the profile of the page"
  run_doc "io_uring in containers" "podman rm --force pricelist" >/dev/null || fail "cannot remove the pod's server"
  run_doc "io_uring in containers" "podman run --detach --pod $pod --name pricelist" >/dev/null ||
    fail "cannot start the server under the profile of the page"
  wait_until 10 listens pricelist || fail "the server under the profile of the page does not listen"
  # grep -c exits 1 when it counts none.
  allowed=$(run_doc "io_uring in containers" "ls -l /proc/") || [ "$allowed" = 0 ] || fail "the page's count of rings failed: $allowed"
  [ "$allowed" = "$unconfined" ] ||
    fail "with io_uring let through the server holds $allowed io_uring instances, without any filter $unconfined"
  if [ "$unconfined" -gt 0 ]; then
    echo "podman's default profile: epoll (no ring); with the three io_uring calls allowed: io_uring ($allowed rings)"
  else
    echo "podman's default profile: epoll (no ring); this kernel refuses io_uring even without a filter"
  fi
}

# Checks the pod's server once a client of the pod, run with the podman run
# OPTIONS, read its own status and asked the server for the list, a missing
# item and a CONNECT, which is refused: the server's status is a confined
# server's, its two filters stacked on those podman's profile gives the
# client, and the kernel log has no call its filter denied.
confined_server() {
  local got plain codes pid problems denied ask=(--next -s -o /dev/null -w 'status %{http_code}\n' --max-time 5)
  got=$(podman run --rm --pull=never --pod "$pod" "$@" --entrypoint /usr/bin/curl "$tools" -s file:///proc/self/status \
    "${ask[@]}" http://localhost:8000/list "${ask[@]}" 'http://localhost:8000/price?item=hat' \
    "${ask[@]}" -X CONNECT http://localhost:8000/list) || true
  plain=$(sed -n 's/^Seccomp_filters:\t//p' <<<"$got")
  [ -n "$plain" ] || fail "the client run with $* could not read its status: $got"
  codes=$(sed -n 's/^status //p' <<<"$got" | paste -sd' ')
  [ "$codes" = "200 404 501" ] || fail "the list, a missing item and CONNECT got '$codes', not '200 404 501'"
  pid=$(container_pid pricelist)
  problems=$(confinement_problems "$pid" $((plain + 2)))
  [ -z "$problems" ] || fail "$problems"
  denied=$(denied_calls "$pid" "$stage_began") || fail "cannot read the kernel log"
  [ -z "$denied" ] || fail "its filter denied calls while it served, in the kernel log:" "$denied"
  echo "process $pid: $((plain + 2)) filters ($plain of podman's), no new privileges, no capability; the kernel log has no call it was denied"
}

# As docs/operations.md runs it, under podman's default profile.
case_confined() { confined_server --cap-drop=all --security-opt=no-new-privileges; }
# Under the profile of case_loop, with the io_uring calls let through.
case_confined_io_uring() { confined_server --cap-drop=all --security-opt=no-new-privileges --security-opt "seccomp=$work/pricelist-io_uring.json"; }

case_restart() {
  local pid restarts
  pid=$(container_pid pricelist)
  [ "$pid" -gt 1 ] || fail "the server container has no process to kill"
  restarts=$(podman inspect --format '{{.RestartCount}}' pricelist)
  kill -KILL "$pid"
  new_process_listens() { local current; current=$(container_pid pricelist); [ "$current" != 0 ] && [ "$current" != "$pid" ] && listens pricelist; }
  wait_until 15 new_process_listens || fail "no new server listens 15 s after kill -9: $(podman ps --all --format '{{.Names}} {{.Status}}')"
  [ "$(podman inspect --format '{{.RestartCount}}' pricelist)" = $((restarts + 1)) ] || fail "the restart was not counted"
  expect_answer '/price?item=socks' 200 $'$5.00\n'
  echo "restarted by podman (--restart=on-failure) and serving again"
}

case_second_server() {
  local status=0 lines stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
  podman run --pull=never --pod "$pod" --name pricelist-second "$image" >"$work/second.out" 2>"$work/second.err" || status=$?
  lines=$(cat "$work/second.err")
  podman rm --force --time 0 pricelist-second >/dev/null
  [ "$status" = 1 ] || fail "the second server exited with status $status, not 1: $lines"
  [ ! -s "$work/second.out" ] || fail "the second server wrote to standard output: $(cat "$work/second.out")"
  grep -Eqx "$stamp listen tcp 127\.0\.0\.1:8000: bind: Address already in use" <<<"$lines" && [ "$(wc -l <<<"$lines")" = 1 ] ||
    fail "the second server did not write exactly one listen-error line: $lines"
  expect_answer /list 200 "$list_body"
  echo "$lines; exit status 1; the first serves on"
}

case_stop() {
  local started elapsed restarts
  restarts=$(podman inspect --format '{{.RestartCount}}' pricelist)
  started=$SECONDS
  podman stop --time 30 pricelist >/dev/null || fail "podman stop failed"
  elapsed=$((SECONDS - started))
  [ $elapsed -le 5 ] || fail "podman stop took $elapsed s: the stop signal does not end the server"
  sleep 1
  [ "$(podman inspect --format '{{.State.Status}}' pricelist)" = exited ] || fail "the server is $(podman inspect --format '{{.State.Status}}' pricelist) after a stop"
  [ "$(podman inspect --format '{{.RestartCount}}' pricelist)" = "$restarts" ] || fail "a stopped server was restarted"
  local health=0
  run_doc "Health check" "podman run --rm --pod $pod" >/dev/null 2>&1 || health=$?
  podman start pricelist >/dev/null || fail "podman start failed"
  wait_until 10 listens pricelist || fail "the server does not listen after podman start"
  # curl's exit status 7: nothing listens.
  [ "$health" = 7 ] || fail "the health check of the page exited $health while the server was stopped, not 7"
  echo "ended at once ($elapsed s), not restarted, the health check then failing (7), started again"
}

case_manifest() {
  python3 - packaging/pricelist-pod.yaml "$image" <<'EOF' || fail "packaging/pricelist-pod.yaml is not a pod of $image reached on localhost:8000"
import sys, yaml
path, image = sys.argv[1], sys.argv[2]
with open(path) as stream:
    documents = [d for d in yaml.safe_load_all(stream) if d is not None]
pods = [d for d in documents if d.get("kind") == "Pod"]
if len(pods) != 1:
    sys.exit(f"{path}: {len(pods)} pods, not one")
containers = pods[0].get("spec", {}).get("containers", [])
servers = [c for c in containers if c.get("image") == image]
if not servers:
    sys.exit(f"{path}: no container runs {image}: {[c.get('image') for c in containers]}")
# A loopback listener is for the pod alone: a declared port reaches nothing,
# and podman kube play would publish it on the host.
declared = [c.get("name") for c in containers if c.get("ports")]
if declared:
    sys.exit(f"{path}: containers {declared} declare ports")
url = {e.get("name"): e.get("value") for c in containers for e in c.get("env", [])}.get("PRICELIST_URL")
if url != "http://localhost:8000":
    sys.exit(f"{path}: the application is told PRICELIST_URL={url}, not http://localhost:8000")
print(f"{path}: a pod of {len(containers)} containers, {image} and no declared port")
EOF
}

# The commands of docs/operations.md, section Kubernetes, in order, with the
# health check of its application container: the client image stands in for
# the application's, and the pod of the manifest serves its other container.
# The manifest's pod is named pricelist, as the server's container of the
# pod above is, so that pod goes first: this case comes after the others.
case_kube_play() {
  local check outcome=ok played
  check=$(doc_command "Health check" "podman exec pricelist-shop") || fail "the page has no health check in pricelist-shop"
  [ "$(doc_command Kubernetes "podman exec pricelist-shop")" = "$check" ] ||
    fail "the page asks pricelist-shop differently under Kubernetes and Health check"
  run_doc Kubernetes "podman pod rm --force $pod" >/dev/null || fail "cannot remove the pod $pod"
  played=$(run_doc Kubernetes "podman kube play" 2>&1) || fail "podman kube play: $played"
  asks() { bash -c "$check" >"$work/kube.out" 2>&1; }
  if ! wait_until 10 asks; then
    outcome="the manifest's application container gets no answer from the server: $(cat "$work/kube.out")"
  elif [ "$(sort "$work/kube.out")" != "$(printf %s "$list_body" | sort)" ]; then
    outcome="the manifest's application container got $(cat "$work/kube.out")"
  fi
  run_doc Kubernetes "podman kube down" >/dev/null 2>&1 || outcome="podman kube down failed"
  [ "$outcome" = ok ] || fail "$outcome"
  echo "$check: the list, over the pod's loopback"
}

# The clean-up of docs/operations.md, as written: afterwards podman holds no
# pod, container, image or network of this run, and the host holds no file
# of CNI, network interface or firewall rule that it did not hold before.
case_clean_up() {
  local command after
  while IFS= read -r command; do
    case "$command" in
      iptables*) grep -q '^iptables -N CNI-' <<<"$host_before" && continue ;;
    esac
    bash -eo pipefail -c "$command" >/dev/null 2>"$work/clean-up.err" || fail "$command: $(cat "$work/clean-up.err")"
  done < <(doc_commands "Cleaning up podman")
  [ -z "$(podman pod ls --quiet)" ] || fail "pods are left: $(podman pod ls --format '{{.Name}}')"
  [ -z "$(podman ps --all --quiet)" ] || fail "containers are left: $(podman ps --all --format '{{.Names}}')"
  [ -z "$(podman images --quiet)" ] || fail "images are left: $(podman images --format '{{.Repository}}:{{.Tag}}')"
  # "podman" is podman's default network, which it keeps in no file.
  [ "$(podman network ls --format '{{.Name}}')" = podman ] || fail "networks are left: $(podman network ls --format '{{.Name}}')"
  [ "$(ls "$work/networks")" = cni.lock ] || fail "podman's network files are left: $(ls "$work/networks")"
  after=$(host_network_state)
  [ -z "$(comm -13 <(echo "$host_before") <(echo "$after"))" ] ||
    fail "left on the host: $(comm -13 <(echo "$host_before") <(echo "$after") | paste -sd';')"
  echo "no pod, container, image or network; nothing new under /var/lib/cni, among the interfaces or in iptables"
}

cases=(
  image "the image: one layer FROM scratch, the server and its libraries, a non-root user, no shell"
  answers "a second container of the pod gets exact answers over the pod's loopback"
  doc_client "the page's client and health check in the pod get the list"
  user "the server runs as user 65532, without capabilities, on a read-only root"
  pod_only "it listens on loopback in the pod's network namespace; the host cannot reach it"
  confined "under podman's profile it confines itself, serves, and no call is denied"
  loop "epoll under podman's seccomp profile; io_uring with the profile of docs/operations.md"
  confined_io_uring "under the profile that lets io_uring through it confines itself, serves, and no call is denied"
  restart "after kill -9 of the server podman starts it again and it serves"
  second_server "a second server in the pod: one timestamped listen-error line and exit status 1"
  stop "podman stop ends the server at once and does not restart it"
  manifest "the Kubernetes manifest is YAML naming the image, declaring no port, telling the application localhost:8000"
  kube_play "podman kube play of the manifest: its application container asks the server"
  clean_up "the page's clean-up leaves no pod, image or network, and nothing new on the host"
)

passed=0
failed=0
report() {
  local verdict=$1 name=$2 description=$3 output=$4 seconds=$5
  printf 'container-test: %-4s %s: %s (%s s)\n' "$verdict" "$name" "$description" "$seconds"
  [ -z "$output" ] || sed 's/^/      /' <<<"$output"
  if [ "$verdict" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

for ((i = 0; i < ${#cases[@]}; i += 2)); do
  name=${cases[i]}
  started=$SECONDS
  if output=$("case_$name" 2>&1); then
    report ok "$name" "${cases[i + 1]}" "$output" $((SECONDS - started))
  else
    report FAIL "$name" "${cases[i + 1]}" "$output" $((SECONDS - started))
  fi
done

# The last case is the clean-up itself: the pod and its containers removed,
# no process of theirs and no mount of theirs left.
leftovers() {
  local conmons pid
  conmons=$(podman ps --all --format '{{.ID}}' | xargs -r podman inspect --format '{{.State.ConmonPid}}' | grep -vx 0 || true)
  podman pod rm --all --force --time 0 >/dev/null || echo "podman pod rm failed"
  podman rm --all --force --time 0 >/dev/null || echo "podman rm failed"
  [ -z "$(podman ps --all --quiet)" ] || echo "containers are left: $(podman ps --all --format '{{.Names}}')"
  # A container's conmon ends shortly after the container is removed.
  ended() { ! kill -0 "$1" 2>/dev/null; }
  for pid in $conmons; do
    wait_until 10 ended "$pid" || echo "conmon $pid is still running 10 s after its container was removed"
  done
  ! grep -F " $work/" /proc/self/mountinfo || echo "mounts under $work are left"
  rm -rf --one-file-system "$work" || echo "cannot remove $work"
}
started=$SECONDS
leftovers_file=$(mktemp)
leftovers >"$leftovers_file" 2>&1
output=$(cat "$leftovers_file")
rm -f "$leftovers_file"
verdict=ok
[ -z "$output" ] || verdict=FAIL
report "$verdict" leftovers "the pod and its containers go, and leave no process or mount" "$output" $((SECONDS - started))

echo "container-test: $passed passed, $failed failed"
[ "$failed" = 0 ]
