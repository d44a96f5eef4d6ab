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
#   lostatus trailer devnull   ForceCommand of a site's wrapper (root's, in $WRAPPER_DIR):
#                              lostatus runs the command, then logs it (status 0 whatever the
#                              command's); trailer runs it, then prints a line on each stream;
#                              devnull runs it with its input from /dev/null
# Accounts: the shell accounts of accounts.sh and analysis.sh (every one on every server), whose user keys,
# password and passphrase the env file names too; an agent holding the RSA key.
#
# State: <main test host state>/matrix per build dir (testhost.sh down stops it too).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=testhost.sh
source "$HERE/testhost.sh"

SERVERS=(defaults etm aead rsahost max1 max2 max3 kbdint lostatus trailer devnull)
WRAPPER_DIR=/tmp/brindlex-testhost-wrappers

# ---- the ForceCommand wrappers ---------------------------------------------------------------

write_wrapper() {
  case $1 in
    lostatus) cat <<'EOF' ;;
#!/bin/bash
bash -c "$SSH_ORIGINAL_COMMAND"
echo "$(date -u +%FT%TZ) $USER ran a command" >>"$HOME/.commands.log" 2>/dev/null || true
EOF
    trailer) cat <<'EOF' ;;
#!/bin/bash
bash -c "$SSH_ORIGINAL_COMMAND"
rc=$?
echo '[cluster] session closed (rc=0)'
echo 'audit: command logged' >&2
exit $rc
EOF
    devnull) cat <<'EOF' ;;
#!/bin/bash
exec bash -c "$SSH_ORIGINAL_COMMAND" </dev/null
EOF
  esac
}

# Replaced whole and only when they change: a server may be running one meanwhile.
ensure_wrappers() {
  local name tmp
  install -d -m 0755 -o root -g root "$WRAPPER_DIR"
  exec 8>"$WRAPPER_DIR.lock"
  flock 8
  for name in lostatus trailer devnull; do
    tmp=$(mktemp "$WRAPPER_DIR/.$name.XXXXXX")
    write_wrapper "$name" >"$tmp"
    if cmp -s "$tmp" "$WRAPPER_DIR/$name"; then
      rm -f "$tmp"
    else
      chmod 0755 "$tmp"
      mv -f "$tmp" "$WRAPPER_DIR/$name"
    fi
  done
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
    lostatus | trailer | devnull) echo "ForceCommand $WRAPPER_DIR/$name" ;;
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
AllowUsers $(shell_account '*')
LogLevel VERBOSE
EOF
    analysis_match_lines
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
  SSH_AUTH_SOCK=$m/agent.sock ssh-add -q "$ACCOUNTS_DIR/id_rsa" </dev/null
}

matrix_running() {
  local m=$1 name
  [[ -f $m/env ]] && alive "$(cat "$m/agent.pid" 2>/dev/null)" || return 1
  for name in "${SERVERS[@]}"; do
    alive "$(cat "$m/servers/$name/sshd.pid" 2>/dev/null)" || return 1
  done
}

write_env() {
  local m=$1 tmp name
  tmp=$(mktemp "$m/env.XXXXXX")
  {
    echo "MATRIX_STATE=$m"
    echo "HOST=127.0.0.1"
    echo "AGENT_SOCK=$m/agent.sock"
    cat "$ACCOUNTS_DIR/env"
    for name in "${SERVERS[@]}"; do echo "PORT_$name=$(cat "$m/servers/$name/port")"; done
  } >"$tmp"
  mv -f "$tmp" "$m/env"
}

cmd_matrix_up() {
  [[ $(id -u) -eq 0 ]] || die "must run as root"
  local state m name
  # The main host brings the Docker engine (and its group) the accounts join. Its lock stays
  # held until this script ends, so that no `testhost.sh down` removes the matrix half made.
  cmd_up "$1" >/dev/null
  state=$(state_dir_for "$1")
  m=$state/matrix
  mkdir -p -m 0700 "$m/servers"
  # Both redo nothing while their recipe is unchanged.
  ensure_shell_accounts
  ensure_wrappers
  ensure_rootless_image
  ensure_podman_service "$state"
  if matrix_running "$m"; then
    write_env "$m"
    echo "$m/env"
    return 0
  fi
  for name in "${SERVERS[@]}"; do ensure_server "$m/servers/$name" "$name"; done
  ensure_matrix_agent "$m"
  write_env "$m"
  echo "$m/env"
}

cmd_matrix_down() {
  local state m d
  state=$(state_dir_for "$1")
  m=$state/matrix
  [[ -d $m ]] || { remove_leftovers; return 0; }
  exec 9>"$state.lock"
  flock 9
  for d in "$m"/servers/*; do
    [[ -d $d ]] && sshd_stop_dir "$d"
  done
  stop_pid "$(cat "$m/agent.pid" 2>/dev/null || true)"
  release_podman_service "$state"
  rm -rf "$m"
  remove_leftovers
}

# Session folders the accounts' commands left in /tmp (the test reports them) go once nothing of
# the account runs any more: a live session's watcher removes its own.
remove_leftovers() {
  local name uid
  for name in "${SHELL_ACCOUNTS[@]}"; do
    uid=$(id -u "$(shell_account "$name")" 2>/dev/null) || continue
    pgrep -u "$uid" >/dev/null && continue
    find /tmp -maxdepth 1 -name 'brindlex-watch.*' -uid "$uid" -exec rm -rf -- {} + 2>/dev/null || true
  done
}

case ${1:-} in
  up) cmd_matrix_up "${2:?build dir}" ;;
  down) cmd_matrix_down "${2:?build dir}" ;;
  *) die "usage: matrix.sh up|down BUILD_DIR" ;;
esac
