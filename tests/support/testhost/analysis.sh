# shellcheck shell=bash
# The shell accounts that stand for analysis machines as they are (sourced by accounts.sh, whose
# helpers it uses):
#
#   alpine      /bin/sh login shell; every BusyBox applet, and docker, alone on PATH: no bash
#               (sshd's SetEnv for commands, ~/.profile for a login shell)
#   chroot      sshd's ChrootDirectory $CHROOT_DIR: BusyBox inside, without tail and tr (its ash
#               runs its own xargs)
#   nonposix    a login shell that is no POSIX shell: like a REPL it echoes what it was given,
#               then fails
#   podman      bash; rootless Podman as `docker` through podman-docker's wrapper, first on PATH
#               (no systemd: cgroupfs, XDG_RUNTIME_DIR set by sshd, vfs storage, the host's
#               network, the test image moved in with `podman load`)
#   podmanroot  bash; rootful Podman the same way: a service of root's on a socket and storage
#               of its own ($PODMAN_ROOTFUL_DIR), which only its group may reach
# The Podman accounts are not in the Docker engine's group: nothing of theirs reaches it.

ANALYSIS_ACCOUNTS=(alpine chroot nonposix podman podmanroot)
ANALYSIS_DIR=/tmp/brindlex-testhost-analysis
# Every component root's and closed to others, as sshd demands of a chroot.
CHROOT_DIR=/var/lib/brindlex-testhost-chroot
CHROOT_MISSING=(tail tr)
PODMAN_ROOTFUL_DIR=/tmp/brindlex-testhost-podman
PODMAN_GROUP=brindlex-podman

analysis_account() { case $1 in alpine | chroot | nonposix | podman | podmanroot) return 0 ;; esac; return 1; }

analysis_login_shell() {
  case $1 in
    alpine | chroot) echo /bin/sh ;;
    nonposix) echo "$ANALYSIS_DIR/replsh" ;;
    *) echo /bin/bash ;;
  esac
}

# podman-docker's `docker`, as that package installs it.
write_podman_wrapper() {
  cat <<'EOF'
#!/bin/sh
[ -e /etc/containers/nodocker ] || \
echo "Emulate Docker CLI using podman. Create /etc/containers/nodocker to quiet msg." >&2
exec /usr/bin/podman "$@"
EOF
}

write_replsh() {
  cat <<'EOF'
#!/bin/sh
# Not a POSIX shell: it echoes its input, then answers as a REPL does to shell syntax.
[ "$1" = -c ] && shift
printf '>>> %s\n' "$*"
printf '  File "<stdin>", line 1\n    %.40s\n    ^\nSyntaxError: invalid syntax\n' "$*" >&2
exit 1
EOF
}

# Root's folders of tools and scripts the accounts use, replaced only when they change.
ensure_analysis_tools() {
  local tmp applet
  install -d -m 0755 -o root -g root "$ANALYSIS_DIR" "$ANALYSIS_DIR/busybox-bin" "$ANALYSIS_DIR/docker-bin" \
    "$ANALYSIS_DIR/podman-bin" "$ANALYSIS_DIR/run"
  for applet in $(/usr/bin/busybox --list); do
    [[ -L $ANALYSIS_DIR/busybox-bin/$applet ]] || ln -sfn /usr/bin/busybox "$ANALYSIS_DIR/busybox-bin/$applet"
  done
  ln -sfn "$DOCKER_CLI" "$ANALYSIS_DIR/docker-bin/docker"
  for tmp in podman-bin/docker:write_podman_wrapper replsh:write_replsh; do
    "${tmp#*:}" | put_file "$ANALYSIS_DIR/${tmp%%:*}" root:root 0755
  done
}

ensure_chroot() {
  local user=$1 group=$2 applet
  install -d -m 0755 -o root -g root "$CHROOT_DIR" "$CHROOT_DIR/bin" "$CHROOT_DIR/dev" "$CHROOT_DIR/etc" "$CHROOT_DIR/home"
  install -d -m 1777 -o root -g root "$CHROOT_DIR/tmp"
  cmp -s /usr/bin/busybox "$CHROOT_DIR/bin/busybox" || install -m 0755 /usr/bin/busybox "$CHROOT_DIR/bin/busybox"
  for applet in $(/usr/bin/busybox --list); do
    [[ $applet == busybox || -L $CHROOT_DIR/bin/$applet ]] || ln -sfn busybox "$CHROOT_DIR/bin/$applet"
  done
  for applet in "${CHROOT_MISSING[@]}"; do rm -f "$CHROOT_DIR/bin/$applet"; done
  local node
  for node in null:1:3 zero:1:5 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    [[ -c $CHROOT_DIR/dev/$name ]] || mknod -m 0666 "$CHROOT_DIR/dev/$name" c "$major" "$minor"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\n%s:x:%s:%s::/home/%s:/bin/sh\n' "$user" "$(id -u "$user")" \
    "$(id -g "$user")" "$user" | put_file "$CHROOT_DIR/etc/passwd" root:root
  printf 'root:x:0:\n%s:x:%s:\n' "$group" "$(id -g "$user")" | put_file "$CHROOT_DIR/etc/group" root:root
  install -d -m 0700 -o "$user" -g "$group" "$CHROOT_DIR/home/$user"
}

# Podman's configuration for an account (rootless) or for root's service (rootful): DIR gets
# containers.conf and storage.conf; STORE, when given, is the storage's own place.
write_podman_config() {
  local dir=$1 owner=$2 store=${3:-}
  # No systemd, cgroups v1 beside v2 (crun refuses those), a lower process and file limit than
  # Podman's default (a container here may not raise its own), and no network of its own: the
  # Docker engine's bridge and rules stay untouched.
  put_file "$dir/containers.conf" "$owner" <<'EOF'
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
runtime = "runc"
[containers]
netns = "host"
default_ulimits = ["nofile=4096:4096", "nproc=4096:4096"]
EOF
  {
    echo '[storage]'
    echo 'driver = "vfs"'
    if [[ -n $store ]]; then
      echo "runroot = \"$store/run\""
      echo "graphroot = \"$store/root\""
    fi
  } | put_file "$dir/storage.conf" "$owner"
}

analysis_runtime_dir() { echo "$ANALYSIS_DIR/run/$(id -u "$1")"; }

# The account's start-up files, its folders and, for the Podman ones, their images.
write_analysis_startup() {
  local name=$1 home=$2 owner=$3 user=${3%:*} group=${3#*:}
  case $name in
    alpine)
      printf 'export PATH=%s\n' "$ALPINE_PATH" | put_file "$home/.profile" "$owner"
      rm -f "$home/.bashrc" "$home/.bash_profile" ;;
    chroot) ensure_chroot "$user" "$group" ;;
    nonposix) ;;
    podman | podmanroot)
      install -d -m 0700 -o "$user" -g "$group" "$(analysis_runtime_dir "$user")" "$home/.config" "$home/.config/containers"
      write_podman_config "$home/.config/containers" "$owner"
      {
        echo "export PATH=$ANALYSIS_DIR/podman-bin:$ACCOUNT_PATH"
        if [[ $name == podmanroot ]]; then echo "export CONTAINER_HOST=unix://$PODMAN_ROOTFUL_DIR/podman.sock"; fi
      } | put_file "$home/.bashrc" "$owner"
      printf '. "$HOME/.bashrc"\n' | put_file "$home/.bash_profile" "$owner" ;;
  esac
}

# Group memberships: the Podman accounts stay out of the Docker engine's group, the rootful one
# joins the group of its service's socket.
analysis_groups() {
  local name=$1 user=$2 docker_group
  docker_group=
  [[ -S $DOCKER_SOCK ]] && docker_group=$(stat -c %G "$DOCKER_SOCK")
  case $name in
    podman | podmanroot)
      if [[ -n $docker_group ]] && id -nG "$user" | tr ' ' '\n' | grep -qx "$docker_group"; then
        gpasswd -d "$user" "$docker_group" >/dev/null
      fi
      if [[ $name == podmanroot ]]; then
        getent group "$PODMAN_GROUP" >/dev/null || groupadd -r "$PODMAN_GROUP" || getent group "$PODMAN_GROUP" >/dev/null
        id -nG "$user" | tr ' ' '\n' | grep -qx "$PODMAN_GROUP" || usermod -aG "$PODMAN_GROUP" "$user"
      fi ;;
    *)
      [[ -n $docker_group ]] || return 0
      id -nG "$user" | tr ' ' '\n' | grep -qx "$docker_group" || usermod -aG "$docker_group" "$user" ;;
  esac
}

# The sshd lines for these accounts, last in a server's config (Match blocks run to its end).
analysis_match_lines() {
  local name podman_uid
  cat <<EOF
Match User $(shell_account alpine)
  SetEnv PATH=$ALPINE_PATH
Match User $(shell_account chroot)
  ChrootDirectory $CHROOT_DIR
EOF
  for name in podman podmanroot; do
    podman_uid=$(id -u "$(shell_account "$name")" 2>/dev/null) || continue
    printf 'Match User %s\n  SetEnv XDG_RUNTIME_DIR=%s/run/%s\n' "$(shell_account "$name")" "$ANALYSIS_DIR" "$podman_uid"
  done
}

ALPINE_PATH=$ANALYSIS_DIR/busybox-bin:$ANALYSIS_DIR/docker-bin

# ---- Podman's stores -------------------------------------------------------------------------

podman_as() {
  local user=$1
  shift
  su -s /bin/sh "$user" -c "cd && XDG_RUNTIME_DIR=$(analysis_runtime_dir "$user") $*"
}

# The test image, moved from the Docker engine into the account's own store.
ensure_rootless_image() {
  local user
  user=$(shell_account podman)
  podman_as "$user" podman image exists alpine:latest 2>/dev/null && return 0
  "$DOCKER_CLI" -H "unix://$DOCKER_SOCK" save alpine:latest | podman_as "$user" podman load -q >/dev/null ||
    die "podman load failed for $user"
}

podman_service_answers() {
  [[ -S $PODMAN_ROOTFUL_DIR/podman.sock ]] &&
    CONTAINER_HOST=unix://$PODMAN_ROOTFUL_DIR/podman.sock timeout 10 podman version >/dev/null 2>&1
}

# Root's Podman service on its own socket and storage, shared by every build dir that uses the
# matrix (a file per user in users/, as the Docker engine's), with the test image in its store.
ensure_podman_service() {
  local state=$1 d=$PODMAN_ROOTFUL_DIR end
  install -d -m 0711 -o root -g root "$d"
  install -d -m 0700 -o root -g root "$d/users" "$d/conf" "$d/store"
  exec 7>"$d.lock"
  flock 7
  touch "$d/users/$(basename "$state")"
  if ! podman_service_answers; then
    log "starting the rootful Podman service"
    stop_pid "$(cat "$d/service.pid" 2>/dev/null || true)"
    write_podman_config "$d/conf" root:root "$d/store"
    rm -f "$d/podman.sock"
    # From /: the service outlives the build dir that started it, and conmon fails in a removed
    # working directory ("Failed to get working directory").
    (cd / && CONTAINERS_CONF=$d/conf/containers.conf CONTAINERS_STORAGE_CONF=$d/conf/storage.conf \
      exec setsid podman system service --time=0 "unix://$d/podman.sock" >"$d/service.log" 2>&1 </dev/null 7>&- 8>&- 9>&-) &
    echo $! >"$d/service.pid"
    end=$((SECONDS + 60))
    until podman_service_answers; do
      alive "$(cat "$d/service.pid")" || die "the Podman service exited: $(tail -n 20 "$d/service.log")"
      ((SECONDS < end)) || die "the Podman service does not answer: $(tail -n 20 "$d/service.log")"
      sleep 0.2
    done
  fi
  chgrp "$PODMAN_GROUP" "$d/podman.sock"
  chmod 0660 "$d/podman.sock"
  if ! CONTAINER_HOST=unix://$d/podman.sock podman image exists alpine:latest 2>/dev/null; then
    "$DOCKER_CLI" -H "unix://$DOCKER_SOCK" save alpine:latest |
      CONTAINER_HOST=unix://$d/podman.sock podman load -q >/dev/null || die "podman load failed for the service"
  fi
  flock -u 7
  exec 7>&-
}

release_podman_service() {
  local state=$1 d=$PODMAN_ROOTFUL_DIR
  [[ -d $d/users ]] || return 0
  exec 7>"$d.lock"
  flock 7
  rm -f "$d/users/$(basename "$state")"
  if [[ -z $(ls -A "$d/users" 2>/dev/null) ]]; then
    stop_pid "$(cat "$d/service.pid" 2>/dev/null || true)"
    rm -f "$d/service.pid" "$d/podman.sock"
  fi
  flock -u 7
  exec 7>&-
}
