#!/usr/bin/env bash
# Builds the OCI image of the server with podman from the Debian package:
# the package's program and copyright, the shared libraries that program
# loads on this machine (which must be the Debian 12 system the package was
# built for) with their packages' copyright files, and /etc/passwd,
# /etc/group, /etc/nsswitch.conf and /etc/hosts, all under FROM scratch
# (packaging/Containerfile). Nothing is pulled.
#
# Usage: make-image.sh DEB [NAME]
#   DEB   the package, as `cpack -G DEB` makes it
#   NAME  the image's name (default localhost/pricelist:VERSION, the
#         package's version)
# Prints the image's name on success. podman's own settings apply
# (CONTAINERS_CONF, CONTAINERS_STORAGE_CONF).
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -ge 1 ] && [ -f "$1" ] || { echo "usage: $0 DEB [NAME]" >&2; exit 2; }
deb=$(realpath "$1")
version=$(dpkg-deb --field "$deb" Version)
name=${2:-localhost/pricelist:$version}

# shellcheck source=../scripts/lib/image-root.sh
source scripts/lib/image-root.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/pricelist-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The build's context holds the root alone.
context=$work/context
root=$context/root
package=$work/package

dpkg-deb -x "$deb" "$package"
copy_program "$root" "$package/usr/bin/pricelist" /usr/bin/pricelist >"$work/libraries"
install -D -m 0644 "$package/usr/share/doc/pricelist/copyright" "$root/usr/share/doc/pricelist/copyright"
copy_copyrights "$root" "$work/libraries"

mkdir -p "$root/etc"
printf '%s\n' 'root:x:0:0:root:/root:/usr/sbin/nologin' 'pricelist:x:65532:65532:pricelist:/nonexistent:/usr/sbin/nologin' >"$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'pricelist:x:65532:' >"$root/etc/group"
# The server resolves localhost and nothing else: from /etc/hosts alone,
# without the DNS that glibc would try first when this file is missing.
printf '%s\n' 'passwd: files' 'group: files' 'hosts: files' >"$root/etc/nsswitch.conf"
# Engines put their own /etc/hosts over this one; without theirs, localhost
# is the IPv4 loopback first.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

podman build --quiet --layers=false --file packaging/Containerfile --build-arg "VERSION=$version" --tag "$name" "$context" >/dev/null
echo "$name"
