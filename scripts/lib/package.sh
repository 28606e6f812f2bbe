# shellcheck shell=bash
# Building the Debian package, for the scripts that check it. Sourced; run
# from the root of the source tree.

# Configures and builds the Release tree in BUILD. A new tree is configured
# without tests, which the package does not need (cpack builds everything).
build_release_tree() {
  local build=$1 testing=()
  [ -f "$build/CMakeCache.txt" ] || testing=(-DBUILD_TESTING=OFF)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${testing[@]}" \
    ${PRICELIST_WERROR:+"-DPRICELIST_WERROR=$PRICELIST_WERROR"} >/dev/null &&
    cmake --build "$build" >/dev/null
}

# The project's one version, from project() in CMakeLists.txt.
project_version() {
  sed -n 's/^project(pricelist VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt
}

# Runs cpack -G DEB in the built tree BUILD, into BUILD/deb, and prints the
# package's path. On failure prints cpack's output on stderr and returns
# non-zero.
make_deb() {
  local build out log deb
  build=$(realpath "$1")
  out=$build/deb
  rm -rf "$out"
  log=$(mktemp)
  if ! (cd "$build" && cpack -G DEB -B "$out" >"$log" 2>&1); then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  deb="$out/pricelist_$(project_version)_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || { echo "cpack made no $(basename "$deb"): $(ls "$out")" >&2; return 1; }
  echo "$deb"
}
