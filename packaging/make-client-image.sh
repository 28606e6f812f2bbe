#!/usr/bin/env bash
# Builds, with podman, a small image that reaches the server from inside its
# pod: this machine's curl with exactly the shared libraries it loads, and
# catatonit (static) as its entry point, which waits doing nothing, so that
# the container stays up for `podman exec ... curl`. It can also be a pod's
# infra container, which holds the pod's namespaces and does nothing else.
# All of it is FROM scratch: nothing is pulled.
#
# Usage: make-client-image.sh [NAME]   (default localhost/shop:latest, the
#        image of the application container of packaging/pricelist-pod.yaml,
#        for which it stands in)
# Prints the image's name on success. Needs curl and catatonit installed;
# podman's own settings apply (CONTAINERS_CONF, CONTAINERS_STORAGE_CONF).
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-localhost/shop:latest}

# shellcheck source=../scripts/lib/image-root.sh
source scripts/lib/image-root.sh

curl=$(command -v curl) || { echo "make-client-image.sh: curl is not installed" >&2; exit 1; }
catatonit=$(command -v catatonit || echo /usr/libexec/podman/catatonit)
[ -x "$catatonit" ] || { echo "make-client-image.sh: catatonit is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pricelist-client-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root"
copy_program "$work/root" "$curl" /usr/bin/curl >/dev/null
install -D -m 0755 "$catatonit" "$work/root/catatonit"
printf '%s\n' 'FROM scratch' 'COPY root/ /' 'ENTRYPOINT ["/catatonit", "-P"]' >"$work/Containerfile"
podman build --quiet --layers=false --file "$work/Containerfile" --tag "$name" "$work" >/dev/null
echo "$name"
