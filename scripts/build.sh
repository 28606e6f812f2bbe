#!/usr/bin/env bash
# Configures and builds into build/ (Release unless BUILD_TYPE says otherwise).
# Usage: build.sh [TARGET ...]   (default: every target, tests included)
# PRICELIST_WERROR=ON makes warnings errors (scripts/test.sh sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" ${PRICELIST_WERROR:+"-DPRICELIST_WERROR=$PRICELIST_WERROR"} >/dev/null
cmake --build build ${1:+--target "$@"}
