#!/usr/bin/env bash
# Builds the real pipeline base image: Debian bookworm with Snakemake, bwa, samtools and bcftools
# from Debian's own packages (mmdebstrap from this machine's apt sources), imported into the test
# host's Docker engine. Nothing is pulled. Needs root (mmdebstrap) and a running engine.
#
#   build.sh TAG [LOCK]   builds TAG unless the engine already holds it; LOCK is the tests' image
#                         lock file, held shared while the image enters the engine
#
# The caller picks TAG from a hash of this script and the package list, so an unchanged list reuses
# the image of an earlier run, and runs one build at a time.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DOCKER_CLI=/usr/bin/docker
[[ -x $DOCKER_CLI ]] || DOCKER_CLI=$(command -v docker)
tag=${1:?usage: build.sh TAG [LOCK]}
lock=${2:-/tmp/brindlex-docker-images.lock}

if "$DOCKER_CLI" image inspect "$tag" >/dev/null 2>&1; then
  exit 0
fi

# shellcheck source=SCRIPTDIR/../apt_sources.sh
source "$HERE/../apt_sources.sh"

packages=$(grep -v '^#' "$HERE/packages" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
work=$(mktemp -d /tmp/brindlex-realbase.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "build.sh: building $tag from Debian packages: $packages" >&2
start=$SECONDS
# Debian's snakemake pulls in the Azure SDK (about 1.1 GB) that Snakemake 7 imports only for Azure
# remote files: dropping it keeps the image at about a quarter of the size.
# shellcheck disable=SC2016 # the hook's $1 is mmdebstrap's, expanded by its own shell
mmdebstrap --quiet --variant=apt --aptopt='APT::Install-Recommends "false"' --include="$packages" \
  --customize-hook='rm -rf "$1"/usr/lib/python3/dist-packages/azure* "$1"/var/lib/apt/lists/*' \
  bookworm "$work/rootfs.tar" "${apt_sources[@]}" </dev/null >&2
echo "build.sh: mmdebstrap took $((SECONDS - start)) s" >&2

# No prune may cut into the import (mmdebstrap needs no lock: it does not touch the engine).
exec 8>>"$lock"
flock -s 8
"$DOCKER_CLI" import \
  --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
  --change 'ENV LANG=C.UTF-8' \
  --change 'LABEL org.brindlex.test-image=realbase' \
  --change 'CMD ["/bin/bash"]' \
  "$work/rootfs.tar" "$tag" >/dev/null
echo "build.sh: import done after $((SECONDS - start)) s" >&2

# The tools the fixture pipeline calls must start in the image.
"$DOCKER_CLI" run --rm "$tag" sh -c 'snakemake --version && bwa 2>&1 | grep -q "^Version" && samtools --version | head -1 && bcftools --version | head -1' >&2 ||
  { "$DOCKER_CLI" rmi -f "$tag" >/dev/null 2>&1; echo "build.sh: the image's tools do not run" >&2; exit 1; }
