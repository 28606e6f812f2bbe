#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan in build-fuzz/
# and fuzzes each one for FUZZ_SECONDS, starting from a copy of its seed
# corpus (fuzz/corpus/<target>/) in a temporary directory, so that the inputs
# found along the way stay out of the repository. Exits non-zero if any target
# crashes, leaks, hangs or breaks one of its properties, and names the input
# that did it.
#
# Environment:
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_TARGETS  the targets to run, space-separated (default: all four)
#   FUZZ_WORK     where corpora, logs and findings go (default: a new
#                 temporary directory, removed afterwards unless something
#                 was found)
#   PRICELIST_WERROR  ON makes compiler warnings errors (scripts/test.sh sets it)
#
# Fuzzing for longer, keeping what was found, e.g. an hour on one target:
#   FUZZ_SECONDS=3600 FUZZ_TARGETS=request_path_fuzz FUZZ_WORK=/tmp/fuzz bash scripts/fuzz.sh
# Running one input again (prints the sanitizer report or the property):
#   build-fuzz/fuzz/<target> <input file>
# An input worth keeping goes into fuzz/corpus/<target>/, where the normal
# test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
read -r -a targets <<<"${FUZZ_TARGETS:-request_path_fuzz url_fuzz query_fuzz quote_fuzz}"

bash scripts/install-deps.sh fuzz
# -O1 keeps the sanitizer reports readable; Debug keeps the library's and
# Boost's assertions on.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DPRICELIST_FUZZ=ON -DBUILD_TESTING=OFF ${PRICELIST_WERROR:+"-DPRICELIST_WERROR=$PRICELIST_WERROR"} >/dev/null
cmake --build build-fuzz --target "${targets[@]}"

if [ -n "${FUZZ_WORK:-}" ]; then
  work=$FUZZ_WORK
  mkdir -p "$work"
  keep_work=1
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/pricelist-fuzz.XXXXXX")
  keep_work=0
fi

failed=()
for target in "${targets[@]}"; do
  dir="$work/$target"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp -R "fuzz/corpus/$target/." "$dir/corpus/"
  options=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1
    -artifact_prefix="$dir/findings/")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  started=$SECONDS
  if "build-fuzz/fuzz/$target" "${options[@]}" "$dir/corpus" >"$dir/fuzz.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log")
    coverage=$(grep -o 'cov: [0-9]*' "$dir/fuzz.log" | tail -n 1)
    echo "fuzz: $target: clean after ${runs:-?} runs in $((SECONDS - started)) s (${coverage:-cov: ?}," \
      "corpus $(find "$dir/corpus" -type f | wc -l) inputs)"
  else
    failed+=("$target")
    echo "fuzz: $target: FAILED after $((SECONDS - started)) s; the end of its log:"
    tail -n 60 "$dir/fuzz.log" | sed 's/^/    /'
    for finding in "$dir/findings"/*; do
      [ -e "$finding" ] || continue
      echo "fuzz: $target: reproducer $finding"
      echo "fuzz:   run it again with: build-fuzz/fuzz/$target $finding"
    done
    echo "fuzz: $target: full log $dir/fuzz.log"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; everything is kept in $work" >&2
  exit 1
fi
if [ "$keep_work" = 0 ]; then rm -rf "$work"; fi
