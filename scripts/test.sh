#!/usr/bin/env bash
# Builds everything and runs every test, in stages:
#   release  the Release build in build/ and the whole test suite, including
#            the replay of the fuzz seed corpus; then that scripts/run.sh and
#            this build share their build (scripts/one-build-test.sh)
#   package  install rules, the Debian package and its systemd unit
#            (scripts/package-test.sh)
#   systemd  the package installed and its unit started under a real systemd,
#            booted in a container (scripts/systemd-test.sh)
#   container  the OCI image built from the package and run with podman in a
#            pod beside a client container (scripts/container-test.sh)
#   vm       the package in a Debian 12 machine booted with qemu, its unit
#            under a memory cap (cgroup v2) on each loop, attacked by
#            clients that hold its memory: never OOM-killed, a fresh client
#            answered, a client in use kept (scripts/vm-test.sh)
#   clients  the real binary against curl, Python, ab, wrk and headless
#            Chromium (scripts/clients-test.sh)
#   asan     the whole test suite again, built with AddressSanitizer (leak
#            checks on) and UndefinedBehaviorSanitizer, in build-asan/
#   tsan     the tests that run the server on several threads (in process
#            and the real binary under load), built with ThreadSanitizer,
#            in build-tsan/
#   fuzz     each fuzz target for FUZZ_SECONDS (default 60) with libFuzzer,
#            ASan and UBSan, from its seed corpus (scripts/fuzz.sh)
# STAGES picks some of them, separated by spaces or commas; they always run
# in the order above. The default is all of them. The quick check:
#   STAGES=release bash scripts/test.sh
# Any failing stage stops the run with a non-zero exit. Every build here
# treats compiler warnings as errors, as scripts/build.sh does by default.
set -euo pipefail
cd "$(dirname "$0")/.."

all_stages=(release package systemd container vm clients asan tsan fuzz)
requested=" ${STAGES:-${all_stages[*]}} "
requested=${requested//,/ }
for stage in $requested; do
  case " ${all_stages[*]} " in
    *" $stage "*) ;;
    *) echo "test.sh: unknown stage '$stage'; stages are: ${all_stages[*]}" >&2; exit 2 ;;
  esac
done

# Configures and builds a sanitized tree: -O1 with debug information keeps
# the reports readable and the code fast enough for the load tests, and
# assertions stay on.
sanitized_build() {
  local dir=$1 sanitizers=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
    -DPRICELIST_SANITIZE="$sanitizers" -DPRICELIST_WERROR=ON >/dev/null
  cmake --build "$dir" "$@"
}

stage_release() {
  bash scripts/build.sh
  ctest --test-dir build --output-on-failure --timeout 300
  bash scripts/one-build-test.sh
}

stage_package() {
  bash scripts/package-test.sh
}

stage_systemd() {
  bash scripts/systemd-test.sh
}

stage_container() {
  bash scripts/container-test.sh
}

stage_vm() {
  bash scripts/vm-test.sh
}

stage_clients() {
  bash scripts/clients-test.sh build/pricelist
}

stage_asan() {
  # Set before building too: building runs the test executables to list
  # their tests. The quarantine (freed memory held back to catch uses after
  # free; 256 MiB by default) is kept small so that it fills during the
  # soak's warm-up and the soak's check that resident memory stays flat
  # still means something. Known requests allocate nothing, so only the
  # soak's 404 answers feed it: 16 MiB took the whole soak to fill, 2 MiB
  # fills in the warm-up. Each thread also holds its own batch of freed
  # memory before passing it on (1 MiB by default): with a loop on each of
  # 15 processors that came to 15 MiB, filling at the pace of each loop's
  # share of the soak, so resident memory rose with no leak. At 64 KiB the
  # soak's heap stays within a few pages.
  export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:quarantine_size_mb=2:thread_local_quarantine_size_kb=64
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  sanitized_build build-asan address,undefined
  ctest --test-dir build-asan --output-on-failure --timeout 600
}

# The test executables whose tests run the server on several threads.
tsan_tests=(server_test hostile_input_test load_test)

stage_tsan() {
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  sanitized_build build-tsan thread --target "${tsan_tests[@]}"
  # Only these executables are built here; ctest gets the names of their
  # test suites.
  local suites test
  suites=$(for test in "${tsan_tests[@]}"; do "build-tsan/tests/$test" --gtest_list_tests; done |
    sed -n 's/^\([A-Za-z0-9_/]*\)\.$/\1/p' | sort -u | paste -sd'|')
  [ -n "$suites" ] || { echo "test.sh: no tests listed for the tsan stage" >&2; return 1; }
  ctest --test-dir build-tsan --output-on-failure --timeout 600 -R "^($suites)\."
}

stage_fuzz() {
  bash scripts/fuzz.sh
}

# With the bench set, so that every target is built and tested here,
# bench/protocol_bench and its smoke pass included.
bash scripts/install-deps.sh bench
# For the builds of build.sh, package-test.sh and fuzz.sh too.
export PRICELIST_WERROR=ON
summary=()
for stage in "${all_stages[@]}"; do
  case "$requested" in *" $stage "*) ;; *) continue ;; esac
  echo "=== test.sh: stage $stage" >&2
  started=$SECONDS
  ( "stage_$stage" )  # a subshell, so that one stage's settings do not leak into the next
  summary+=("$stage $((SECONDS - started)) s")
  echo "=== test.sh: stage $stage passed in $((SECONDS - started)) s" >&2
done
echo "=== test.sh: all passed: $(IFS=,; echo "${summary[*]}" | sed 's/,/, /g')" >&2
