#!/usr/bin/env bash
# Builds a bare Debian bookworm root file system from this machine's own apt sources with
# mmdebstrap, packed as a tar file: the root file systems of the tests that need a fresh Debian
# machine. Only Debian's packages; needs root (mmdebstrap).
#
#   debian_root.sh OUT.tar PACKAGES [HOOK...]
#
# PACKAGES is a file of package names (blank-separated, # starts a comment line) installed on top
# of the essential set; each HOOK is a shell command mmdebstrap runs with the root's path as $1
# once the packages are in. Builds OUT.tar unless it exists, then removes the other .tar files
# beside it: the caller names OUT from a hash of its recipe, so an unchanged recipe reuses the
# file of an earlier run, and runs one build at a time. Recommends stay out of the image only,
# and the package lists go too, as on a fresh image.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:?usage: debian_root.sh OUT.tar PACKAGES [HOOK...]}
list=${2:?usage: debian_root.sh OUT.tar PACKAGES [HOOK...]}
shift 2
[[ $out == *.tar ]] || { echo "debian_root.sh: $out does not end in .tar" >&2; exit 2; }

if [[ ! -s $out ]]; then
  # shellcheck source=SCRIPTDIR/apt_sources.sh
  source "$HERE/apt_sources.sh"
  packages=$({ grep -v '^#' "$list" || true; } | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
  hooks=()
  for hook in "$@"; do hooks+=("--customize-hook=$hook"); done
  mkdir -p "$(dirname "$out")"
  part="${out%.tar}.$$.tar"
  trap 'rm -f "$part"' EXIT
  echo "debian_root.sh: building $out from Debian packages: ${packages:-(essential only)}" >&2
  start=$SECONDS
  # shellcheck disable=SC2016 # the hook's $1 is mmdebstrap's, expanded by its own shell
  mmdebstrap --quiet --variant=apt --aptopt='APT::Install-Recommends "false"' ${packages:+--include="$packages"} \
    "${hooks[@]}" \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/etc/apt/apt.conf.d/99mmdebstrap' \
    bookworm "$part" "${apt_sources[@]}" </dev/null >&2
  mv "$part" "$out"
  echo "debian_root.sh: mmdebstrap took $((SECONDS - start)) s" >&2
fi

for f in "$(dirname "$out")"/*.tar; do
  [[ $f -ef $out ]] || rm -f "$f"
done
