#!/usr/bin/env bash
# The test host's matrix: the SSH servers and accounts that users really have, beside the main
# test host (testhost.sh). Needs root.
#
#   matrix.sh up BUILD_DIR    start what is missing (idempotent, parallel-safe); brings the main
#                             test host up first; prints the path of the env file (KEY=VALUE)
#   matrix.sh down BUILD_DIR  stop what `up` started, by pid
#
# Servers (one sshd each on 127.0.0.1, stock Debian 12 sshd_config semantics with PAM, plus):
#   defaults                   nothing more
#   etm                        encrypt-then-MAC MACs only
#   aead                       AEAD ciphers only
#   rsahost                    only an RSA host key, rsa-sha2 host key algorithms only
#   max1 max2 max3             MaxSessions 1, 2, 3
#   kbdint                     keyboard-interactive through PAM, no password method
# Accounts brindlex-m-<shell> with the login shells bash zsh dash mksh tcsh fish, and
# brindlex-m-noisy (bash) whose start-up files print. Every account takes every user key below,
# the one password, and is in the Docker socket's group with the main account's PATH.
# User keys: ed25519, ECDSA, RSA (OpenSSH format), RSA (PEM), ed25519 with a passphrase; an agent
# holding the RSA key.
#
# State: <main test host state>/matrix per build dir (testhost.sh down stops it too); accounts'
# keys, password and passphrase in /tmp/brindlex-testhost-matrix.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=testhost.sh
source "$HERE/testhost.sh"

MATRIX_DIR=/tmp/brindlex-testhost-matrix
SERVERS=(defaults etm aead rsahost max1 max2 max3 kbdint)
SHELLS=(bash zsh dash mksh tcsh fish noisy)
KEYS=(ed25519 ecdsa rsa rsa_pem ed25519_passphrase)
# Every line the noisy account's start-up files print holds this word.
NOISY_WORD=Welcome

account_of() { echo "brindlex-m-$1"; }

shell_path() {
  case $1 in
    bash | noisy) echo /bin/bash ;;
    dash) echo /bin/dash ;;
    *) command -v "$1" || die "$1 is not installed (scripts/install-deps)" ;;
  esac
}

# ---- keys and accounts -----------------------------------------------------------------------

ensure_keys() {
  local k
  [[ -s $MATRIX_DIR/password ]] ||
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$MATRIX_DIR/password")
  [[ -s $MATRIX_DIR/passphrase ]] ||
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$MATRIX_DIR/passphrase")
  for k in "${KEYS[@]}"; do
    [[ -f $MATRIX_DIR/id_$k ]] && continue
    rm -f "$MATRIX_DIR/id_$k.pub"
    case $k in
      ed25519) ssh-keygen -q -t ed25519 -N '' -f "$MATRIX_DIR/id_$k" ;;
      ecdsa) ssh-keygen -q -t ecdsa -b 256 -N '' -f "$MATRIX_DIR/id_$k" ;;
      rsa) ssh-keygen -q -t rsa -b 3072 -N '' -f "$MATRIX_DIR/id_$k" ;;
      rsa_pem) ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$MATRIX_DIR/id_$k" ;;
      ed25519_passphrase) ssh-keygen -q -t ed25519 -N "$(cat "$MATRIX_DIR/passphrase")" -f "$MATRIX_DIR/id_$k" ;;
    esac
  done
}

# The noisy account prints from every start-up file bash reads: ~/.bashrc (which Debian's bash
# reads for every command sshd starts), ~/.profile, and ~/.bash_profile standing in for an
# /etc/profile.d script, once to standard error.
write_noisy_files() {
  local home=$1
  cat >"$home/.bashrc" <<EOF
echo "$NOISY_WORD to the cluster"
case \$- in *i*) ;; *) return ;; esac
EOF
  cat >"$home/.profile" <<EOF
echo "$NOISY_WORD to the cluster"
if [ -n "\$BASH_VERSION" ] && [ -f "\$HOME/.bashrc" ]; then . "\$HOME/.bashrc"; fi
EOF
  cat >"$home/.bash_profile" <<EOF
echo "$NOISY_WORD: modules samtools/1.17 bwa/0.7.17 loaded"
echo "$NOISY_WORD: quota 80% of /home used" >&2
export PATH=$ACCOUNT_PATH
. "\$HOME/.profile"
EOF
}

ensure_matrix_account() {
  local sh=$1 user shell home group
  user=$(account_of "$sh")
  shell=$(shell_path "$sh")
  if ! id "$user" >/dev/null 2>&1; then
    useradd -m -s "$shell" "$user" || id "$user" >/dev/null 2>&1 || die "useradd $user failed"
  fi
  [[ $(getent passwd "$user" | cut -d: -f7) == "$shell" ]] || usermod -s "$shell" "$user"
  echo "$user:$(cat "$MATRIX_DIR/password")" | chpasswd
  home=$(getent passwd "$user" | cut -d: -f6)
  group=$(id -gn "$user")
  [[ -d $home ]] || install -d -m 0700 -o "$user" -g "$group" "$home"
  install -d -m 0700 -o "$user" -g "$group" "$home/.ssh"
  cat "$MATRIX_DIR"/id_*.pub >"$home/.ssh/authorized_keys"
  chown "$user:$group" "$home/.ssh/authorized_keys"
  chmod 0600 "$home/.ssh/authorized_keys"
  if [[ $sh == noisy ]]; then
    write_noisy_files "$home"
  else
    # bash -l reads .bash_profile: the same PATH as the main account's.
    printf 'export PATH=%s\n' "$ACCOUNT_PATH" >"$home/.bash_profile"
  fi
  chown "$user:$group" "$home"/.bash_profile "$home"/.bashrc "$home"/.profile 2>/dev/null || true
  local docker_group
  docker_group=$(stat -c %G "$DOCKER_SOCK")
  id -nG "$user" | tr ' ' '\n' | grep -qx "$docker_group" || usermod -aG "$docker_group" "$user"
}

ensure_matrix_accounts() {
  local sh
  mkdir -p -m 0700 "$MATRIX_DIR"
  exec 8>"$MATRIX_DIR.lock"
  flock 8
  ensure_keys
  for sh in "${SHELLS[@]}"; do ensure_matrix_account "$sh"; done
  flock -u 8
  exec 8>&-
}

# ---- servers ---------------------------------------------------------------------------------

# The server's own lines come first: sshd takes the first value it reads for a keyword.
server_lines() {
  local dir=$1 name=$2 k
  case $name in
    etm) echo 'MACs hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,umac-128-etm@openssh.com' ;;
    aead) echo 'Ciphers chacha20-poly1305@openssh.com,aes256-gcm@openssh.com' ;;
    max[0-9]) echo "MaxSessions ${name#max}" ;;
    kbdint) printf '%s\n' 'PasswordAuthentication no' 'KbdInteractiveAuthentication yes' ;;
  esac
  if [[ $name == rsahost ]]; then
    echo 'HostKeyAlgorithms rsa-sha2-512,rsa-sha2-256'
    echo "HostKey $dir/ssh_host_rsa_key"
  else
    for k in rsa ecdsa ed25519; do echo "HostKey $dir/ssh_host_${k}_key"; done
  fi
}

# What Debian 12's stock sshd_config sets, bound to 127.0.0.1 and to the matrix accounts.
write_matrix_config() {
  local dir=$1 port=$2
  {
    server_lines "$dir" "$(cat "$dir/name")"
    cat <<EOF
Port $port
ListenAddress 127.0.0.1
PidFile $dir/sshd.pid
KbdInteractiveAuthentication no
UsePAM yes
X11Forwarding yes
PrintMotd no
AcceptEnv LANG LC_*
Subsystem sftp /usr/lib/openssh/sftp-server
AllowUsers brindlex-m-*
LogLevel VERBOSE
EOF
  } >"$dir/sshd_config"
}

ensure_server() {
  local dir=$1 name=$2 k
  mkdir -p -m 0700 "$dir"
  echo "$name" >"$dir/name"
  for k in rsa ecdsa; do
    [[ -f $dir/ssh_host_${k}_key ]] || ssh-keygen -q -t "$k" -N '' -f "$dir/ssh_host_${k}_key"
  done
  alive "$(cat "$dir/sshd.pid" 2>/dev/null)" || sshd_launch "$dir" write_matrix_config
}

ensure_matrix_agent() {
  local m=$1 pid out
  pid=$(cat "$m/agent.pid" 2>/dev/null || true)
  if alive "$pid" && SSH_AUTH_SOCK=$m/agent.sock ssh-add -l >/dev/null 2>&1; then
    return 0
  fi
  stop_pid "${pid:-}"
  rm -f "$m/agent.sock"
  out=$(ssh-agent -s -a "$m/agent.sock" </dev/null 2>&1 7>&- 8>&- 9>&-)
  pid=$(sed -n 's/^SSH_AGENT_PID=\([0-9]*\);.*/\1/p' <<<"$out")
  [[ -n $pid ]] || die "ssh-agent did not start: $out"
  echo "$pid" >"$m/agent.pid"
  SSH_AUTH_SOCK=$m/agent.sock ssh-add -q "$MATRIX_DIR/id_rsa" </dev/null
}

matrix_running() {
  local m=$1 name
  [[ -f $m/env ]] && alive "$(cat "$m/agent.pid" 2>/dev/null)" || return 1
  for name in "${SERVERS[@]}"; do
    alive "$(cat "$m/servers/$name/sshd.pid" 2>/dev/null)" || return 1
  done
}

write_env() {
  local m=$1 tmp name sh k
  tmp=$(mktemp "$m/env.XXXXXX")
  {
    echo "MATRIX_STATE=$m"
    echo "HOST=127.0.0.1"
    echo "PASSWORD=$(cat "$MATRIX_DIR/password")"
    echo "PASSPHRASE=$(cat "$MATRIX_DIR/passphrase")"
    echo "AGENT_SOCK=$m/agent.sock"
    echo "NOISY_WORD=$NOISY_WORD"
    for k in "${KEYS[@]}"; do echo "KEY_$k=$MATRIX_DIR/id_$k"; done
    for name in "${SERVERS[@]}"; do echo "PORT_$name=$(cat "$m/servers/$name/port")"; done
    for sh in "${SHELLS[@]}"; do
      echo "USER_$sh=$(account_of "$sh")"
      echo "HOME_$sh=$(getent passwd "$(account_of "$sh")" | cut -d: -f6)"
    done
  } >"$tmp"
  mv -f "$tmp" "$m/env"
}

cmd_matrix_up() {
  [[ $(id -u) -eq 0 ]] || die "must run as root"
  local state m name
  # The main host brings the Docker engine (and its group) the accounts join.
  cmd_up "$1" >/dev/null
  state=$(state_dir_for "$1")
  m=$state/matrix
  mkdir -p -m 0700 "$m/servers"
  exec 9>"$m.lock"
  flock 9
  if matrix_running "$m"; then
    echo "$m/env"
    return 0
  fi
  ensure_matrix_accounts
  for name in "${SERVERS[@]}"; do ensure_server "$m/servers/$name" "$name"; done
  ensure_matrix_agent "$m"
  write_env "$m"
  echo "$m/env"
}

cmd_matrix_down() {
  local m d
  m=$(state_dir_for "$1")/matrix
  [[ -d $m ]] || { remove_leftovers; return 0; }
  exec 9>"$m.lock"
  flock 9
  for d in "$m"/servers/*; do
    [[ -d $d ]] && sshd_stop_dir "$d"
  done
  stop_pid "$(cat "$m/agent.pid" 2>/dev/null || true)"
  rm -rf "$m"
  rm -f "$m.lock"
  remove_leftovers
}

# Session folders the accounts' commands left in /tmp (the test reports them) go once no build
# dir's matrix serves the accounts any more: a live session's folder must stay.
remove_leftovers() {
  local pidfile sh uid
  for pidfile in /tmp/brindlex-testhost-*/matrix/servers/*/sshd.pid; do
    [[ -f $pidfile ]] && alive "$(cat "$pidfile" 2>/dev/null)" && return 0
  done
  for sh in "${SHELLS[@]}"; do
    uid=$(id -u "$(account_of "$sh")" 2>/dev/null) || continue
    find /tmp -maxdepth 1 -name 'brindlex-watch.*' -uid "$uid" -exec rm -rf -- {} + 2>/dev/null || true
  done
}

case ${1:-} in
  up) cmd_matrix_up "${2:?build dir}" ;;
  down) cmd_matrix_down "${2:?build dir}" ;;
  *) die "usage: matrix.sh up|down BUILD_DIR" ;;
esac
