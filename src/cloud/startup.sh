#!/bin/bash
# First boot of a Brindlex cloud machine: EC2 runs this user data once, as root. It prepares the
# machine to be reached over SSH as "ubuntu" and to run pipelines (Docker, Git, rclone).
# Stops at the first failing command; /var/lib/brindlex/ready exists only after a full run.
set -eo pipefail

# Fetched scripts run only when their SHA-256 digest is the one pinned here: update the digest
# together with the script it pins.
SETUP_URL="https://get.brindlex.org/setup.sh"
SETUP_SHA256="0000000000000000000000000000000000000000000000000000000000000000"
RCLONE_URL="https://rclone.org/install.sh"
RCLONE_SHA256="0000000000000000000000000000000000000000000000000000000000000000"

COMPAT=/etc/ssh/sshd_config.d/50-brindlex-compat.conf

# Fetches a script, checks its digest and runs it with bash; any failure ends this script.
run_verified() {
  local name=$1 url=$2 want=$3 file got
  file=$(mktemp)
  # Bounded, so a stalled fetch cannot hold the first boot forever.
  if ! curl -fsSL --connect-timeout 30 --max-time 600 "$url" -o "$file"; then
    echo "brindlex: could not fetch the $name from $url" >&2
    rm -f "$file"
    exit 1
  fi
  got=$(sha256sum "$file" | cut -d ' ' -f 1)
  if [ "$got" != "$want" ]; then
    echo "brindlex: the $name from $url has SHA-256 $got, expected $want; not running it" >&2
    rm -f "$file"
    exit 1
  fi
  local status=0
  bash "$file" || status=$?
  rm -f "$file"
  if [ "$status" -ne 0 ]; then
    echo "brindlex: the $name failed with status $status" >&2
    exit "$status"
  fi
}

# 1. SSH: re-add the SHA-2 RSA host and user key algorithms and the SHA-2 group exchanges for
# libssh2-based clients. The server's defaults stay; no SHA-1 algorithm is added.
mkdir -p "$(dirname "$COMPAT")"
printf '%s\n' \
  'HostKeyAlgorithms +rsa-sha2-256,rsa-sha2-512' \
  'PubkeyAcceptedAlgorithms +rsa-sha2-256,rsa-sha2-512' \
  'KexAlgorithms +diffie-hellman-group14-sha256,diffie-hellman-group-exchange-sha256' >"$COMPAT"
if sshd -t 2>/dev/null; then
  systemctl restart ssh 2>/dev/null || systemctl restart sshd 2>/dev/null || true
else
  # The server refuses the file: keep its earlier configuration.
  rm -f "$COMPAT"
fi

# 2. curl, for the fetches below.
if ! command -v curl >/dev/null 2>&1; then
  apt-get update -qq
  apt-get install -y -qq curl ca-certificates
fi

# 3. The maker's set-up script (Docker, Git, ...).
run_verified "set-up script" "$SETUP_URL" "$SETUP_SHA256"

# 4. Docker without sudo for the SSH user.
if ! id -nG ubuntu | grep -qw docker; then
  usermod -aG docker ubuntu
fi

# 5. rclone, which the S3 mounts need.
if ! command -v rclone >/dev/null 2>&1; then
  run_verified "rclone install script" "$RCLONE_URL" "$RCLONE_SHA256"
fi

# 6. Ready.
mkdir -p /var/lib/brindlex
touch /var/lib/brindlex/ready
