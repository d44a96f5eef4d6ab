# shellcheck shell=bash
# The test host's shell accounts, one set for the C++ tests (tests/ssh/servers_test.cpp) and
# the matrix (matrix.sh): brindlex-sh-<name> for each name below. Sourced by testhost.sh, whose
# helpers and main account it uses. Every account takes the main account's key, every user key
# below and the main account's password, and is in the Docker socket's group with the main
# account's PATH.
#
#   bash zsh dash mksh tcsh fish  that login shell; its start-up files export BRINDLEX_STARTUP and
#                      print a line on both streams before every command sshd starts (dash and mksh
#                      read none for -c)
#   noisy              bash whose Debian-style start-up chain prints (one line to stderr)
#   busybox            bash; BusyBox's head, find, stat, xargs, sort, sed and grep first on PATH
#   trace              bash; set -x in ~/.bashrc and in what BASH_ENV names
#   errlog             bash; its start-up moves stderr to ~/rc.log
#   utf8               bash; LANG=C.UTF-8
#   exittrap           bash; an EXIT trap that prints Goodbye
#   rbash nologin      /bin/rbash, /usr/sbin/nologin: they run no command sshd hands them
#   alpine chroot nonposix podman podmanroot
#                      analysis machines as they are (analysis.sh)
# The bash-based ones read ~/.bashrc for every command sshd starts (Debian's bash does) and from
# ~/.bash_profile for a login bash.
#
# ensure_shell_accounts makes what is missing (idempotent, parallel-safe: files are replaced whole,
# and nothing is rewritten while the recipe is unchanged) and writes $ACCOUNTS_DIR/env.

ACCOUNTS_DIR=/tmp/brindlex-testhost-accounts
ACCOUNT_PREFIX=brindlex-sh-
SHELL_ACCOUNTS=(bash zsh dash mksh tcsh fish noisy busybox trace errlog utf8 exittrap rbash nologin)
USER_KEYS=(ed25519 ecdsa rsa rsa_pem ed25519_passphrase)
BUSYBOX_TOOLS=(head find stat xargs sort sed grep)
# Every line a start-up file prints holds this word.
NOISY_WORD=Welcome
# shellcheck source=analysis.sh
source "$(dirname "${BASH_SOURCE[0]}")/analysis.sh"
SHELL_ACCOUNTS+=("${ANALYSIS_ACCOUNTS[@]}")

shell_account() { echo "$ACCOUNT_PREFIX$1"; }

login_shell_of() {
  if analysis_account "$1"; then analysis_login_shell "$1"; return; fi
  case $1 in
    bash | noisy | busybox | trace | errlog | utf8 | exittrap) echo /bin/bash ;;
    dash) echo /bin/dash ;;
    rbash) echo /bin/rbash ;;
    nologin) echo /usr/sbin/nologin ;;
    *) command -v "$1" || die "$1 is not installed (scripts/install-deps --test)" ;;
  esac
}

ensure_user_keys() {
  local k
  [[ -s $ACCOUNTS_DIR/passphrase ]] ||
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$ACCOUNTS_DIR/passphrase")
  for k in "${USER_KEYS[@]}"; do
    [[ -f $ACCOUNTS_DIR/id_$k ]] && continue
    rm -f "$ACCOUNTS_DIR/id_$k.pub"
    case $k in
      ed25519) ssh-keygen -q -t ed25519 -N '' -f "$ACCOUNTS_DIR/id_$k" ;;
      ecdsa) ssh-keygen -q -t ecdsa -b 256 -N '' -f "$ACCOUNTS_DIR/id_$k" ;;
      rsa) ssh-keygen -q -t rsa -b 3072 -N '' -f "$ACCOUNTS_DIR/id_$k" ;;
      rsa_pem) ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$ACCOUNTS_DIR/id_$k" ;;
      ed25519_passphrase) ssh-keygen -q -t ed25519 -N "$(cat "$ACCOUNTS_DIR/passphrase")" -f "$ACCOUNTS_DIR/id_$k" ;;
    esac
  done
}

# Replaces FILE by standard input in one rename, so that a shell starting meanwhile reads the old
# file or the new one, never half of one: put_file FILE OWNER [MODE].
put_file() {
  local file=$1 owner=$2 mode=${3:-0644} tmp
  tmp=$(mktemp "$file.XXXXXX")
  cat >"$tmp"
  chmod "$mode" "$tmp"
  chown "$owner" "$tmp"
  mv -f "$tmp" "$file"
}

# The start-up files of a login shell account.
write_shell_startup() {
  local sh=$1 home=$2 owner=$3
  local say="echo '$NOISY_WORD: $sh start-up out'; echo '$NOISY_WORD: $sh start-up err' >&2"
  install -d -m 0700 -o "${owner%:*}" -g "${owner#*:}" "$home/.config" "$home/.config/fish"
  printf 'export BRINDLEX_STARTUP=%s\n%s\n' "$sh" "$say" | put_file "$home/.bashrc" "$owner"
  printf 'export PATH=%s\n%s\n' "$ACCOUNT_PATH" "$say" | put_file "$home/.bash_profile" "$owner"
  printf 'export BRINDLEX_STARTUP=%s\n%s\n' "$sh" "$say" | put_file "$home/.zshenv" "$owner"
  printf 'set -gx BRINDLEX_STARTUP %s\n%s\n' "$sh" "$say" | put_file "$home/.config/fish/config.fish" "$owner"
  printf 'setenv BRINDLEX_STARTUP %s\n%s\n' "$sh" \
    "echo '$NOISY_WORD: $sh start-up out'; echo '$NOISY_WORD: $sh start-up err' > /dev/stderr" |
    put_file "$home/.tcshrc" "$owner"
}

# ~/.bashrc (which Debian's bash reads for every command sshd starts), ~/.profile, and
# ~/.bash_profile standing in for an /etc/profile.d script, once to standard error.
write_noisy_startup() {
  local home=$1 owner=$2
  put_file "$home/.bashrc" "$owner" <<EOF
echo "$NOISY_WORD to the cluster"
case \$- in *i*) ;; *) return ;; esac
EOF
  put_file "$home/.profile" "$owner" <<EOF
echo "$NOISY_WORD to the cluster"
if [ -n "\$BASH_VERSION" ] && [ -f "\$HOME/.bashrc" ]; then . "\$HOME/.bashrc"; fi
EOF
  put_file "$home/.bash_profile" "$owner" <<EOF
echo "$NOISY_WORD: modules samtools/1.17 bwa/0.7.17 loaded"
echo "$NOISY_WORD: quota 80% of /home used" >&2
export PATH=$ACCOUNT_PATH
. "\$HOME/.profile"
EOF
}

# The bash accounts whose ~/.bashrc changes what commands meet; a login bash reads it too.
write_bash_startup() {
  local name=$1 home=$2 owner=$3 tool
  printf 'export PATH=%s\n. "$HOME/.bashrc"\n' "$ACCOUNT_PATH" | put_file "$home/.bash_profile" "$owner"
  case $name in
    busybox)
      # Root's, so that the account cannot swap the tools.
      install -d -m 0755 "$home/.busybox-bin"
      for tool in "${BUSYBOX_TOOLS[@]}"; do ln -sfn /usr/bin/busybox "$home/.busybox-bin/$tool"; done
      printf 'export PATH=%s:%s\n' "$home/.busybox-bin" "$ACCOUNT_PATH" | put_file "$home/.bashrc" "$owner" ;;
    trace)
      printf 'set -x\n' | put_file "$home/.bash_env" "$owner"
      printf 'export BASH_ENV="$HOME/.bash_env"\nset -x\n' | put_file "$home/.bashrc" "$owner" ;;
    errlog) printf 'exec 2>>"$HOME/rc.log"\n' | put_file "$home/.bashrc" "$owner" ;;
    utf8) printf 'export LANG=C.UTF-8\n' | put_file "$home/.bashrc" "$owner" ;;
    exittrap) printf "trap 'echo Goodbye' EXIT\n" | put_file "$home/.bashrc" "$owner" ;;
    *) printf '' | put_file "$home/.bashrc" "$owner" ;;
  esac
}

ensure_shell_account() {
  local name=$1 keys=$2 user shell home group
  user=$(shell_account "$name")
  shell=$(login_shell_of "$name")
  if ! id "$user" >/dev/null 2>&1; then
    useradd -m -s "$shell" "$user" || id "$user" >/dev/null 2>&1 || die "useradd $user failed"
  fi
  [[ $(getent passwd "$user" | cut -d: -f7) == "$shell" ]] || usermod -s "$shell" "$user"
  echo "$user:$(cat "$ACCOUNT_DIR/password")" | chpasswd
  home=$(getent passwd "$user" | cut -d: -f6)
  group=$(id -gn "$user")
  [[ -d $home ]] || install -d -m 0700 -o "$user" -g "$group" "$home"
  install -d -m 0700 -o "$user" -g "$group" "$home/.ssh"
  put_file "$home/.ssh/authorized_keys" "$user:$group" 0600 <"$keys"
  case $name in
    noisy) write_noisy_startup "$home" "$user:$group" ;;
    bash | zsh | dash | mksh | tcsh | fish) write_shell_startup "$name" "$home" "$user:$group" ;;
    alpine | chroot | nonposix | podman | podmanroot) write_analysis_startup "$name" "$home" "$user:$group" ;;
    *) write_bash_startup "$name" "$home" "$user:$group" ;;
  esac
  analysis_groups "$name" "$user"
}

write_accounts_env() {
  local name k
  {
    echo "ALLOW_USERS=${ACCOUNT_PREFIX}*"
    echo "ACCOUNT_PATH=$ACCOUNT_PATH"
    echo "PASSWORD=$(cat "$ACCOUNT_DIR/password")"
    echo "PASSPHRASE=$(cat "$ACCOUNTS_DIR/passphrase")"
    echo "NOISY_WORD=$NOISY_WORD"
    echo "CHROOT_DIR=$CHROOT_DIR"
    echo "ALPINE_PATH=$ALPINE_PATH"
    echo "PODMAN_SOCK=$PODMAN_ROOTFUL_DIR/podman.sock"
    for k in "${USER_KEYS[@]}"; do echo "KEY_$k=$ACCOUNTS_DIR/id_$k"; done
    for name in "${SHELL_ACCOUNTS[@]}"; do
      echo "USER_$name=$(shell_account "$name")"
      echo "HOME_$name=$(getent passwd "$(shell_account "$name")" | cut -d: -f6)"
    done
  } | put_file "$ACCOUNTS_DIR/env" root 0600
}

# What the accounts are made from; while it is unchanged and they all exist, nothing is redone.
accounts_recipe() {
  {
    cat "${BASH_SOURCE[0]}" "$(dirname "${BASH_SOURCE[0]}")/analysis.sh" "$ACCOUNT_DIR/password" "$ACCOUNT_DIR/id_ed25519.pub" "$ACCOUNTS_DIR"/id_*.pub
    echo "$ACCOUNT_PATH"
    [[ -S $DOCKER_SOCK ]] && stat -c %G "$DOCKER_SOCK"
  } | sha256sum | cut -d' ' -f1
}

accounts_made() {
  local name
  [[ $(cat "$ACCOUNTS_DIR/recipe" 2>/dev/null) == "$1" && -f $ACCOUNTS_DIR/env ]] || return 1
  for name in "${SHELL_ACCOUNTS[@]}"; do id "$(shell_account "$name")" >/dev/null 2>&1 || return 1; done
}

ensure_shell_accounts() {
  local name recipe keys
  ensure_account
  mkdir -p -m 0700 "$ACCOUNTS_DIR"
  exec 8>"$ACCOUNTS_DIR.lock"
  flock 8
  ensure_user_keys
  ensure_analysis_tools
  recipe=$(accounts_recipe)
  if ! accounts_made "$recipe"; then
    keys=$(mktemp "$ACCOUNTS_DIR/keys.XXXXXX")
    cat "$ACCOUNT_DIR/id_ed25519.pub" "$ACCOUNTS_DIR"/id_*.pub >"$keys"
    for name in "${SHELL_ACCOUNTS[@]}"; do ensure_shell_account "$name" "$keys"; done
    rm -f "$keys"
    write_accounts_env
    echo "$recipe" >"$ACCOUNTS_DIR/recipe"
  fi
  flock -u 8
  exec 8>&-
}
