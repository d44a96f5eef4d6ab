#!/usr/bin/env bash
# The SSH + Docker test host: an sshd on 127.0.0.1 serving an unprivileged test account, an
# ssh-agent holding the account's key, and a Docker engine with a busybox "alpine" image.
# Needs root (it creates the account and starts the daemons).
#
#   testhost.sh up BUILD_DIR          start what is missing (idempotent, parallel-safe); prints
#                                     the path of the env file (KEY=VALUE lines)
#   testhost.sh down BUILD_DIR        stop what `up` and `sshd-start` started, by pid
#   testhost.sh sshd-start BUILD_DIR [EXTRA]
#                                     start a private sshd; prints "DIR PORT"; the lines of the
#                                     file EXTRA come before the defaults (sshd keeps the first)
#   testhost.sh shell-accounts        make the shell accounts (accounts.sh); prints the path of
#                                     their env file (KEY=VALUE lines)
#   testhost.sh sshd-restart DIR      restart it (connections die, same port and host key)
#   testhost.sh sshd-rotate DIR       give it a new host key and restart it
#   testhost.sh sshd-stop DIR         stop it and remove DIR
#   testhost.sh sshd-count DIR        connections it accepted so far
#   testhost.sh sshd-run CONFIG LOG PIDFILE
#                                     start sshd with a config of the caller's: status 0 once it
#                                     listens, 2 when its port was taken
#
# State: /tmp/brindlex-testhost-<hash of BUILD_DIR> per build dir; the account's key and password
# in /tmp/brindlex-testhost-account; the shell accounts' keys in /tmp/brindlex-testhost-accounts;
# the Docker engine's users in /tmp/brindlex-testhost-docker.
set -euo pipefail

ACCOUNT=brindlex-test
ACCOUNT_DIR=/tmp/brindlex-testhost-account
DOCKER_DIR=/tmp/brindlex-testhost-docker
DOCKER_SOCK=/var/run/docker.sock
# docker.io's own client matches its engine; the legacy builder needs no buildx plugin.
DOCKER_CLI=/usr/bin/docker
[[ -x $DOCKER_CLI ]] || DOCKER_CLI=$(command -v docker)
# The PATH of every command the account runs, with or without a login shell.
ACCOUNT_PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() { echo "testhost: $*" >&2; exit 1; }
log() { echo "testhost: $*" >&2; }

state_dir_for() {
  local build
  build=$(cd "$1" 2>/dev/null && pwd -P) || build=$1
  echo "/tmp/brindlex-testhost-$(printf '%s' "$build" | sha256sum | cut -c1-12)"
}

# A zombie counts as gone: the machine's init may take a while to reap it.
alive() {
  [[ -n ${1:-} ]] && kill -0 "$1" 2>/dev/null || return 1
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# Stops a process we started: TERM, then KILL after 5 s.
stop_pid() {
  local pid=$1 i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

port_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

# ---- the account -------------------------------------------------------------------------

ensure_account() {
  mkdir -p -m 0700 "$ACCOUNT_DIR"
  exec 8>"$ACCOUNT_DIR.lock"
  flock 8
  if ! id "$ACCOUNT" >/dev/null 2>&1; then
    useradd -m -s /bin/bash "$ACCOUNT" || id "$ACCOUNT" >/dev/null 2>&1 || die "useradd failed"
  fi
  local home
  home=$(getent passwd "$ACCOUNT" | cut -d: -f6)
  [[ -d $home ]] || { mkdir -p "$home"; chown "$ACCOUNT:" "$home"; }
  if [[ ! -f $ACCOUNT_DIR/id_ed25519 ]]; then
    rm -f "$ACCOUNT_DIR/id_ed25519.pub"
    ssh-keygen -q -t ed25519 -N '' -C "$ACCOUNT@testhost" -f "$ACCOUNT_DIR/id_ed25519"
  fi
  if [[ ! -s $ACCOUNT_DIR/password ]]; then
    # A fresh random password per machine; never a built-in one.
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$ACCOUNT_DIR/password")
    echo "$ACCOUNT:$(cat "$ACCOUNT_DIR/password")" | chpasswd
  fi
  install -d -m 0700 -o "$ACCOUNT" -g "$(id -gn "$ACCOUNT")" "$home/.ssh" "$home/t"
  # Replaced whole (put_file): tests log in while another process comes through here, and a file
  # that is briefly gone or empty fails their login.
  put_file "$home/.ssh/authorized_keys" "$ACCOUNT:$(id -gn "$ACCOUNT")" 0600 <"$ACCOUNT_DIR/id_ed25519.pub"
  # bash -l reads .bash_profile (and not .profile): the same PATH as sshd's SetEnv gives.
  printf 'export PATH=%s\n' "$ACCOUNT_PATH" | put_file "$home/.bash_profile" "$ACCOUNT:"
  flock -u 8
  exec 8>&-
}

# ---- sshd ----------------------------------------------------------------------------------

write_sshd_config() {
  local dir=$1 port=$2 home
  home=$(getent passwd "$ACCOUNT" | cut -d: -f6)
  cat >"$dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/ssh_host_ed25519_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $home/.ssh/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitEmptyPasswords no
UsePAM no
StrictModes no
AllowUsers $ACCOUNT
PermitRootLogin no
SetEnv PATH=$ACCOUNT_PATH
LogLevel VERBOSE
MaxStartups 200
MaxSessions 64
PerSourceMaxStartups none
Subsystem sftp internal-sftp
EOF
}

# Starts sshd with CONFIG. sshd detaches before it binds, so its own status says nothing: it
# listens once its pid file PIDFILE is there, and a taken port shows as "Cannot bind any address"
# in LOG. Status 0 when listening, 2 when the port was taken, 1 otherwise.
sshd_run() {
  local config=$1 log=$2 pidfile=$3 from end
  from=$(stat -c %s "$log" 2>/dev/null || echo 0)
  rm -f "$pidfile"
  # The daemons must not inherit our lock descriptors (7, 8, 9) or the caller's output.
  /usr/sbin/sshd -f "$config" -E "$log" </dev/null >/dev/null 2>>"$log" 7>&- 8>&- 9>&- || return 1
  # Bounded for a loaded machine, where the detached listener may take seconds to get there.
  end=$((SECONDS + 60))
  while ((SECONDS <= end)); do
    [[ -s $pidfile ]] && return 0
    tail -c +$((from + 1)) "$log" 2>/dev/null | grep -q 'Cannot bind any address' && return 2
    sleep 0.05
  done
  echo "testhost: sshd neither listened nor failed in 60 s (see $log)" >&2
  return 1
}

# Starts sshd of $dir on its recorded port, or on a free high port when it has none. WRITER
# (write_sshd_config by default) writes $dir/sshd_config for a port: `WRITER DIR PORT`.
sshd_launch() {
  local dir=$1 writer=${2:-write_sshd_config} port tries status
  mkdir -p -m 0755 /run/sshd
  [[ -f $dir/ssh_host_ed25519_key ]] || ssh-keygen -q -t ed25519 -N '' -f "$dir/ssh_host_ed25519_key"
  for ((tries = 0; tries < 40; tries++)); do
    if [[ -s $dir/port ]]; then
      port=$(cat "$dir/port")
    else
      port=$((20000 + RANDOM % 40000))
      port_free "$port" || continue
    fi
    "$writer" "$dir" "$port"
    if [[ -f $dir/extra_config ]]; then
      cat "$dir/extra_config" "$dir/sshd_config" >"$dir/sshd_config.new"
      mv -f "$dir/sshd_config.new" "$dir/sshd_config"
    fi
    status=0
    sshd_run "$dir/sshd_config" "$dir/sshd.log" "$dir/sshd.pid" || status=$?
    if ((status == 0)); then
      echo "$port" >"$dir/port"
      return 0
    fi
    ((status == 2)) || die "sshd did not start (see $dir/sshd.log)"
    if [[ -s $dir/port ]]; then
      sleep 0.2  # our own port, still held by the old process's connections
    fi
  done
  die "sshd did not start (see $dir/sshd.log)"
}

sshd_stop_dir() {
  local dir=$1 pid child
  pid=$(cat "$dir/sshd.pid" 2>/dev/null || true)
  alive "$pid" || return 0
  # The per-connection processes are the listener's children: end them so connections die.
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    kill -TERM "$child" 2>/dev/null || true
  done
  stop_pid "$pid"
  rm -f "$dir/sshd.pid"
}

sshd_count() {
  grep -c 'Connection from' "$1/sshd.log" 2>/dev/null || true
}

# ---- agent ---------------------------------------------------------------------------------

ensure_agent() {
  local state=$1 pid
  pid=$(cat "$state/agent.pid" 2>/dev/null || true)
  if alive "$pid" && SSH_AUTH_SOCK=$state/agent.sock ssh-add -l >/dev/null 2>&1; then
    return 0
  fi
  stop_pid "${pid:-}"
  rm -f "$state/agent.sock"
  local out
  out=$(ssh-agent -s -a "$state/agent.sock" </dev/null 2>&1 7>&- 8>&- 9>&-)
  pid=$(sed -n 's/^SSH_AGENT_PID=\([0-9]*\);.*/\1/p' <<<"$out")
  [[ -n $pid ]] || die "ssh-agent did not start: $out"
  echo "$pid" >"$state/agent.pid"
  SSH_AUTH_SOCK=$state/agent.sock ssh-add -q "$ACCOUNT_DIR/id_ed25519" </dev/null
}

# ---- Docker --------------------------------------------------------------------------------

docker_answers() { timeout 10 "$DOCKER_CLI" -H "unix://$DOCKER_SOCK" version --format '{{.Server.Version}}' >/dev/null 2>&1; }

# Every container's veth gets an IPv6 link-local address, added and later removed; chromium takes
# each such change as a new network and fails the requests it has in flight, even on loopback
# (net::ERR_NETWORK_CHANGED), so browser tests beside container tests failed at random. New
# interfaces get no address of their own while the engine runs; the old setting comes back after.
ADDR_GEN=/proc/sys/net/ipv6/conf/default/addr_gen_mode

quiet_new_interfaces() {
  [[ -w $ADDR_GEN ]] || return 0
  [[ -e $DOCKER_DIR/addr_gen_mode ]] || cat "$ADDR_GEN" >"$DOCKER_DIR/addr_gen_mode"
  echo 1 >"$ADDR_GEN" 2>/dev/null || log "cannot keep addresses off new interfaces"
}

restore_new_interfaces() {
  [[ -e $DOCKER_DIR/addr_gen_mode ]] || return 0
  cat "$DOCKER_DIR/addr_gen_mode" >"$ADDR_GEN" 2>/dev/null || true
  rm -f "$DOCKER_DIR/addr_gen_mode"
}

ensure_docker() {
  local state=$1
  mkdir -p -m 0700 "$DOCKER_DIR/users"
  exec 7>"$DOCKER_DIR.lock"
  flock 7
  touch "$DOCKER_DIR/users/$(basename "$state")"
  quiet_new_interfaces
  if ! docker_answers; then
    log "starting dockerd"
    local pid
    pid=$(cat "$DOCKER_DIR/dockerd.pid" 2>/dev/null || true)
    stop_pid "${pid:-}"
    getent group docker >/dev/null || groupadd -r docker
    setsid /usr/sbin/dockerd -H "unix://$DOCKER_SOCK" --group docker \
      --pidfile "$DOCKER_DIR/dockerd.pid.engine" >"$DOCKER_DIR/dockerd.log" 2>&1 </dev/null 7>&- 8>&- 9>&- &
    echo $! >"$DOCKER_DIR/dockerd.pid"
    local end=$((SECONDS + 180))
    while ((SECONDS < end)); do
      docker_answers && break
      alive "$(cat "$DOCKER_DIR/dockerd.pid")" || die "dockerd exited: $(tail -n 20 "$DOCKER_DIR/dockerd.log")"
      sleep 0.25
    done
    docker_answers || die "dockerd does not answer: $(tail -n 20 "$DOCKER_DIR/dockerd.log")"
  fi
  local group
  group=$(stat -c %G "$DOCKER_SOCK")
  id -nG "$ACCOUNT" | tr ' ' '\n' | grep -qx "$group" || usermod -aG "$group" "$ACCOUNT"
  if ! "$DOCKER_CLI" -H "unix://$DOCKER_SOCK" image inspect alpine:latest >/dev/null 2>&1; then
    log "building the alpine image from busybox-static"
    local ctx
    ctx=$(mktemp -d)
    cp /bin/busybox "$ctx/busybox"
    cp "$HERE/alpine/Dockerfile" "$ctx/Dockerfile"
    DOCKER_BUILDKIT=0 "$DOCKER_CLI" -H "unix://$DOCKER_SOCK" build -q -t alpine:latest "$ctx" >/dev/null ||
      { rm -rf "$ctx"; die "alpine image build failed"; }
    rm -rf "$ctx"
  fi
  flock -u 7
  exec 7>&-
}

release_docker() {
  local state=$1 pid
  [[ -d $DOCKER_DIR ]] || return 0
  exec 7>"$DOCKER_DIR.lock"
  flock 7
  rm -f "$DOCKER_DIR/users/$(basename "$state")"
  if [[ -z $(ls -A "$DOCKER_DIR/users" 2>/dev/null) ]]; then
    pid=$(cat "$DOCKER_DIR/dockerd.pid" 2>/dev/null || true)
    if alive "$pid"; then
      log "stopping dockerd"
      kill -TERM "$pid" 2>/dev/null || true
      local i
      for ((i = 0; i < 150; i++)); do
        alive "$pid" || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$DOCKER_DIR/dockerd.pid"
    restore_new_interfaces
  fi
  flock -u 7
  exec 7>&-
}

# ---- the shell accounts (accounts.sh) --------------------------------------------------------

# shellcheck source=accounts.sh
source "$HERE/accounts.sh"

# ---- commands ------------------------------------------------------------------------------

cmd_up() {
  [[ $(id -u) -eq 0 ]] || die "must run as root"
  local state
  state=$(state_dir_for "$1")
  mkdir -p -m 0700 "$state"
  exec 9>"$state.lock"
  flock 9
  if [[ -f $state/env ]] && alive "$(cat "$state/shared/sshd.pid" 2>/dev/null)" &&
    alive "$(cat "$state/agent.pid" 2>/dev/null)" && [[ -f $DOCKER_DIR/users/$(basename "$state") && -S $DOCKER_SOCK ]]; then
    echo "$state/env"
    return 0
  fi
  ensure_account
  ensure_docker "$state"
  mkdir -p -m 0700 "$state/shared" "$state/private"
  alive "$(cat "$state/shared/sshd.pid" 2>/dev/null)" || sshd_launch "$state/shared"
  ensure_agent "$state"
  local home tmp
  home=$(getent passwd "$ACCOUNT" | cut -d: -f6)
  tmp=$(mktemp "$state/env.XXXXXX")
  cat >"$tmp" <<EOF
STATE_DIR=$state
HOST=127.0.0.1
PORT=$(cat "$state/shared/port")
ACCOUNT_USER=$ACCOUNT
PASSWORD=$(cat "$ACCOUNT_DIR/password")
KEY=$ACCOUNT_DIR/id_ed25519
AGENT_SOCK=$state/agent.sock
ACCOUNT_HOME=$home
DOCKER_SOCK=$DOCKER_SOCK
EOF
  mv -f "$tmp" "$state/env"
  echo "$state/env"
}

cmd_down() {
  local state d
  state=$(state_dir_for "$1")
  [[ -d $state ]] || return 0
  exec 9>"$state.lock"
  flock 9
  # The matrix servers (matrix.sh) live here too, in case their own clean-up did not run.
  for d in "$state"/private/* "$state"/matrix/servers/* "$state/shared"; do
    [[ -d $d ]] && sshd_stop_dir "$d"
  done
  stop_pid "$(cat "$state/agent.pid" 2>/dev/null || true)"
  stop_pid "$(cat "$state/matrix/agent.pid" 2>/dev/null || true)"
  release_docker "$state"
  rm -rf "$state"
  rm -f "$state.lock"
}

cmd_sshd_start() {
  local state dir
  state=$(state_dir_for "$1")
  [[ -d $state/private ]] || die "the test host is not up"
  dir=$(mktemp -d "$state/private/sshd.XXXXXX")
  [[ -z ${2:-} ]] || cp "$2" "$dir/extra_config"
  sshd_launch "$dir" >&2
  echo "$dir $(cat "$dir/port")"
}

private_dir() {
  [[ -f $1/sshd_config && $1 == /tmp/brindlex-testhost-*/private/* ]] || die "not a private sshd dir: $1"
}

# matrix.sh sources this file for its functions.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

case ${1:-} in
  up) cmd_up "${2:?build dir}" ;;
  down) cmd_down "${2:?build dir}" ;;
  sshd-start) cmd_sshd_start "${2:?build dir}" "${3:-}" ;;
  shell-accounts) ensure_shell_accounts; echo "$ACCOUNTS_DIR/env" ;;
  sshd-restart) private_dir "${2:?dir}"; sshd_stop_dir "$2"; sshd_launch "$2" ;;
  sshd-rotate)
    private_dir "${2:?dir}"
    sshd_stop_dir "$2"
    rm -f "$2/ssh_host_ed25519_key" "$2/ssh_host_ed25519_key.pub"
    sshd_launch "$2" ;;
  sshd-stop) private_dir "${2:?dir}"; sshd_stop_dir "$2"; rm -rf "$2" ;;
  sshd-count) sshd_count "${2:?dir}" ;;
  sshd-run) mkdir -p -m 0755 /run/sshd; sshd_run "${2:?config}" "${3:?log}" "${4:?pid file}" ;;
  *) die "usage: testhost.sh up|down|sshd-start BUILD_DIR, or sshd-restart|sshd-rotate|sshd-stop|sshd-count DIR" ;;
esac
