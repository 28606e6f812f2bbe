#!/usr/bin/env bash
# Builds pricelist, installs it into a scratch directory, builds its Debian
# package and checks what the package holds: its control fields, its files,
# the binary, the manual page and the systemd unit. It never runs the
# program, so port 8000 stays free for other tests.
#
# Usage: package-test.sh [build-dir]   (default build-pkg, a Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-pkg}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

fail() {
  echo "package-test: FAIL: $*" >&2
  exit 1
}
step() { echo "package-test: $*"; }

# dpkg-shlibdeps (dpkg-dev) computes the package's Depends; file names the binary.
bash scripts/install-deps.sh package || fail "cannot install the build tools, dpkg-dev, file, gzip, man and lintian"
# systemd-analyze checks the unit, and runs man for its Documentation= page.
# The systemd package brings it without making systemd the container's init
# (that is systemd-sysv).
bash scripts/install-deps.sh systemd || step "systemd could not be installed; the unit checks will be skipped"

# shellcheck source=lib/package.sh
source scripts/lib/package.sh

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

step "building in $build"
build_release_tree "$build" || fail "the build failed"
# The project's one version, which the package and the page must carry.
version=$(project_version)
[ -n "$version" ] || fail "CMakeLists.txt names no version in project()"

# Returns whether the file starts with the ELF magic bytes.
is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; }

# --- cmake --install ---------------------------------------------------------

step "cmake --install with the prefix /usr into a DESTDIR"
destdir="$scratch/destdir"
DESTDIR="$destdir" cmake --install "$build" --prefix /usr >/dev/null || fail "cmake --install failed"
for file in usr/bin/pricelist usr/share/man/man1/pricelist.1.gz lib/systemd/system/pricelist.service \
  usr/share/doc/pricelist/copyright usr/share/doc/pricelist/changelog.gz; do
  [ -f "$destdir/$file" ] || fail "cmake --install put no $file under DESTDIR"
done
{ [ -x "$destdir/usr/bin/pricelist" ] && is_elf "$destdir/usr/bin/pricelist"; } || fail "usr/bin/pricelist is not an executable ELF file"

step "cmake --install into a private prefix stays inside it"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install --prefix failed"
for file in bin/pricelist share/man/man1/pricelist.1.gz lib/systemd/system/pricelist.service \
  share/doc/pricelist/copyright share/doc/pricelist/changelog.gz; do
  [ -f "$prefix/$file" ] || fail "cmake --install --prefix put no $file under the prefix"
done
# The unit runs the program where this install put it, not where the build
# was configured to go; the DESTDIR install's unit names /usr/bin/pricelist,
# without DESTDIR.
unit_exec() { sed -n 's/^ExecStart=//p' "$1"; }
[ "$(unit_exec "$prefix/lib/systemd/system/pricelist.service")" = "$prefix/bin/pricelist" ] ||
  fail "the unit installed under $prefix runs '$(unit_exec "$prefix/lib/systemd/system/pricelist.service")', not $prefix/bin/pricelist"
[ "$(unit_exec "$destdir/lib/systemd/system/pricelist.service")" = /usr/bin/pricelist ] ||
  fail "the unit installed with the prefix /usr runs '$(unit_exec "$destdir/lib/systemd/system/pricelist.service")', not /usr/bin/pricelist"

step "the manual page"
page="$destdir/usr/share/man/man1/pricelist.1.gz"
gzip -t "$page" || fail "pricelist.1.gz is not valid gzip"
# gzip -n leaves the flags byte (no stored name) and the time stamp zero.
[ "$(od -An -tx1 -j3 -N5 "$page" | tr -d ' \n')" = 0000000000 ] ||
  fail "pricelist.1.gz holds a file name or a time stamp (not made with gzip -n)"
cmp -s <(gzip -dc "$page") <(sed "s/@PROJECT_VERSION@/$version/g" packaging/pricelist.1.in) ||
  fail "pricelist.1.gz is not packaging/pricelist.1.in with the version $version"
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$scratch/page.txt") || fail "man -l cannot render the page"
  [ -z "$warnings" ] || fail "the manual page has roff warnings: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS DIAGNOSTICS "EXIT STATUS"; do
    grep -q "^$section\$" "$scratch/page.txt" || fail "the rendered manual page has no $section section"
  done
else
  step "man is not installed; not rendering the page"
fi

# --- cpack -G DEB ------------------------------------------------------------

step "cpack -G DEB"
deb=$(make_deb "$build") || fail "cpack -G DEB failed"
arch=$(dpkg --print-architecture)

step "cpack refuses to make a package without dpkg-shlibdeps"
# dpkg-shlibdeps hidden in a mount namespace of its own (a file that cannot
# be run, bound over it): cpack must fail and say why, and leave no package.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  hidden_out="$scratch/no-shlibdeps"
  status=0
  (cd "$build" && unshare -m sh -c 'mount --bind /dev/null "$1" && exec cpack -G DEB -B "$2"' sh \
    "$(command -v dpkg-shlibdeps)" "$hidden_out") >"$scratch/no-shlibdeps.txt" 2>&1 || status=$?
  [ "$status" != 0 ] || fail "cpack made a package without dpkg-shlibdeps: $(cat "$scratch/no-shlibdeps.txt")"
  grep -q 'dpkg-shlibdeps is not installed' "$scratch/no-shlibdeps.txt" ||
    fail "cpack failed without dpkg-shlibdeps but did not say so: $(cat "$scratch/no-shlibdeps.txt")"
  [ -z "$(find "$hidden_out" -name '*.deb' 2>/dev/null)" ] || fail "cpack left a package behind without dpkg-shlibdeps"
else
  step "not root, or no mount namespaces: not hiding dpkg-shlibdeps"
fi

step "control fields of $(basename "$deb")"
dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb --info cannot read the package"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = pricelist ] || fail "Package is '$(field Package)', not pricelist"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)', not net"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
grep -Eq '(^|, )libc6( |,|$)' <<<"$depends" || fail "Depends names no libc6: $depends"
grep -Eq '(^|, )libicu[0-9]+( |,|$)' <<<"$depends" || fail "Depends names no libicu: $depends"
# The maintainer scripts run deb-systemd-helper and deb-systemd-invoke.
grep -Eq '(^|, )init-system-helpers( |,|$)' <<<"$depends" || fail "Depends names no init-system-helpers: $depends"

step "maintainer scripts"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -) || fail "cannot list the package's control files"
for script in postinst prerm postrm; do
  grep -Eq "^-rwxr-xr-x root/root .* (\./)?$script\$" <<<"$control" || fail "no $script of mode 0755 owned by root: $control"
done

step "files of the package"
# Exactly the program, its page, its unit, its copyright and its changelog,
# besides their directories.
contents=$(dpkg-deb --contents "$deb") || fail "dpkg-deb --contents cannot read the package"
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$contents" | sort)
want=$(printf '%s\n' ./lib/systemd/system/pricelist.service ./usr/bin/pricelist \
  ./usr/share/doc/pricelist/changelog.gz ./usr/share/doc/pricelist/copyright ./usr/share/man/man1/pricelist.1.gz)
[ "$files" = "$want" ] || fail "the package holds $(tr '\n' ' ' <<<"$files"), not $(tr '\n' ' ' <<<"$want")"
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/pricelist$' <<<"$contents" ||
  fail "usr/bin/pricelist is not mode 0755 owned by root"

step "dpkg -x into a scratch root"
extracted="$scratch/root"
dpkg -x "$deb" "$extracted" || fail "dpkg -x failed"
binary="$extracted/usr/bin/pricelist"
{ [ -x "$binary" ] && is_elf "$binary"; } || fail "the packaged usr/bin/pricelist is not an executable ELF file"
grep -q '^ELF .* executable' <<<"$(file -b "$binary")" || fail "file says the binary is $(file -b "$binary")"
libraries=$(ldd "$binary") || fail "ldd cannot read the binary"
! grep 'not found' <<<"$libraries" || fail "the binary needs libraries that are missing"
cmp -s "$extracted/lib/systemd/system/pricelist.service" packaging/pricelist.service ||
  fail "the packaged unit is not packaging/pricelist.service"
cmp -s "$extracted/usr/share/man/man1/pricelist.1.gz" "$page" || fail "the packaged page differs from the installed one"
entry=$(gzip -dc "$extracted/usr/share/doc/pricelist/changelog.gz" | sed -n 1p)
[[ "$entry" == "pricelist ($version) "* ]] || fail "the changelog's first entry is not for version $version: $entry"

step "lintian"
# Errors and warnings fail; other notes are shown.
lintian --fail-on error,warning --info "$deb" >"$scratch/lintian.txt" 2>&1 || {
  cat "$scratch/lintian.txt" >&2
  fail "lintian finds errors in the package"
}
sed 's/^/    /' "$scratch/lintian.txt"

# --- the systemd unit --------------------------------------------------------

unit="$extracted/lib/systemd/system/pricelist.service"
step "settings of the unit"
for setting in ExecStart=/usr/bin/pricelist DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict \
  ProtectHome=yes PrivateTmp=yes PrivateDevices=yes "RestrictAddressFamilies=AF_INET AF_INET6" \
  CapabilityBoundingSet= AmbientCapabilities= Restart=on-failure StandardError=journal; do
  grep -qx "$setting" "$unit" || fail "the unit has no line $setting"
done

if command -v systemd-analyze >/dev/null; then
  # The packaged unit names /usr/bin/pricelist, which this machine need not
  # have: verify the unit that the private prefix's install wrote, which
  # must name that install's program, with man looking in its pages.
  step "systemd-analyze verify of the unit installed under $prefix"
  verified=$prefix/lib/systemd/system/pricelist.service
  cmp -s <(grep -v '^ExecStart=' "$verified") <(grep -v '^ExecStart=' "$unit") ||
    fail "the unit installed under $prefix differs from the packaged one beyond ExecStart="
  export MANPATH="$prefix/share/man"
  report=$(systemd-analyze verify "$verified" 2>&1) ||
    fail "systemd-analyze verify: $report"
  [ -z "$report" ] || fail "systemd-analyze verify warns: $report"
  # Exposure 2.0 of 10 at most: a dropped sandboxing setting shows up here.
  step "systemd-analyze security"
  systemd-analyze security --offline=yes --threshold=20 "$verified" >"$scratch/security.txt" 2>&1 || {
    grep -E '^(✗|→)' "$scratch/security.txt" >&2
    fail "the unit's exposure is above 2.0"
  }
  unset MANPATH
else
  step "systemd-analyze is not installed; skipping the unit checks"
fi

step "all checks passed: $deb"
