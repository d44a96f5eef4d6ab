#!/usr/bin/env bash
# Builds the root file system on which the cloud machine's first boot runs for real: a bare Debian
# bookworm from this machine's apt sources (mmdebstrap) with the packages listed beside this file
# and a user "ubuntu", packed as a tar file. Only Debian's packages; needs root (mmdebstrap).
#
#   build.sh OUT.tar   builds OUT.tar unless it exists, then removes the other .tar files beside it
#
# The caller names OUT from a hash of this script and the package list, so an unchanged recipe
# reuses the file of an earlier run, and runs one build at a time.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:?usage: build.sh OUT.tar}
[[ $out == *.tar ]] || { echo "build.sh: $out does not end in .tar" >&2; exit 2; }

if [[ ! -s $out ]]; then
  # shellcheck source=SCRIPTDIR/../apt_sources.sh
  source "$HERE/../apt_sources.sh"
  packages=$(grep -v '^#' "$HERE/packages" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
  mkdir -p "$(dirname "$out")"
  part="${out%.tar}.$$.tar"
  trap 'rm -f "$part"' EXIT
  echo "build.sh: building $out from Debian packages: $packages" >&2
  start=$SECONDS
  # Recommends stay out of the image only: the option file goes again, so that what the start-up
  # script installs later gets apt's defaults. The package lists go too, as on a fresh image.
  # shellcheck disable=SC2016 # the hooks' $1 is mmdebstrap's, expanded by its own shell
  mmdebstrap --quiet --variant=apt --aptopt='APT::Install-Recommends "false"' --include="$packages" \
    --customize-hook='chroot "$1" useradd --create-home --shell /bin/bash ubuntu' \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/etc/apt/apt.conf.d/99mmdebstrap' \
    bookworm "$part" "${apt_sources[@]}" </dev/null >&2
  mv "$part" "$out"
  echo "build.sh: mmdebstrap took $((SECONDS - start)) s" >&2
fi

for f in "$(dirname "$out")"/*.tar; do
  [[ $f -ef $out ]] || rm -f "$f"
done
