#!/usr/bin/env bash
# Network namespaces for the jump-host tests: the user's computer reaches only a bastion, the
# analysis machines are reachable only from a bastion, and every name is resolved from the
# namespace's own /etc/hosts (no query leaves the machine). Needs root.
#
#   netns.sh up DIR ACCOUNT KEY.pub...   builds it all under DIR; prints DIR/env (KEY=VALUE)
#   netns.sh down DIR                    stops the servers (by pid) and removes the namespaces
#
#   user  10.77.1.2, 2001:db8:77::2 ── bastion 10.77.1.1, 2001:db8:77::1   ("bastion", "dual")
#   bastion 10.77.2.1 ── lab 10.77.2.2                ("lab.internal" seen from the bastion)
#   bastion 10.77.3.1 ── bastion2 10.77.3.2           ("bastion2")
#   bastion2 10.77.4.1 ── lab2 10.77.4.2              ("lab2.internal" seen from bastion2)
# Servers (sshd, IPv4 only, keys in DIR/authorized): bastion:22, bastion2:22, lab:2222, lab2:22;
# lab:2223 with MaxAuthTries 3; lab:2224 taking only certificates of DIR/user_ca; lab:2225 showing
# a host certificate for "lab.internal" signed by DIR/host_ca.
set -euo pipefail

die() { echo "netns: $*" >&2; exit 1; }

up() {
  local dir=$1 account=$2 tag ns
  shift 2
  mkdir -p -m 0755 "$dir"
  tag=$(printf '%s' "$dir" | sha256sum | cut -c1-8)
  echo "$tag" >"$dir/tag"
  for ns in user bastion lab bastion2 lab2; do
    ip netns add "bx$tag-$ns"
    ip -n "bx$tag-$ns" link set lo up
    mkdir -p "/etc/netns/bx$tag-$ns"
  done
  link "$tag" user 10.77.1.2 bastion 10.77.1.1 2001:db8:77::2 2001:db8:77::1
  link "$tag" bastion 10.77.2.1 lab 10.77.2.2
  link "$tag" bastion 10.77.3.1 bastion2 10.77.3.2
  link "$tag" bastion2 10.77.4.1 lab2 10.77.4.2
  printf '127.0.0.1 localhost\n10.77.1.1 bastion\n2001:db8:77::1 dual\n10.77.1.1 dual\n' \
    >"/etc/netns/bx$tag-user/hosts"
  printf '127.0.0.1 localhost\n10.77.2.2 lab.internal\n10.77.3.2 bastion2\n' >"/etc/netns/bx$tag-bastion/hosts"
  printf '127.0.0.1 localhost\n10.77.4.2 lab2.internal\n' >"/etc/netns/bx$tag-bastion2/hosts"
  printf '127.0.0.1 localhost\n' | tee "/etc/netns/bx$tag-lab/hosts" >"/etc/netns/bx$tag-lab2/hosts"

  cat "$@" >"$dir/authorized"
  chmod 0644 "$dir/authorized"
  ssh-keygen -q -t ed25519 -N '' -C user_ca -f "$dir/user_ca"
  ssh-keygen -q -t ed25519 -N '' -C host_ca -f "$dir/host_ca"
  server "$dir" "$tag" bastion 10.77.1.1 22 "$account" ""
  server "$dir" "$tag" bastion2 10.77.3.2 22 "$account" ""
  server "$dir" "$tag" lab 10.77.2.2 2222 "$account" ""
  server "$dir" "$tag" lab2 10.77.4.2 22 "$account" ""
  server "$dir" "$tag" lab 10.77.2.2 2223 "$account" "MaxAuthTries 3"
  server "$dir" "$tag" lab 10.77.2.2 2224 "$account" \
    "TrustedUserCAKeys $dir/user_ca.pub
AuthorizedKeysFile none"
  server "$dir" "$tag" lab 10.77.2.2 2225 "$account" "" "$dir/host_ca" lab.internal
  {
    echo "NS_USER=bx$tag-user"
    echo "NETNS_DIR=$dir"
    echo "USER_CA=$dir/user_ca"
    echo "HOST_CA=$dir/host_ca"
    for f in "$dir"/srv-*/ssh_host_ed25519_key.pub; do
      n=${f%/ssh_host_ed25519_key.pub}
      n=${n##*/srv-}
      echo "HOSTKEY_${n//-/_}=$f"
    done
  } >"$dir/env"
  echo "$dir/env"
}

# A veth pair between two namespaces, with IPv4 (and IPv6) addresses on each end.
link() {
  local tag=$1 a=$2 a4=$3 b=$4 b4=$5 a6=${6:-} b6=${7:-} ia ib
  ia="v${a:0:3}${a: -1}${b:0:3}${b: -1}"
  ib="v${b:0:3}${b: -1}${a:0:3}${a: -1}"
  ip link add "$ia" netns "bx$tag-$a" type veth peer name "$ib" netns "bx$tag-$b"
  ip -n "bx$tag-$a" addr add "$a4/24" dev "$ia"
  ip -n "bx$tag-$b" addr add "$b4/24" dev "$ib"
  if [[ -n $a6 ]]; then
    ip -n "bx$tag-$a" addr add "$a6/64" dev "$ia" nodad
    ip -n "bx$tag-$b" addr add "$b6/64" dev "$ib" nodad
  fi
  ip -n "bx$tag-$a" link set "$ia" up
  ip -n "bx$tag-$b" link set "$ib" up
}

# server DIR TAG NS ADDR PORT ACCOUNT EXTRA [HOST_CA PRINCIPAL]: with a CA, the ed25519 host key
# is shown with its certificate for PRINCIPAL.
server() {
  local dir=$1 tag=$2 ns=$3 addr=$4 port=$5 account=$6 extra=$7 ca=${8:-} principal=${9:-} d i
  d=$dir/srv-$ns-$port
  mkdir -p -m 0700 "$d"
  ssh-keygen -q -t ed25519 -N '' -f "$d/ssh_host_ed25519_key"
  ssh-keygen -q -t ecdsa -N '' -f "$d/ssh_host_ecdsa_key"
  if [[ -n $ca ]]; then
    ssh-keygen -q -s "$ca" -I "$ns-$port" -h -n "$principal" "$d/ssh_host_ed25519_key.pub"
    extra="HostCertificate $d/ssh_host_ed25519_key-cert.pub"
  fi
  {
    [[ -n $extra ]] && echo "$extra"
    cat <<CONF
Port $port
ListenAddress $addr
HostKey $d/ssh_host_ecdsa_key
HostKey $d/ssh_host_ed25519_key
PidFile $d/sshd.pid
AuthorizedKeysFile $dir/authorized
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowUsers $account
AllowTcpForwarding yes
LogLevel VERBOSE
MaxStartups 100
MaxSessions 20
CONF
  } >"$d/sshd_config"
  mkdir -p -m 0755 /run/sshd
  ip netns exec "bx$tag-$ns" /usr/sbin/sshd -f "$d/sshd_config" -E "$d/sshd.log" </dev/null >/dev/null 2>&1 \
    || die "sshd $ns:$port did not start: $(cat "$d/sshd.log")"
  # sshd writes its pid file once it listens.
  for ((i = 0; i < 600; i++)); do
    [[ -s $d/sshd.pid ]] && return 0
    sleep 0.05
  done
  die "sshd $ns:$port did not listen (see $d/sshd.log)"
}

down() {
  local dir=$1 tag pidf pid ns
  [[ -f $dir/tag ]] || return 0
  tag=$(cat "$dir/tag")
  for pidf in "$dir"/srv-*/sshd.pid; do
    [[ -f $pidf ]] || continue
    pid=$(cat "$pidf")
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do kill -TERM "$child" 2>/dev/null || true; done
    kill -TERM "$pid" 2>/dev/null || true
  done
  for ns in user bastion lab bastion2 lab2; do
    ip netns del "bx$tag-$ns" 2>/dev/null || true
    rm -rf "/etc/netns/bx$tag-$ns"
  done
  rm -f "$dir/tag"
}

case ${1:-} in
  up) up "${2:?dir}" "${3:?account}" "${@:4}" ;;
  down) down "${2:?dir}" ;;
  *) die "usage: netns.sh up DIR ACCOUNT KEY.pub... | down DIR" ;;
esac
