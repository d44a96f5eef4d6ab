#!/usr/bin/env bash
# Builds a clean Debian root file system into which the package test installs Brindlex's
# Debian package: bare Debian from this machine's apt sources (../debian_root.sh).
#
#   build.sh [--suite SUITE] OUT.tar   builds OUT.tar (bookworm unless SUITE is given) unless it
#                                      exists, then removes the other .tar files beside it
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec bash "$HERE/../debian_root.sh" "$@" "$HERE/packages"
