#!/usr/bin/env bash
# Builds a bare Debian root file system (bookworm, or the release --suite names) from this
# machine's own apt sources with mmdebstrap, packed as a tar file: the root file systems of the
# tests that need a fresh Debian machine, and those the packages are built in. Only Debian's
# packages; needs root (mmdebstrap).
#
#   debian_root.sh [--suite SUITE] OUT.tar PACKAGES [HOOK...]
#
# PACKAGES is a file of package names (blank-separated, # starts a comment line) installed on top
# of the essential set; each HOOK is a shell command mmdebstrap runs with the root's path as $1
# once the packages are in. Builds OUT.tar unless it exists, then removes the other .tar files
# beside it: the caller names OUT from a hash of its recipe, so an unchanged recipe reuses the
# file of an earlier run, and runs one build at a time. Recommends stay out of the image only,
# and the package lists go too, as on a fresh image.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
suite=bookworm
if [[ ${1:-} == --suite ]]; then
  suite=${2:?usage: debian_root.sh [--suite SUITE] OUT.tar PACKAGES [HOOK...]}
  shift 2
fi
out=${1:?usage: debian_root.sh [--suite SUITE] OUT.tar PACKAGES [HOOK...]}
list=${2:?usage: debian_root.sh [--suite SUITE] OUT.tar PACKAGES [HOOK...]}
shift 2
[[ $out == *.tar ]] || { echo "debian_root.sh: $out does not end in .tar" >&2; exit 2; }

if [[ ! -s $out ]]; then
  mkdir -p "$(dirname "$out")"
  part="${out%.tar}.$$.tar"
  apt_sources_dir=$(mktemp -d)
  trap 'rm -rf "$part" "$apt_sources_dir"' EXIT
  # shellcheck source=SCRIPTDIR/apt_sources.sh
  source "$HERE/apt_sources.sh"
  packages=$({ grep -v '^#' "$list" || true; } | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
  hooks=()
  for hook in "$@"; do hooks+=("--customize-hook=$hook"); done
  echo "debian_root.sh: building $out ($suite) from Debian packages: ${packages:-(essential only)}" >&2
  start=$SECONDS
  # dpkg's syncs are left out while the root is made (a root that breaks off is thrown away).
  # shellcheck disable=SC2016 # the hook's $1 is mmdebstrap's, expanded by its own shell
  mmdebstrap --quiet --variant=apt --aptopt='APT::Install-Recommends "false"' --dpkgopt=force-unsafe-io \
    ${packages:+--include="$packages"} "${hooks[@]}" \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/etc/apt/apt.conf.d/99mmdebstrap "$1"/etc/dpkg/dpkg.cfg.d/99mmdebstrap' \
    "$suite" "$part" "${apt_sources[@]}" </dev/null >&2
  mv "$part" "$out"
  echo "debian_root.sh: mmdebstrap took $((SECONDS - start)) s" >&2
fi

for f in "$(dirname "$out")"/*.tar; do
  [[ $f -ef $out ]] || rm -f "$f"
done
