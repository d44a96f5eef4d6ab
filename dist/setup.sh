#!/bin/bash
# Brindlex set-up script: makes an Ubuntu or Debian machine ready to run Brindlex pipelines. It
# installs Docker's engine and client, Git, rclone and fuse3 from the distribution's own signed
# packages, starts Docker where a service manager runs, and lets a user run Docker without sudo.
# Nothing is fetched from anywhere but the distribution's package archive.
#
#   sudo bash setup.sh        adds the user who called sudo to the group "docker"
#   bash setup.sh USER        as root: adds USER (no user is added when none is named)
#
# Running it again changes nothing: it installs only what is missing.
set -euo pipefail

say() { printf 'brindlex setup: %s\n' "$*"; }
fail() {
  printf 'brindlex setup: %s\n' "$*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "this needs root: run it as: sudo bash $0"

user=${1:-${SUDO_USER:-}}
[ "$user" != root ] || user=""
if [ -n "$user" ] && ! id -u "$user" >/dev/null 2>&1; then
  fail "there is no user named $user"
fi

# shellcheck source=/dev/null
[ -r /etc/os-release ] && . /etc/os-release
case " ${ID:-} ${ID_LIKE:-} " in
  *" debian "* | *" ubuntu "*) ;;
  *) fail "this script is for Ubuntu and Debian; on ${PRETTY_NAME:-this system} install Docker, Git, rclone and fuse3 with its own package manager" ;;
esac
command -v apt-get >/dev/null 2>&1 || fail "apt-get was not found"

# The package that brings each command that is missing.
missing=()
command -v docker >/dev/null 2>&1 || missing+=(docker.io)
command -v git >/dev/null 2>&1 || missing+=(git)
command -v rclone >/dev/null 2>&1 || missing+=(rclone)
command -v fusermount3 >/dev/null 2>&1 || missing+=(fuse3)

if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]} from the distribution's packages"
  export DEBIAN_FRONTEND=noninteractive NEEDRESTART_MODE=l
  # On a first boot the system's own updates may hold the package lock for a while.
  apt=(apt-get -q -y -o DPkg::Lock::Timeout=600)
  "${apt[@]}" update || fail "could not refresh the package lists"
  "${apt[@]}" install "${missing[@]}" ||
    fail "could not install ${missing[*]} (on Ubuntu they are in the \"universe\" component: add-apt-repository universe)"
else
  say "Docker, Git, rclone and fuse3 are installed already"
fi
for c in docker git rclone fusermount3; do
  command -v "$c" >/dev/null 2>&1 || fail "$c is still missing after the installation"
done

getent group docker >/dev/null || groupadd --system docker || fail "could not create the group docker"

if [ -d /run/systemd/system ]; then
  if systemctl cat docker.service >/dev/null 2>&1; then
    if ! systemctl is-enabled --quiet docker.service || ! systemctl is-active --quiet docker.service; then
      systemctl enable --now docker.service || fail "could not start the Docker service (see: journalctl -u docker)"
    fi
  else
    say "Docker here is not run by docker.service; leaving its service as it is"
  fi
else
  say "no service manager runs here: start the Docker daemon (dockerd) yourself"
fi

if [ -n "$user" ]; then
  if id -nG "$user" | tr ' ' '\n' | grep -qx docker; then
    say "$user is in the group docker already"
  else
    usermod -aG docker "$user" || fail "could not add $user to the group docker"
    say "added $user to the group docker; it takes effect at $user's next login"
  fi
fi

say "done: $(docker --version), $(git --version), $(rclone version 2>/dev/null | sed -n 1p)"
