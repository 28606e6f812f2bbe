#!/usr/bin/env bash
# Which figure of a memory cgroup tells when the kernel kills: its usage, or
# its usage less the file cache it can reclaim? The budget acts on the second
# (src/net/pressure.hpp); this shows why.
#
#   bench/kill_figure.sh            (as root, in a memory cgroup it may write)
#
# Makes a cgroup under this shell's own, v1 or v2, capped at 128 MiB; a child
# in it writes 96 MiB to a file (page cache, charged to the cgroup), then
# allocates anonymous memory 8 MiB at a time, printing both figures after
# each step, until the kernel kills it. Usage sits at the cap for long before
# the kill; usage less file cache reaches the cap when it comes.
set -euo pipefail
v1=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup)
if [ -n "$v1" ]; then
  dir=/sys/fs/cgroup/memory$v1 usage=memory.usage_in_bytes limit=memory.limit_in_bytes prefix=total_
else
  dir=/sys/fs/cgroup$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup) usage=memory.current limit=memory.max prefix=
fi
cg=$dir/kill-figure-$$
mkdir "$cg"
file=$(mktemp /tmp/kill-figure.XXXXXX)
echo $((128 << 20)) >"$cg/$limit"
child=$(mktemp /tmp/kill-figure.XXXXXX.py)
trap 'rm -f "$file" "$child"; rmdir "$cg" 2>/dev/null || true' EXIT
cat >"$child" <<'PY'
import os, sys
cg, path, usage_file, prefix = sys.argv[1:]
open(cg + "/cgroup.procs", "w").write(str(os.getpid()))
def figures():
    usage = int(open(cg + "/" + usage_file).read())
    stat = dict(line.split() for line in open(cg + "/memory.stat"))
    cache = int(stat[prefix + "inactive_file"]) + int(stat[prefix + "active_file"])
    return usage >> 20, cache >> 20, (usage - cache) >> 20
with open(path, "wb") as out:
    for _ in range(96): out.write(b"x" * (1 << 20))
    out.flush(); os.fsync(out.fileno())
print("file 96 MiB, anon   0 MiB: usage %3d MiB, file cache %3d, usage less cache %3d" % figures(), flush=True)
held = []
while True:
    held.append(bytearray(8 << 20))
    print("file 96 MiB, anon %3d MiB: usage %3d MiB, file cache %3d, usage less cache %3d"
          % ((len(held) * 8,) + figures()), flush=True)
PY
status=0
python3 "$child" "$cg" "$file" "$usage" "$prefix" 2>/dev/null || status=$?
echo "the child ended with status $status (137: killed); cap 128 MiB"
