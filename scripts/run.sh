#!/usr/bin/env bash
# Builds the server (only the server: no tests) and runs it in the foreground
# on localhost:8000.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh pricelist
exec build/pricelist
