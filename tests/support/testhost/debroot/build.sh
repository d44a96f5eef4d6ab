#!/usr/bin/env bash
# Builds the clean Debian 12 root file system into which the package test installs Brindlex's
# Debian package: bare bookworm from this machine's apt sources (../debian_root.sh).
#
#   build.sh OUT.tar   builds OUT.tar unless it exists, then removes the other .tar files beside it
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec bash "$HERE/../debian_root.sh" "${1:?usage: build.sh OUT.tar}" "$HERE/packages"
