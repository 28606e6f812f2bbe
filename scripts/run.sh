#!/usr/bin/env bash
# Builds the server and runs it in the foreground on localhost:8000.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/pricelist
