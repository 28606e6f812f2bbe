#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Does nothing
# when they are all present, so it is cheap to run every time.
#
# Usage: install-deps.sh [fuzz]
#   fuzz  also clang and its runtimes (libFuzzer, ASan, UBSan) for scripts/fuzz.sh
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libicu-dev libgtest-dev curl)
for extra in "$@"; do
  case "$extra" in
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
