# shellcheck shell=bash disable=SC2034  # constants used by the scripts that source this
# Shared by compare.sh and idle.sh: installing tools, finding or building the
# server, configuring nginx and h2o, starting and stopping processes by PID,
# and reading /proc.
# Sourced, not run; the caller sets `set -euo pipefail`.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd "$BENCH_DIR/.." && pwd)
OURS_PORT=8000
NGINX_PORT=8081
REFERENCE_PORT=8082
REFERENCE_URING_PORT=8083
H2O_PORT=8084
# The bare loops again, in their close-after-answer mode, for the loads of
# one request per connection.
REFERENCE_CLOSE_PORT=8085
REFERENCE_URING_CLOSE_PORT=8086
# The bare loops that also parse each head with Beast (compare.sh, when
# named in SERVERS).
REFERENCE_BEAST_PORT=8087
REFERENCE_URING_BEAST_PORT=8088
FD_LIMIT=65536

STARTED_PIDS=()  # every process we started, in start order

die() {
  echo "error: $*" >&2
  exit 1
}

note() {
  echo "# $*" >&2
}

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Installs each Debian package not installed yet; quiet and quick when none is missing.
install_packages() {
  local missing=() package
  for package in "$@"; do
    is_installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  note "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Installs nginx: the light flavour where Debian still has it, the full one otherwise.
install_nginx() {
  is_installed nginx-light || is_installed nginx || is_installed nginx-core && return 0
  install_packages nginx-light 2>/dev/null || install_packages nginx
}

nginx_binary() {
  command -v nginx || echo /usr/sbin/nginx
}

# Installs h2o (also in scripts/install-deps.sh's bench set). Its package
# ships a service, which is not started here.
install_h2o() {
  install_packages h2o
}

h2o_binary() {
  command -v h2o || echo /usr/bin/h2o
}

# Prints h2o's version as "h2o/2.2.5", like nginx -v.
h2o_version() {
  "$(h2o_binary)" --version 2>&1 | awk '/^h2o version/ { print "h2o/" $3; exit }'
}

# Prints the server binary for a build dir or binary (default: build/ at the
# repo root). A build dir is configured Release if new, then built.
resolve_server() {
  local target=${1:-$REPO_ROOT/build}
  if [ -f "$target" ] && [ -x "$target" ]; then
    echo "$target"
    return 0
  fi
  [ -e "$target" ] && [ ! -d "$target" ] && die "$target is neither a build dir nor an executable"
  local cache="$target/CMakeCache.txt"
  if [ -f "$cache" ]; then
    grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=Release$' "$cache" ||
      die "$target is not configured Release; pass a Release build dir or a binary"
  fi
  bash "$REPO_ROOT/scripts/install-deps.sh" >&2
  cmake -S "$REPO_ROOT" -B "$target" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$target" --target pricelist >&2
  echo "$target/pricelist"
}

# Compiles one C file of bench/ into dir with cc -O2, then any linker
# arguments (-luring); prints the binary.
compile_c() {
  local source=$1 dir=$2
  shift 2
  local binary
  binary="$dir/$(basename "$source" .c)"
  cc -O2 -Wall -o "$binary" "$source" "$@" >&2
  echo "$binary"
}

# Compiles a bare loop of bench/ with -DPARSE_HEADS and links it with
# bench/beast_head.cpp (g++, Boost's headers), so that it also parses each
# head with Beast; then any linker arguments. Prints the binary.
compile_beast_floor() {
  local source=$1 dir=$2
  shift 2
  local name
  name=$(basename "$source" .c)
  # One parse for both loops: compiled once per dir.
  [ -s "$dir/beast_head.o" ] || g++ -std=c++20 -O2 -DNDEBUG -c -o "$dir/beast_head.o" "$BENCH_DIR/beast_head.cpp" >&2
  cc -O2 -Wall -DPARSE_HEADS -c -o "$dir/$name-beast.o" "$source" >&2
  g++ -o "$dir/$name-beast" "$dir/$name-beast.o" "$dir/beast_head.o" "$@" >&2
  echo "$dir/$name-beast"
}

# Builds the helper that runs a program with io_uring refused (as most
# container runtimes refuse it), so that our server runs its epoll loop;
# prints its path.
compile_no_io_uring() {
  local dir=$1
  install_packages g++ libseccomp-dev
  g++ -O2 -Wall -o "$dir/no_io_uring" "$REPO_ROOT/tests/support/no_io_uring.cpp" -lseccomp >&2
  echo "$dir/no_io_uring"
}

# Prints which event loop a running server of ours uses: io_uring when it
# holds a ring, epoll otherwise.
backend_of() {
  if ls -l "/proc/$1/fd" 2>/dev/null | grep -q 'anon_inode:\[io_uring\]'; then echo io_uring; else echo epoll; fi
}

# Waits until nothing listens on a port any more (a ring lets go of its
# listener a moment after the process ends).
wait_port_free() {
  local port=$1 i
  for i in $(seq 100); do
    port_in_use "$port" || return 0
    sleep 0.05
  done
  die "port $port still in use"
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

require_free_ports() {
  local port
  for port in "$@"; do
    port_in_use "$port" && die "port $port on 127.0.0.1 is taken; stop what listens there first"
  done
  return 0
}

# Raises this shell's descriptor limit to FD_LIMIT, or to the hard limit where
# that is lower, so that the servers it starts inherit it; needs at least $1.
raise_fd_limit() {
  ulimit -n "$FD_LIMIT" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  [ "$(ulimit -n)" -ge "$1" ] || die "need $1 descriptors; ulimit -n gives only $(ulimit -n)"
}

# Runs a command in the background with its output in a file; sets LAST_PID.
start_tracked() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  LAST_PID=$!
  STARTED_PIDS+=("$LAST_PID")
}

# Drops a PID from the list once its process has been waited for: the system
# may give the number to another process.
forget_pid() {
  local pid=$1 kept=() other
  for other in "${STARTED_PIDS[@]}"; do
    [ "$other" = "$pid" ] || kept+=("$other")
  done
  STARTED_PIDS=("${kept[@]}")
}

# Waits for a process we started to end by itself; returns its status.
wait_tracked() {
  local pid=$1 status=0
  wait "$pid" || status=$?
  forget_pid "$pid"
  return "$status"
}

# Reads /proc/PID/stat into STAT, from the field after the command name on:
# STAT[1] is the parent, STAT[11] and STAT[12] the user and system ticks.
read_stat() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -ra STAT <<<"${line##*) }"
}

# Tells whether pid is still a child of this shell (and not a number reused).
is_our_child() {
  read_stat "$1" && [ "${STAT[1]}" = "$$" ]
}

# Stops one process we started: TERM, then KILL after 3 s.
stop_pid() {
  local pid=$1 i
  if is_our_child "$pid" && kill -TERM "$pid" 2>/dev/null; then
    for i in $(seq 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if is_our_child "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
}

# Stops every process we started, newest first. Safe to call twice.
stop_all() {
  while [ ${#STARTED_PIDS[@]} -gt 0 ]; do
    stop_pid "${STARTED_PIDS[-1]}"
  done
}

install_traps() {
  trap stop_all EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Waits until a server we started accepts on port; fails if it died or took over 10 s.
wait_for_port() {
  local port=$1 pid=$2 log=$3 i
  for i in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || die "server on port $port exited: $(tail -n 5 "$log")"
    port_in_use "$port" && return 0
    sleep 0.05
  done
  die "server on port $port did not listen within 10 s"
}

# Fetches /price?item=socks once and checks for a 200 with body "$5.00".
check_answer() {
  local port=$1 line status="" body=""
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
  while IFS= read -r -t 2 line <&3; do
    line=${line%$'\r'}
    [ -z "$status" ] && status=$line
    if [ "$line" = "\$5.00" ]; then body=$line; break; fi
  done
  exec 3<&-
  [[ $status == "HTTP/1.1 200 "* && -n $body ]] || die "port $port answered \"$status\" without the body \$5.00"
}

# Writes an nginx.conf under prefix serving /price on port like our server,
# each worker taking up to connections (default: this shell's descriptor limit).
write_nginx_conf() {
  local prefix=$1 port=$2 fds connections
  fds=$(ulimit -n)
  connections=${3:-$fds}
  mkdir -p "$prefix/logs" "$prefix/temp"
  chmod 755 "$prefix"  # the workers run as nobody
  cat >"$prefix/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes auto;
worker_rlimit_nofile $fds;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events {
    worker_connections $connections;
}
http {
    access_log off;
    default_type text/plain;
    charset utf-8;
    keepalive_requests 1000000000;
    keepalive_timeout 3600s;
    client_body_temp_path $prefix/temp/body;
    proxy_temp_path $prefix/temp/proxy;
    fastcgi_temp_path $prefix/temp/fastcgi;
    uwsgi_temp_path $prefix/temp/uwsgi;
    scgi_temp_path $prefix/temp/scgi;
    # "\$5" in a return text would be regex capture 5; take the dollar from a variable.
    geo \$dollar { default "\$"; }
    server {
        listen 127.0.0.1:$port;
        location = /price { return 200 "\${dollar}5.00\n"; }
    }
}
EOF
}

# Starts nginx in the foreground from prefix; sets LAST_PID to the master.
# An optional third argument is write_nginx_conf's connections per worker.
start_nginx() {
  local prefix=$1 port=$2
  write_nginx_conf "$prefix" "$port" "${3:-}"
  start_tracked "$prefix/logs/stderr.log" "$(nginx_binary)" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log"
  wait_for_port "$port" "$LAST_PID" "$prefix/logs/error.log"
}

# Writes an h2o.conf under prefix serving /price on port like our server,
# taking up to connections at once (default: this shell's descriptor limit).
# h2o has no directive that answers with a fixed text, so it serves the same
# body from a file with our content type; the query is not part of the file's
# name, so /price?item=socks gets it too. Beside the body it sends its own
# file headers (last-modified, accept-ranges); etag is off, as nginx's return
# sends none.
#
# num-threads is one per core: the same number of event loops as nginx's
# `worker_processes auto`, in one process instead of one each. h2o's default
# of 1,024 connections would refuse idle.sh's counts, and an idle keep-alive
# connection is closed after http1-request-timeout (10 s by default): both
# are raised to what nginx gets (worker_connections, keepalive_timeout
# 3600s). No access-log: h2o logs nothing per request without one. Started as root, h2o serves as
# nobody, which must reach the file: hence the modes, and search permission on
# the parent (a temp dir that mktemp makes 700), without listing.
write_h2o_conf() {
  local prefix=$1 port=$2 connections
  connections=${3:-$(ulimit -n)}
  mkdir -p "$prefix/logs" "$prefix/docs"
  chmod o+x "$(dirname "$prefix")"
  chmod 755 "$prefix" "$prefix/docs"
  printf '%s\n' "\$5.00" >"$prefix/docs/price"
  chmod 644 "$prefix/docs/price"
  cat >"$prefix/h2o.conf" <<EOF
listen:
  host: 127.0.0.1
  port: $port
num-threads: $(nproc)
max-connections: $connections
http1-request-timeout: 3600
error-log: $prefix/logs/error.log
file.etag: OFF
hosts:
  default:
    paths:
      /price:
        file.file: $prefix/docs/price
        file.mime.setdefaulttype: "text/plain; charset=utf-8"
EOF
}

# Starts h2o in the foreground (one process, one thread per core) from
# prefix; sets LAST_PID. An optional third argument is write_h2o_conf's
# connections.
start_h2o() {
  local prefix=$1 port=$2
  write_h2o_conf "$prefix" "$port" "${3:-}"
  "$(h2o_binary)" -t -c "$prefix/h2o.conf" >"$prefix/logs/test.log" 2>&1 ||
    die "h2o refused its configuration: $(tail -n 5 "$prefix/logs/test.log")"
  start_tracked "$prefix/logs/stderr.log" "$(h2o_binary)" -c "$prefix/h2o.conf"
  wait_for_port "$port" "$LAST_PID" "$prefix/logs/stderr.log"
}

# Prints a process and its direct children (nginx's master and workers).
process_tree() {
  local root=$1 dir
  echo "$root"
  for dir in /proc/[0-9]*; do
    read_stat "${dir#/proc/}" && [ "${STAT[1]}" = "$root" ] && echo "${dir#/proc/}"
  done
  return 0
}

# Prints the user + system CPU clock ticks of the given processes, summed.
cpu_ticks() {
  local pid total=0
  for pid in "$@"; do
    read_stat "$pid" || die "process $pid is gone"
    total=$((total + STAT[11] + STAT[12]))
  done
  echo "$total"
}

# Prints the resident memory of the given processes in KiB, summed.
rss_kib() {
  local pid total=0 kib
  for pid in "$@"; do
    kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status") || die "process $pid is gone"
    total=$((total + kib))
  done
  echo "$total"
}
