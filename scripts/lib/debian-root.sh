# shellcheck shell=bash
# Making a Debian 12 root with debootstrap, for tests that run the project on
# a system of its own. Sourced by scripts that need one; needs root.

# Prints the URI of the first apt source that serves Debian's bookworm suite
# itself (not -updates or -security), in one-line or deb822 form.
debian_mirror() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    # deb [options] URI SUITE COMPONENT...
    awk '$1 == "deb" { sub(/\[[^]]*\][ \t]*/, ""); if ($3 == "bookworm") { print $2; exit } }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # Stanzas are separated by blank lines: the first URI of a stanza whose
    # Suites hold bookworm.
    awk 'BEGIN { RS = "" } {
           uri = ""; suite = 0; n = split($0, lines, "\n")
           for (i = 1; i <= n; i++) {
             if (lines[i] ~ /^URIs:/) { split(lines[i], f, /[ \t]+/); uri = f[2] }
             if (lines[i] ~ /^Suites:/) { m = split(lines[i], f, /[ \t]+/); for (j = 2; j <= m; j++) if (f[j] == "bookworm") suite = 1 }
           }
           if (suite && uri != "") { print uri; exit }
         }' "$file"
  done
}

# Makes DIR (new or empty) a `debootstrap --variant=minbase
# bookworm` root with the mirror this machine's apt sources name; PACKAGES
# (comma-separated, may be empty) are installed into it too. Prints what went
# wrong and returns non-zero on failure, leaving no DIR behind.
make_debian_root() {
  local dir=$1 packages=${2:-} mirror
  mirror=$(debian_mirror | head -n 1)
  [ -n "$mirror" ] || { echo "no apt source names a mirror for bookworm" >&2; return 1; }
  if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends debootstrap >/dev/null ||
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null; } ||
      return 1
  fi
  echo "debootstrap --variant=minbase${packages:+ --include=$packages} bookworm from $mirror" >&2
  debootstrap --variant=minbase ${packages:+"--include=$packages"} bookworm "$dir" "$mirror" >"$dir.log" 2>&1 ||
    { tail -n 30 "$dir.log" >&2; rm -rf --one-file-system "$dir" "$dir.log"; return 1; }
  rm -f "$dir.log"
  # A bare root has no /etc/hosts, which every installed system has; the
  # server listens on what localhost resolves to.
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
}

# Makes TARBALL, a tarball of a root made by make_debian_root with PACKAGES.
make_debian_root_tarball() {
  local tarball=$1 packages=${2:-} staging
  staging=$(mktemp -d "${TMPDIR:-/tmp}/debian-root.XXXXXX")
  make_debian_root "$staging" "$packages" || return 1
  mkdir -p "$(dirname "$tarball")"
  tar -C "$staging" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  local made=$?
  rm -rf --one-file-system "$staging"
  return $made
}
