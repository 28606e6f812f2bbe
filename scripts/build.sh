#!/usr/bin/env bash
# Configures and builds into build/ (Release unless BUILD_TYPE says otherwise).
# Usage: build.sh [-n] [TARGET ...]   (default: every target, tests included)
#   -n  configure, then print what the build would run without running it
#       (ninja's dry run)
# Warnings are errors unless PRICELIST_WERROR=OFF. build/ has one
# configuration for scripts/run.sh (the server alone) and the release stage
# of scripts/test.sh (every target): compile flags that differed between
# them would make each throw away what the other compiled. Debian 12's g++,
# the compiler install-deps.sh brings, compiles the tree without a warning
# (every test run holds it to that), so serving loses nothing by it; OFF is
# for another compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
dry_run=()
if [ "${1:-}" = -n ]; then
  dry_run=(-- -n)
  shift
fi
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "-DPRICELIST_WERROR=${PRICELIST_WERROR:-ON}" >/dev/null
cmake --build build ${1:+--target "$@"} "${dry_run[@]}"
