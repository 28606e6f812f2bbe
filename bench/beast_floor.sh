#!/usr/bin/env bash
# User-space instructions per request that Beast's request parser alone
# spends on the head request_client sends, counted by callgrind.
#
#   bench/beast_floor.sh [BUILD_DIR]        (default: build/ at the repo root)
#   COUNT=20000 TOP=12 FLAG_SETS='-O2;-O3;-O3 -march=x86-64-v2' bench/beast_floor.sh build
#
# Runs BUILD_DIR/bench/beast_floor (no sockets: basic_parser<true> made anew
# per request and offered the whole head) under `valgrind --tool=callgrind`,
# counting only its measured loop (--toggle-collect), once with empty
# callbacks and once with callbacks that store views. Prints the instructions
# per request of both, then, for the empty one, the TOP functions by their own
# instructions per request and Beast's functions with their own and inclusive
# instructions per request (what the compiler inlined shows in its caller;
# the two parsers' identical empty callbacks may share one symbol, named
# after either).
#
# Then compiles bench/beast_floor.cpp again with g++ under each set of flags
# in FLAG_SETS (separated by ";"; empty for none), each with -std=c++20
# -DNDEBUG -g, and prints the same two figures for each, with the empty
# variant's instructions per request split by the source file they come from:
# debug information names the header of code inlined elsewhere (field.ipp for
# string_to_field, verb.ipp for string_to_verb). The project's own flags stay
# as they are; these builds are only for comparison. Uses no port.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

COUNT=${COUNT:-20000}
TOP=${TOP:-12}
FLAG_SETS=${FLAG_SETS--O2;-O3;-O3 -march=x86-64-v2}

build=${1:-$REPO_ROOT/build}
[ -x "$build/bench/beast_floor" ] || die "$build lacks bench/beast_floor; build it first (cmake --build $build --target beast_floor)"
install_packages valgrind
work=$(mktemp -d /tmp/beast_floor.XXXXXX)
note "callgrind output in $work"

# Runs binary's variant under callgrind, counting its measured loop alone;
# prints the output file's path.
measure() {
  local binary=$1 variant=$2 out
  out="$work/$(basename "$binary").$variant.out"
  valgrind --tool=callgrind --toggle-collect='*measured_heads*' --callgrind-out-file="$out" \
    "$binary" "$variant" "$COUNT" >"$out.log" 2>&1 || die "$binary $variant failed: $(tail -n 3 "$out.log")"
  echo "$out"
}

# Prints the instructions per request in a callgrind output file.
per_request() {
  awk -v count="$COUNT" '/^(summary|totals):/ { total = $2 } END { printf "%.0f", total / count }' "$1"
}

# Prints callgrind_annotate's "file:function" lines of an output file (with
# extra annotate options) as "instructions-per-request<TAB>file<TAB>function",
# the function without Beast's namespace and without its parameters.
annotated() {
  local out=$1
  shift
  callgrind_annotate --threshold=100 "$@" "$out" 2>/dev/null |
    awk -v count="$COUNT" '
      /file:function/ { listing = 1; next }
      listing && /^-+$/ { if (started) listing = 0; next }  # reads on: no SIGPIPE
      listing && /^ *[0-9,]+ / {
        started = 1
        n = $1; gsub(/,/, "", n)
        line = $0; sub(/^ *[0-9,]+ *(\([^)]*\))? */, "", line)
        sub(/ \[[^]]*\]$/, "", line)                        # the binary
        gsub(/\(anonymous namespace\)::/, "", line)
        gsub(/boost::beast::http::/, "", line)
        colon = index(line, ":")
        file = substr(line, 1, colon - 1); fn = substr(line, colon + 1)
        clone = ""; if (match(fn, / \[clone [^]]*\]$/)) clone = substr(fn, RSTART)
        sub(/\(.*$/, "", fn)
        printf "%.1f\t%s\t%s%s\n", n / count, file, fn, clone
      }'
}

# Prints the TOP functions of an output file by their own instructions per request.
top_functions() {
  annotated "$1" | awk -F'\t' '{ self[$3] += $1 } END { for (f in self) printf "%8.1f  %s\n", self[f], f }' |
    sort -rn | head -n "$TOP"
}

# Prints Beast's functions (basic_parser's members, string_to_verb,
# string_to_field) with their own and inclusive instructions per request.
beast_functions() {
  local out=$1
  {
    annotated "$out" | awk -F'\t' '{ print "self\t" $1 "\t" $3 }'
    annotated "$out" --inclusive=yes | awk -F'\t' '{ print "incl\t" $1 "\t" $3 }'
  } | awk -F'\t' '
      $3 ~ /^(basic_parser<true>::|string_to_verb|string_to_field)/ {
        if ($1 == "self") self[$3] += $2; else incl[$3] += $2
        seen[$3] = 1
      }
      END { for (f in seen) printf "%8.1f %8.1f  %s\n", self[f], incl[f], f }' | sort -k2,2rn
}

# Prints an output file's instructions per request by the source file they
# come from, the largest first, leaving out files under one per request.
by_source_file() {
  annotated "$1" | awk -F'\t' '
      { file = $2; sub(/^.*\/include\//, "", file); n[file] += $1 }
      END { for (f in n) if (n[f] >= 1) printf "%8.1f  %s\n", n[f], f }' | sort -rn
}

echo "requests                      $COUNT"
echo "head                          GET /price?item=socks with Host, User-Agent, Accept (as request_client)"
echo
empty=$(measure "$build/bench/beast_floor" empty)
views=$(measure "$build/bench/beast_floor" views)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
echo "project build ($build, ${build_type:-unknown build type}):"
printf '  instructions per request    empty callbacks %s, storing views %s\n' "$(per_request "$empty")" "$(per_request "$views")"
if [ "$TOP" -gt 0 ]; then
  echo
  echo "top $TOP functions by own instructions per request (empty callbacks):"
  top_functions "$empty"
fi
echo
echo "Beast's functions, own and inclusive instructions per request (empty callbacks):"
printf '%8s %8s  %s\n' own incl function
beast_functions "$empty"

IFS=';' read -ra flag_sets <<<"$FLAG_SETS"
for flags in "${flag_sets[@]}"; do
  [ -n "$flags" ] || continue
  binary="$work/beast_floor$(echo "$flags" | tr -c 'A-Za-z0-9.=-' '_')"
  # shellcheck disable=SC2086  # the flags are words
  g++ -std=c++20 $flags -DNDEBUG -g -o "$binary" "$REPO_ROOT/bench/beast_floor.cpp" ||
    die "g++ $flags failed"
  empty=$(measure "$binary" empty)
  views=$(measure "$binary" views)
  echo
  echo "g++ -std=c++20 $flags -DNDEBUG -g:"
  printf '  instructions per request    empty callbacks %s, storing views %s\n' "$(per_request "$empty")" "$(per_request "$views")"
  echo "  by source file (empty callbacks):"
  by_source_file "$empty" | sed 's/^/  /'
done
