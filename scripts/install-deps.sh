#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Does nothing
# when they are all present, so it is cheap to run every time.
#
# Usage: install-deps.sh [SET ...]
#   fuzz     also clang and its runtimes (libFuzzer, ASan, UBSan) for scripts/fuzz.sh
#   package  also what scripts/package-test.sh runs: dpkg-dev (dpkg-shlibdeps
#            for CPack), file, gzip, man (renders the page) and lintian
#   systemd  also systemd, whose systemd-analyze checks the unit, and man,
#            which it runs for the unit's Documentation= page
#   container  also systemd-nspawn (systemd-container) and debootstrap, with
#            which scripts/systemd-test.sh boots the package under systemd
#   vm       also qemu (qemu-system-x86), debootstrap and e2fsprogs (mkfs.ext4),
#            with which scripts/vm-test.sh builds a Debian 12 image and boots it
#   podman   also what scripts/container-test.sh uses: podman and runc to build
#            the image and run it in a pod, catatonit for the pod's infra
#            container, jq for a seccomp profile, Python's YAML for the manifest
#   clients  also the clients of scripts/clients-test.sh: curl, ab, wrk, Chromium, Python
#   bench    also valgrind (bench/instructions.sh), Google Benchmark (bench/protocol_bench)
#            and h2o, which bench/compare.sh and bench/idle.sh run beside nginx
# Waits for other users of apt rather than failing on its lock.
set -euo pipefail

# python3: configuring the tree registers the docs check (scripts/doc-links.py)
# as a test, and finds its interpreter then, whatever target is built.
packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libicu-dev libgtest-dev liburing-dev libseccomp-dev curl python3)
for extra in "$@"; do
  case "$extra" in
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    package) packages+=(dpkg-dev file gzip man-db lintian) ;;
    systemd) packages+=(systemd man-db) ;;
    container) packages+=(systemd-container debootstrap) ;;
    vm) packages+=(qemu-system-x86 debootstrap e2fsprogs) ;;
    podman) packages+=(podman runc catatonit jq python3-yaml) ;;
    clients) packages+=(curl apache2-utils wrk chromium python3) ;;
    bench) packages+=(valgrind libbenchmark-dev h2o) ;;
    *) echo "install-deps.sh: unknown package set: $extra" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
