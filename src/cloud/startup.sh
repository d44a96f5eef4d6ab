#!/bin/bash
# First boot of a Brindlex cloud machine: EC2 runs this user data once, as root. It prepares the
# machine to be reached over SSH as "ubuntu" and to run pipelines (Docker, Git, rclone, fuse3).
# Stops at the first failing command; /var/lib/brindlex/ready exists only after a full run.
#
# The build fills in the set-up script (dist/setup.sh, the file the setup page's command fetches)
# and its SHA-256: the first boot depends on no endpoint, and the copy runs only when it is byte
# for byte the file the build read.
set -eo pipefail

SETUP_SHA256="@SETUP_SHA256@"
COMPAT=/etc/ssh/sshd_config.d/50-brindlex-compat.conf

# The carried set-up script is checked before anything else happens: a damaged user data changes
# nothing on the machine.
setup=$(mktemp)
trap 'rm -f "$setup"' EXIT
cat >"$setup" <<'BRINDLEX_SETUP_SCRIPT'
@SETUP_SCRIPT@
BRINDLEX_SETUP_SCRIPT
got=$(sha256sum "$setup" | cut -d ' ' -f 1)
if [ "$got" != "$SETUP_SHA256" ]; then
  echo "brindlex: the carried set-up script has SHA-256 $got, expected $SETUP_SHA256; not running it" >&2
  exit 1
fi

# 1. SSH: re-add the SHA-2 RSA host and user key algorithms and the SHA-2 group exchanges for
# libssh2-based clients. The server's defaults stay; no SHA-1 algorithm is added.
mkdir -p "$(dirname "$COMPAT")"
printf '%s\n' \
  'HostKeyAlgorithms +rsa-sha2-256,rsa-sha2-512' \
  'PubkeyAcceptedAlgorithms +rsa-sha2-256,rsa-sha2-512' \
  'KexAlgorithms +diffie-hellman-group14-sha256,diffie-hellman-group-exchange-sha256' >"$COMPAT"
# `sshd -t` fails without its privilege separation folder, which a socket-activated server
# creates only on the first connection; its absence says nothing about the file.
mkdir -p /run/sshd
if sshd -t 2>/dev/null; then
  systemctl restart ssh 2>/dev/null || systemctl restart sshd 2>/dev/null || true
else
  # The server refuses the file: keep its earlier configuration.
  rm -f "$COMPAT"
fi

# 2. curl.
if ! command -v curl >/dev/null 2>&1; then
  apt-get update -qq
  apt-get install -y -qq curl ca-certificates
fi

# 3. The maker's set-up script: Docker, Git, rclone and fuse3 from the distribution's packages.
status=0
bash "$setup" || status=$?
if [ "$status" -ne 0 ]; then
  echo "brindlex: the set-up script failed with status $status" >&2
  exit "$status"
fi

# 4. Docker without sudo for the SSH user.
if ! id -nG ubuntu | grep -qw docker; then
  usermod -aG docker ubuntu
fi

# 5. Ready.
mkdir -p /var/lib/brindlex
touch /var/lib/brindlex/ready
