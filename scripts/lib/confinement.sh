# shellcheck shell=bash
# What the stages check of the confinement the server puts itself under once
# it serves (src/net/confinement.cpp), where it really runs: the status the
# kernel gives its process, and the system calls its filter denied, which the
# kernel logs. Sourced; vm/guest.sh sources it from its share.

# Prints a line for each way the status of process PID (/proc/PID/status, as
# this machine numbers processes) falls short of a confined server, and
# nothing when it is confined: under a system-call filter with at least
# FILTERS filters stacked (default 2, the server's own), unable to gain
# privileges, and holding no capability, effective, permitted or in the
# bounding set.
confinement_problems() {
  local pid=$1 least=${2:-2} status filters field
  status=$(cat "/proc/$pid/status" 2>/dev/null) || {
    echo "cannot read /proc/$pid/status"
    return
  }
  grep -qx $'Seccomp:\t2' <<<"$status" || echo "no system-call filter: $(grep '^Seccomp:' <<<"$status")"
  filters=$(sed -n 's/^Seccomp_filters:\t//p' <<<"$status")
  [ "${filters:-0}" -ge "$least" ] || echo "${filters:-no} system-call filters, not $least or more"
  grep -qx $'NoNewPrivs:\t1' <<<"$status" || echo "it may gain privileges: $(grep '^NoNewPrivs:' <<<"$status")"
  for field in CapEff CapPrm CapBnd; do
    grep -qx "$field:"$'\t0000000000000000' <<<"$status" || echo "it holds capabilities: $(grep "^$field:" <<<"$status")"
  done
}

# Prints the kernel log's records of system calls that a seccomp filter
# denied and logged (audit type 1326) for process PID, as this machine
# numbers it, stamped at or after SINCE (seconds since the epoch, the clock
# the records' audit(SECONDS.MILLIS:SERIAL) stamps use); nothing when there
# are none. Fails when the kernel log cannot be read. The kernel writes at
# most a few such records a second, whoever makes them, so a call denied
# once while other processes flood the log may go unseen.
denied_calls() {
  local pid=$1 since=$2 log
  log=$(dmesg) || return 1
  awk -v pid="pid=$pid" -v since="$since" '
    / type=1326 / && index($0 " ", " " pid " ") && match($0, /audit\([0-9]+/) &&
      substr($0, RSTART + 6, RLENGTH - 6) + 0 >= since' <<<"$log"
}

# Prints how many system-call filters the sandbox of the systemd unit UNIT
# puts its process under, before the server adds its own: a copy of the unit,
# drop-ins and all, whose process is cat of its own status. RUN, when given,
# is the command that reaches the systemd in question (nsenter into a
# container, say). Prints nothing when the copy does not run.
unit_filters() {
  local unit=$1 copy=$1-filters
  shift
  { "$@" systemctl cat "$unit" && printf '%s\n' '[Service]' Type=oneshot Restart=no ExecStart= \
    'ExecStart=/bin/cat /proc/self/status' "StandardOutput=truncate:/run/$copy.out"; } |
    "$@" sh -c "cat >/run/systemd/system/$copy.service" &&
    "$@" systemctl daemon-reload && "$@" systemctl start "$copy" &&
    "$@" sed -n 's/^Seccomp_filters:\t//p' "/run/$copy.out"
  "$@" rm -f "/run/systemd/system/$copy.service" "/run/$copy.out"
  "$@" systemctl daemon-reload
}
