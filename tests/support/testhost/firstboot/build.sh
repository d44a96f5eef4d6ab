#!/usr/bin/env bash
# Builds the root file system on which the cloud machine's first boot runs for real: a bare Debian
# bookworm from this machine's apt sources (../debian_root.sh) with the packages listed beside this
# file and a user "ubuntu", packed as a tar file.
#
#   build.sh OUT.tar   builds OUT.tar unless it exists, then removes the other .tar files beside it
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck disable=SC2016 # the hook's $1 is mmdebstrap's
exec bash "$HERE/../debian_root.sh" "${1:?usage: build.sh OUT.tar}" "$HERE/packages" \
  'chroot "$1" useradd --create-home --shell /bin/bash ubuntu'
