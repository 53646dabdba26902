#!/usr/bin/env bash
# Test hosts on this machine.
#
#   scripts/test-cluster.sh up N [--simulation] [--profiles p1,p2,...] [--runtime stand-in|podman] [--slurm] [--replace]
#   scripts/test-cluster.sh down
#   scripts/test-cluster.sh status
#
# Every host is a set of Linux namespaces: its own network namespace (one veth link on the
# bridge vtc-br0; hosts above 1,000 on vtc-br1, since a bridge takes at most 1,023 ports, the
# two bridges joined by the veth pair vtc-brl0/vtc-brl1 into one network), its own PID, mount and UTS namespaces, private /opt, /tmp, /home, /run and
# /usr/local, and its own OpenSSH server with a host key of its own. /usr/local/bin holds the
# stand-in tools of the host's profile (tests/cluster/profiles/NAME.env): GPU tools, docker,
# dmesg/journalctl, uname. With `--runtime podman` (or CONTAINER_RUNTIME=podman in a profile)
# `docker` is a real container runtime instead (tests/cluster/bin/docker-podman): podman with
# runc, images under the host's /usr/local/var/containers, containers in the host's network
# namespace; podman creates no network, bridge or firewall rule. The profiles are handed out in turn (host i gets profile
# (i-1) mod count); the default is nvidia-h100.
#
# One cluster per machine. VELTO_TEST_CLUSTER_OWNER names the run that owns it (test runs set
# it): `down` with another owner set leaves the cluster up; `up` waits while a cluster of
# another owner still answers or is being brought up (VELTO_TEST_CLUSTER_WAIT seconds,
# default 900). --replace then takes down a cluster that was left behind; without it `up`
# refuses.
#
# Addresses: the operator side is 10.213.0.1/16 on the bridge; host i (1-based) is
# 10.213.(1 + (i-1)/250).(2 + (i-1)%250), so host 1 is 10.213.1.2 and host 251 is 10.213.2.2.
# Nothing is routed out of 10.213.0.0/16: hosts see each other and the operator side only.
#
# Accounts (made on this machine at `up`, removed at `down`): veltokey logs in with the key
# STATE/keys/id_ed25519, veltopass with the password in STATE/password (random per `up`).
# Sudo rules come from the profile (SUDO=nopasswd|none); veltopass may use sudo with its password.
#
# The state directory (VELTO_TEST_CLUSTER_DIR, default /var/lib/velto-test-cluster, never under
# /tmp because the hosts' /tmp is private) holds for the operator side:
#   nodes.txt     one address per line, host order
#   hosts.tsv     name, address, profile, login user, auth (key|password) per host
#   ssh_config    one Host block per address (user, key, known_hosts of this cluster)
#   known_hosts   every host's own host key
#   keys/id_ed25519, password, askpass (prints the password, for SSH_ASKPASS)
#
# With --slurm every host also runs munged and slurmd, and host 1 (the login node) slurmctld:
# one partition "velto" (Default) of every host, nodes named like the hosts (vtc-hI) with their
# addresses as NodeAddr, processes tracked by /proc (no cgroup plugin), jobs run as the
# submitting user. The key and configuration are generated into STATE/slurm and bound over
# each host's /etc/munge and /etc/slurm; the daemons' logs are STATE/hosts/NAME/slurm*.log.
#
# `down` removes namespaces, links, processes, accounts, raised limits and the state directory,
# also after an `up` that was killed halfway: it finds what is left by name.
# Exit codes: 0 done, 1 failed, 2 usage, 77 cannot run here (not root, no namespaces).
set -Eeuo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CLUSTER_DIR="$ROOT/tests/cluster"
STATE=${VELTO_TEST_CLUSTER_DIR:-/var/lib/velto-test-cluster}
MARKER=.velto-test-cluster
BRIDGE=vtc-br0
NS_PREFIX=vtc-h
GATEWAY=10.213.0.1
KEY_USER=veltokey
PW_USER=veltopass
ACCOUNT_TAG="velto test cluster"
BRIDGE2=vtc-br1
# Hosts on the first bridge; the rest go on the second one.
BRIDGE_HOSTS=1000
MAX_HOSTS=1250
# One cluster per machine: an `up` while another run's cluster is up waits this long for it.
OTHER_WAIT=${VELTO_TEST_CLUSTER_WAIT:-900}
# Who brought the cluster up (test runs set it); `down` with an owner set leaves a cluster of
# another owner alone, `down` without one takes down any.
OWNER=${VELTO_TEST_CLUSTER_OWNER:-}

say() { echo "test-cluster: $*" >&2; }
die() { say "$*"; exit 1; }

usage() {
  echo "usage:" >&2
  sed -n '4,6p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

host_bridge() { if [ "$1" -le "$BRIDGE_HOSTS" ]; then echo "$BRIDGE"; else echo "$BRIDGE2"; fi; }

host_address() {
  local i=$1
  echo "10.213.$((1 + (i - 1) / 250)).$((2 + (i - 1) % 250))"
}

require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    say "needs root: it creates network namespaces, veth links, accounts and one sshd per host"
    exit 77
  fi
  local tool
  for tool in ip unshare nsenter ssh-keygen /usr/sbin/sshd useradd chpasswd sudo setsid; do
    command -v "$tool" >/dev/null 2>&1 || { say "missing tool: $tool (run scripts/setup.sh)"; exit 77; }
  done
}

# Proves that this machine lets us create the namespaces a host needs.
probe_namespaces() {
  local err
  if ! err=$(unshare --net --pid --fork --mount --uts --mount-proc true 2>&1); then
    say "this machine does not allow new network/PID/mount namespaces: $err"
    exit 77
  fi
}

# ---------------------------------------------------------------- limits

# Raises a sysctl to at least `want`, remembering the first original value for `down`.
raise_sysctl() {
  local key=$1 want=$2 cur
  cur=$(sysctl -n "$key")
  [ "$cur" -ge "$want" ] && return 0
  grep -q "^$key " "$STATE/sysctl.orig" 2>/dev/null || echo "$key $cur" >>"$STATE/sysctl.orig"
  sysctl -q -w "$key=$want"
  say "raised $key from $cur to $want (restored by down)"
}

raise_limits() {
  local n=$1
  # The kernel keeps ONE neighbour (ARP) table for all network namespaces, with the limits of
  # this machine's: every host's entries count against gc_thresh3 together with the operator
  # side's. A job step started on every node has each node reach host 1 (srun) and its children
  # in the scheduler's fan-out tree, while host 1 and the operator side hold an entry per host:
  # at 256 hosts well above the default 1024. Past gc_thresh3 the kernel creates no entry
  # ("table_fulls" in `ip -s ntable`), the SYN to a host without one is dropped and the connect
  # times out. Room for every host to reach every host (N² entries of a few hundred bytes, only
  # as used), and no forced collection below a quarter of it.
  local neigh=$((n * n > (n + 64) * 4 ? n * n : (n + 64) * 4))
  raise_sysctl net.ipv4.neigh.default.gc_thresh3 "$neigh"
  raise_sysctl net.ipv4.neigh.default.gc_thresh2 $((neigh / 2))
  raise_sysctl net.ipv4.neigh.default.gc_thresh1 $((neigh / 4))
  # Each host runs an init, an sshd and, later, sessions and an agent with its threads.
  raise_sysctl kernel.pid_max $((n * 64 > 32768 ? n * 64 : 32768))
  # One process per host (and its agent later) may hold many descriptors.
  raise_sysctl fs.file-max $((n * 4096 > 1048576 ? n * 4096 : 1048576))
  # Every broadcast on the bridge (an ARP request) becomes one packet per host in the
  # receiving CPU's backlog. When many hosts connect to one at once (a job step starting on
  # every node, each connecting back to srun) a backlog of 1000 drops most of them: ARP fails,
  # and connections end in "No route to host" or time out. Room for every host's request to
  # reach every host.
  raise_sysctl net.core.netdev_max_backlog $((n * n > 1000 ? n * n : 1000))
}

restore_limits() {
  [ -f "$STATE/sysctl.orig" ] || return 0
  local key val
  while read -r key val; do
    sysctl -q -w "$key=$val" && say "restored $key to $val"
  done <"$STATE/sysctl.orig"
  rm -f "$STATE/sysctl.orig"
}

# Each host keeps its own /etc/velto-agent (the deployment writes the multi-node launcher's keys
# there): the hosts share this machine's /etc, and without it every host's deployment would swap
# the same directory under the others, and the keys would stay in this machine's /etc. The bind
# needs a mount point; one made here is removed by `down`.
make_agent_etc() {
  if [ ! -e /etc/velto-agent ]; then
    mkdir -m 0755 /etc/velto-agent
    touch "$STATE/made-etc-velto-agent"
  fi
}

remove_agent_etc() {
  [ -e "$STATE/made-etc-velto-agent" ] || return 0
  rmdir /etc/velto-agent 2>/dev/null || say "/etc/velto-agent is not empty; left in place"
}

# ---------------------------------------------------------------- accounts

make_accounts() {
  if ! id -u "$KEY_USER" >/dev/null 2>&1; then
    # '*' = no password, but not a locked account (sshd refuses key logins of locked ones).
    useradd -M -d "/home/$KEY_USER" -s /bin/bash -c "$ACCOUNT_TAG" -p '*' "$KEY_USER"
  fi
  if ! id -u "$PW_USER" >/dev/null 2>&1; then
    useradd -M -d "/home/$PW_USER" -s /bin/bash -c "$ACCOUNT_TAG" "$PW_USER"
  fi
  local pw
  pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20)
  (umask 077 && printf '%s\n' "$pw" >"$STATE/password")
  echo "$PW_USER:$pw" | chpasswd
  # For ssh's SSH_ASKPASS (with SSH_ASKPASS_REQUIRE=force): logs in as the password user
  # without a terminal and without the password on a command line.
  printf '#!/bin/sh\ncat %q\n' "$STATE/password" >"$STATE/askpass"
  chmod 0700 "$STATE/askpass"
}

remove_accounts() {
  local user
  for user in $(getent passwd | awk -F: -v tag="$ACCOUNT_TAG" '$5 == tag { print $1 }'); do
    userdel "$user" 2>/dev/null || say "could not remove account $user"
  done
}

# ---------------------------------------------------------------- one host

profile_file() {
  [[ "$1" =~ ^[a-z0-9][a-z0-9-]*$ ]] || die "unknown profile '$1' (names are letters, digits and '-')"
  local f="$CLUSTER_DIR/profiles/$1.env"
  [ -f "$f" ] || die "unknown profile '$1' (see $CLUSTER_DIR/profiles/)"
  echo "$f"
}

# Writes the private trees of host i (directories that the host init binds over /opt, /tmp,
# /home, /usr/local, /etc/velto-agent, /etc/hosts and /etc/sudoers).
prepare_host() {
  local i=$1 profile=$2 simulation=$3 runtime=${4:-stand-in} slurm=${5:-0}
  local name="$NS_PREFIX$i" addr h
  addr=$(host_address "$i")
  h="$STATE/hosts/$name"
  mkdir -p "$h"/{opt,tmp,home,run,usr-local/bin,usr-local/etc,usr-local/var/docker,etc/velto-agent}
  chmod 1777 "$h/tmp"
  chmod 0777 "$h/usr-local/var/docker"

  # Profile values, with defaults.
  local ARCH=x86_64 GPU_VENDOR=none GPU_COUNT=0 GPU_NAME="" SIM_PROFILE=none SIM_FAULTS="" SUDO=nopasswd LOGIN=key OPT_OWNER=root DOCKER_NEEDS_SUDO=0
  local CONTAINER_RUNTIME=stand-in AGENT_PROFILE_JSON="" CONTAINER_CPUS="" CONTAINER_CPUS_IMAGES="" LINK_MBIT="" LINK_PEERS=""
  # shellcheck disable=SC1090
  . "$(profile_file "$profile")"
  local login_user=$KEY_USER
  [ "$LOGIN" = password ] && login_user=$PW_USER

  # Stand-in tools of this profile.
  local tools=(docker dmesg journalctl)
  case "$GPU_VENDOR" in
    nvidia) tools+=(nvidia-smi) ;;
    amd) tools+=(amd-smi rocm-smi) ;;
  esac
  [ "$ARCH" != x86_64 ] && tools+=(uname arch)
  local t
  mkdir -p "$h/usr-local/lib"
  install -m 0644 "$CLUSTER_DIR/bin/gpu-common.sh" "$h/usr-local/lib/velto-gpu-common.sh"
  for t in "${tools[@]}"; do install -m 0755 "$CLUSTER_DIR/bin/$t" "$h/usr-local/bin/$t"; done
  # A real container runtime (podman with runc) behind `docker`, with the host's own image
  # storage; `--runtime podman` at `up` gives it to every host, a profile may ask for it.
  [ "$runtime" = podman ] && CONTAINER_RUNTIME=podman
  if [ "$CONTAINER_RUNTIME" = podman ]; then
    install -m 0755 "$CLUSTER_DIR/bin/docker-podman" "$h/usr-local/bin/docker"
    mkdir -p "$h/usr-local/var/containers"
  fi
  # The agent's expectations for this host (its CPU floors), beside the agent.
  if [ -n "$AGENT_PROFILE_JSON" ]; then
    mkdir -p "$h/opt/velto-agent"
    printf '%s\n' "$AGENT_PROFILE_JSON" >"$h/opt/velto-agent/profile.json"
  fi
  # A shaped link (LINK_MBIT): the host's init applies it with tc on its own eth0. LINK_PEERS
  # limits it to traffic towards some hosts: "same-profile" (the other hosts of this profile
  # in this cluster: two of them make a shaped pair) or host numbers and addresses.
  local peer_addrs="" pr j
  if [ -n "$LINK_MBIT" ]; then
    [[ "$LINK_MBIT" =~ ^[0-9]+$ ]] && [ "$LINK_MBIT" -ge 1 ] || die "profile $profile: LINK_MBIT must be a whole number of Mbit/s"
    for pr in $LINK_PEERS; do
      if [ "$pr" = same-profile ]; then
        # plist and n are cmd_up's: the profiles handed out in turn to hosts 1..n.
        for ((j = 1; j <= n; j++)); do
          [ "$j" != "$i" ] && [ "${plist[$(((j - 1) % ${#plist[@]}))]}" = "$profile" ] && peer_addrs+="${peer_addrs:+ }$(host_address "$j")"
        done
      elif [[ "$pr" =~ ^[0-9]+$ ]]; then
        peer_addrs+="${peer_addrs:+ }$(host_address "$pr")"
      elif [[ "$pr" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
        peer_addrs+="${peer_addrs:+ }$pr"
      else
        die "profile $profile: LINK_PEERS takes same-profile, host numbers or addresses, not '$pr'"
      fi
    done
    [ -n "$LINK_PEERS" ] && [ -z "$peer_addrs" ] && die "profile $profile: LINK_PEERS names no other host of this cluster"
  fi
  {
    cat "$(profile_file "$profile")"
    [ -n "$LINK_MBIT" ] && echo "LINK_PEER_ADDRESSES=\"$peer_addrs\""
    echo "HOST_NAME=$name"
    echo "HOST_INDEX=$i"
    echo "HOST_ADDRESS=$addr"
    echo "PROFILE=$profile"
  } >"$h/usr-local/etc/velto-host.env"
  bash "$CLUSTER_DIR/kernel-log.sh" "$h/usr-local/etc/velto-host.env" >"$h/usr-local/etc/velto-kernel.log"

  printf '127.0.0.1 localhost\n127.0.1.1 %s\n%s %s\n' "$name" "$addr" "$name" >"$h/etc/hosts"
  {
    echo "Defaults env_reset"
    echo "Defaults secure_path=\"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\""
    echo "Defaults !lecture"
    echo "root ALL=(ALL:ALL) ALL"
    echo "$PW_USER ALL=(ALL:ALL) ALL"
    [ "$SUDO" = nopasswd ] && echo "$KEY_USER ALL=(ALL:ALL) NOPASSWD: ALL"
    true
  } >"$h/etc/sudoers"
  chmod 0440 "$h/etc/sudoers"

  # Homes: the key user's authorized key (not on password-only hosts).
  local u
  for u in "$KEY_USER" "$PW_USER"; do
    mkdir -p "$h/home/$u/.ssh"
    chmod 0700 "$h/home/$u/.ssh"
  done
  if [ "$LOGIN" = key ]; then
    install -m 0600 "$STATE/keys/id_ed25519.pub" "$h/home/$KEY_USER/.ssh/authorized_keys"
  fi
  if [ "$OPT_OWNER" = login ]; then chown "$login_user:" "$h/opt"; fi
  if [ "$simulation" = 1 ]; then
    local faults="" f json
    for f in $SIM_FAULTS; do faults+="${faults:+, }\"$f\""; done
    json="{\"profile\": \"$SIM_PROFILE\", \"faults\": [$faults]}"
    # With a real container runtime the node is simulated but its workloads run for real.
    [ "$CONTAINER_RUNTIME" = podman ] && json="{\"profile\": \"$SIM_PROFILE\", \"workloads\": \"containers\", \"faults\": [$faults]}"
    mkdir -p "$h/opt/velto-agent" "$h/home/$KEY_USER/.velto-agent" "$h/home/$PW_USER/.velto-agent"
    echo "$json" >"$h/opt/velto-agent/simulation.json"
    echo "$json" >"$h/home/$KEY_USER/.velto-agent/simulation.json"
    echo "$json" >"$h/home/$PW_USER/.velto-agent/simulation.json"
    [ "$OPT_OWNER" = login ] && chown -R "$login_user:" "$h/opt/velto-agent"
  fi
  chown -R "$KEY_USER:" "$h/home/$KEY_USER"
  chown -R "$PW_USER:" "$h/home/$PW_USER"

  ssh-keygen -q -N '' -t ed25519 -C "$name" -f "$h/ssh_host_ed25519_key"
  local pubkey=yes
  [ "$LOGIN" = password ] && pubkey=no
  cat >"$h/sshd_config" <<EOF
Port 22
ListenAddress $addr
HostKey $h/ssh_host_ed25519_key
PidFile /run/sshd.pid
AuthorizedKeysFile .ssh/authorized_keys
PubkeyAuthentication $pubkey
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
UsePAM no
StrictModes yes
AllowTcpForwarding yes
MaxStartups 100:30:200
MaxSessions 64
LoginGraceTime 60
PrintMotd no
LogLevel INFO
Subsystem sftp internal-sftp
EOF

  if [ "$slurm" = 1 ]; then
    # host-init.sh binds these over /etc/slurm and /etc/munge and starts the daemons.
    mkdir -p "$h/slurm-etc" "$h/munge-etc"
    install -m 0644 "$STATE/slurm/slurm.conf" "$h/slurm-etc/slurm.conf"
    install -m 0600 "$STATE/slurm/munge.key" "$h/munge-etc/munge.key"
    chmod 0700 "$h/munge-etc"
    [ "$i" = 1 ] && touch "$h/slurm-controller"
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$addr" "$profile" "$login_user" "$LOGIN" >>"$STATE/hosts.tsv"
  echo "$addr" >>"$STATE/nodes.txt"
  printf '%s %s\n' "$addr" "$(cut -d' ' -f1,2 "$h/ssh_host_ed25519_key.pub")" >>"$STATE/known_hosts"
  {
    echo "Host $addr"
    echo "  User $login_user"
    echo "  Port 22"
    if [ "$LOGIN" = key ]; then
      echo "  IdentityFile $STATE/keys/id_ed25519"
      echo "  IdentitiesOnly yes"
    else
      echo "  PubkeyAuthentication no"
      echo "  PreferredAuthentications password,keyboard-interactive"
    fi
    echo "  UserKnownHostsFile $STATE/known_hosts"
    echo "  GlobalKnownHostsFile /dev/null"
    echo "  StrictHostKeyChecking yes"
    echo
  } >>"$STATE/ssh_config"
}

# A Slurm cluster of hosts 1..n: the shared munge key and slurm.conf (STATE/slurm).
write_slurm_config() {
  local n=$1 i
  for t in munged slurmd slurmctld; do
    command -v "$t" >/dev/null 2>&1 || [ -x "/usr/sbin/$t" ] || { say "missing $t (run scripts/setup.sh)"; exit 77; }
  done
  mkdir -p "$STATE/slurm"
  (umask 077 && head -c 1024 /dev/urandom >"$STATE/slurm/munge.key")
  {
    echo "ClusterName=velto-test"
    echo "SlurmctldHost=${NS_PREFIX}1($(host_address 1))"
    echo "SlurmUser=root"
    echo "SlurmdUser=root"
    echo "AuthType=auth/munge"
    echo "CredType=cred/munge"
    echo "ProctrackType=proctrack/linuxproc"
    echo "TaskPlugin=task/none"
    echo "JobAcctGatherType=jobacct_gather/none"
    echo "AccountingStorageType=accounting_storage/none"
    echo "SwitchType=switch/none"
    echo "MpiDefault=none"
    echo "SelectType=select/linear"
    echo "SlurmdParameters=config_overrides"
    echo "ReturnToService=2"
    echo "SchedulerType=sched/builtin"
    echo "StateSaveLocation=/run/slurmctld"
    echo "SlurmdSpoolDir=/run/slurmd"
    echo "SlurmctldPidFile=/run/slurmctld.pid"
    echo "SlurmdPidFile=/run/slurmd.pid"
    echo "SlurmctldPort=6817"
    echo "SlurmdPort=6818"
    echo "SlurmctldTimeout=30"
    echo "SlurmdTimeout=60"
    echo "InactiveLimit=0"
    echo "KillWait=5"
    echo "MinJobAge=60"
    echo "MessageTimeout=20"
    for ((i = 1; i <= n; i++)); do
      echo "NodeName=$NS_PREFIX$i NodeAddr=$(host_address "$i") CPUs=1 RealMemory=100 State=UNKNOWN"
    done
    echo "PartitionName=velto Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
  } >"$STATE/slurm/slurm.conf"
}

# Waits until every node of the Slurm cluster is idle (or fails with the controller's view).
wait_for_slurm() {
  local n=$1
  local deadline=$((SECONDS + 60 + n / 2)) out idle
  while :; do
    out=$(nsenter --target "$(host_init_pid 1)" --all sinfo -h -N -o '%N %t' 2>&1 || true)
    idle=$(grep -c ' idle$' <<<"$out" || true)
    [ "$idle" -ge "$n" ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && die "Slurm nodes not idle in time: $(tr '\n' ' ' <<<"$out") $(tail -n 5 "$STATE/hosts/${NS_PREFIX}1/slurmctld.log" 2>/dev/null)"
    sleep 0.5
  done
}

# PID (on this machine) of host i's init, the first process of its PID namespace.
host_init_pid() {
  local parent
  parent=$(cat "$STATE/hosts/$NS_PREFIX$1/pid")
  # setsid nsenter unshare (parent) -> bash host-init.sh (child, PID 1 inside)
  pgrep -P "$parent" | head -n 1
}

# Network of hosts first..last: namespaces, veth pairs on the bridge, addresses.
make_network() {
  local first=$1 last=$2 i batch
  batch=$(mktemp "$STATE/ipbatch.XXXXXX")
  for ((i = first; i <= last; i++)); do
    echo "netns add $NS_PREFIX$i"
  done >"$batch"
  ip -batch "$batch"
  for ((i = first; i <= last; i++)); do
    echo "link add vtc$i type veth peer name eth0 netns $NS_PREFIX$i"
    echo "link set vtc$i master $(host_bridge "$i") up"
  done >"$batch"
  ip -batch "$batch"
  for ((i = first; i <= last; i++)); do
    printf 'addr add %s/16 dev eth0\nlink set eth0 up\nlink set lo up\n' "$(host_address "$i")" >"$batch"
    ip -n "$NS_PREFIX$i" -batch "$batch"
  done
  rm -f "$batch"
}

start_host() {
  local i=$1 name="$NS_PREFIX$1" h
  h="$STATE/hosts/$name"
  # The host's init runs in the host's network namespace and in new PID, mount and UTS
  # namespaces; --kill-child ends it (and with it every process of the host) when its
  # unshare parent is killed.
  # Entered with nsenter rather than `ip netns exec`, which remounts /sys and hides the cgroup
  # tree that a container runtime on the host needs.
  setsid nsenter --net="/run/netns/$name" unshare --pid --fork --kill-child --mount --uts --mount-proc \
    --propagation private /bin/bash "$CLUSTER_DIR/host-init.sh" "$h" "$name" \
    </dev/null >"$h/init.log" 2>&1 &
  echo $! >"$h/pid"
}

# Waits until every host's sshd accepts a connection (or fails with the host's log).
wait_for_hosts() {
  local n=$1
  local deadline=$((SECONDS + 30 + n / 4)) i addr pending
  while :; do
    pending=0
    for ((i = 1; i <= n; i++)); do
      [ -e "$STATE/hosts/$NS_PREFIX$i/ready" ] && continue
      addr=$(host_address "$i")
      if timeout 1 bash -c "exec 3<>/dev/tcp/$addr/22" 2>/dev/null; then
        touch "$STATE/hosts/$NS_PREFIX$i/ready"
      else
        pending=$((pending + 1))
        if ! kill -0 "$(cat "$STATE/hosts/$NS_PREFIX$i/pid")" 2>/dev/null; then
          die "host $NS_PREFIX$i stopped during start: $(tail -n 5 "$STATE/hosts/$NS_PREFIX$i/init.log" "$STATE/hosts/$NS_PREFIX$i/sshd.log" 2>/dev/null)"
        fi
      fi
    done
    [ "$pending" -eq 0 ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && die "$pending host(s) did not start sshd in time"
    sleep 0.2
  done
}

# ---------------------------------------------------------------- another cluster

cluster_present() { [ -e "$STATE/$MARKER" ] || ip link show "$BRIDGE" >/dev/null 2>&1; }
cluster_owner() { cat "$STATE/owner" 2>/dev/null || true; }

# True when an `up` of another owner is running (other than this process).
other_up_running() {
  local p pid args env e theirs
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" = $$ ] && continue
    mapfile -d "" args 2>/dev/null <"$p/cmdline" || continue
    [[ "${args[*]}" == *"test-cluster.sh up "* ]] || continue
    mapfile -d "" env 2>/dev/null <"$p/environ" || continue
    theirs=""
    for e in "${env[@]}"; do [[ "$e" == VELTO_TEST_CLUSTER_OWNER=* ]] && theirs=${e#*=}; done
    [ "$theirs" != "$OWNER" ] && return 0
  done
  return 1
}

# A cluster of another owner that still answers (or is being brought up) is in use.
other_cluster_in_use() {
  cluster_present || other_up_running || return 1
  [ "$(cluster_owner)" = "$OWNER" ] && [ -e "$STATE/$MARKER" ] && ! other_up_running && return 1
  other_up_running || cmd_status >/dev/null 2>&1
}

# Before `up`: a cluster in use by another run (another build tree's tests, a test program
# that brought its own) is waited for; one left behind is taken down with --replace and
# refused without it.
settle_other_cluster() {
  local replace=$1 waited=0
  while other_cluster_in_use; do
    [ "$waited" = 0 ] && say "waiting for the test cluster of another run ($(cluster_owner)) to go down"
    [ "$waited" -ge "$OTHER_WAIT" ] && die "the test cluster of another run stayed up for more than $OTHER_WAIT s"
    sleep 1
    waited=$((waited + 1))
  done
  if cluster_present; then
    if [ "$replace" = 1 ]; then
      OWNER_CHECK=0 cmd_down
    else
      die "a test cluster is already up (or was left behind): run '$0 down' first"
    fi
  fi
}

# ---------------------------------------------------------------- commands

cmd_up() {
  local n="" simulation=0 profiles=nvidia-h100 replace=0 runtime=stand-in slurm=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --simulation) simulation=1 ;;
      --slurm) slurm=1 ;;
      --replace) replace=1 ;;
      --runtime) [ $# -ge 2 ] || usage; runtime=$2; shift ;;
      --runtime=*) runtime=${1#--runtime=} ;;
      --profiles) [ $# -ge 2 ] || usage; profiles=$2; shift ;;
      --profiles=*) profiles=${1#--profiles=} ;;
      -*) usage ;;
      *) [ -z "$n" ] || usage; n=$1 ;;
    esac
    shift
  done
  case "$runtime" in stand-in | podman) ;; *) say "--runtime is stand-in or podman"; usage ;; esac
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le "$MAX_HOSTS" ] || { say "N must be 1..$MAX_HOSTS"; usage; }
  local -a plist
  IFS=, read -r -a plist <<<"$profiles"
  [ "${#plist[@]}" -ge 1 ] || usage
  local p
  for p in "${plist[@]}"; do profile_file "$p" >/dev/null; done

  require_root
  probe_namespaces
  settle_other_cluster "$replace"

  # From here on, any failure or interruption takes everything down again.
  UP_DONE=0
  trap 'if [ "$UP_DONE" != 1 ]; then say "up failed or was interrupted, taking everything down"; OWNER_CHECK=0 cmd_down >/dev/null 2>&1 || true; fi' EXIT
  trap 'exit 1' INT TERM
  mkdir -p "$STATE"
  chmod 0700 "$STATE"
  printf '%s\n' "$OWNER" >"$STATE/owner"
  touch "$STATE/$MARKER"
  mkdir -p "$STATE/keys" "$STATE/hosts"
  : >"$STATE/nodes.txt"
  : >"$STATE/known_hosts"
  : >"$STATE/ssh_config"
  printf 'name\taddress\tprofile\tuser\tauth\n' >"$STATE/hosts.tsv"
  ssh-keygen -q -N '' -t ed25519 -C velto-test-cluster -f "$STATE/keys/id_ed25519"
  raise_limits "$n"
  make_accounts
  make_agent_etc

  ip link add "$BRIDGE" type bridge
  ip addr add "$GATEWAY/16" dev "$BRIDGE"
  ip link set "$BRIDGE" up
  if [ "$n" -gt "$BRIDGE_HOSTS" ]; then
    # The second bridge is one network with the first: the operator side stays on vtc-br0.
    ip link add "$BRIDGE2" type bridge
    ip link set "$BRIDGE2" up
    ip link add vtc-brl0 type veth peer name vtc-brl1
    ip link set vtc-brl0 master "$BRIDGE" up
    ip link set vtc-brl1 master "$BRIDGE2" up
  fi
  make_network 1 "$n"

  local i
  [ "$slurm" = 1 ] && write_slurm_config "$n"
  for ((i = 1; i <= n; i++)); do
    prepare_host "$i" "${plist[$(((i - 1) % ${#plist[@]}))]}" "$simulation" "$runtime" "$slurm"
  done
  for ((i = 1; i <= n; i++)); do start_host "$i"; done
  wait_for_hosts "$n"
  [ "$slurm" = 1 ] && wait_for_slurm "$n"
  UP_DONE=1
  trap - INT TERM
  echo "simulation=$simulation" >"$STATE/cluster.env"
  say "$n host(s) up; nodes: $STATE/nodes.txt, ssh config: $STATE/ssh_config"
}

# Ends what an `up` that was killed may have left running outside the hosts: the `up` itself
# and the command it was running (ip, ssh-keygen, ...), which would otherwise go on creating
# namespaces and links after `down`. Found by their command lines; never this process or
# its callers.
kill_stragglers() {
  local skip=" $$ " p=$$ pid args cmd env
  while [ "$p" -gt 1 ]; do
    p=$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')
    [ -n "$p" ] || break
    skip+="$p "
  done
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [[ "$skip" == *" $pid "* ]] && continue
    mapfile -d "" args 2>/dev/null <"$p/cmdline" || continue
    cmd="${args[*]}"
    case "$cmd" in
      *"test-cluster.sh up "*)
        # Only an `up` of the same owner: another run's `up` is waiting for the lock.
        mapfile -d "" env 2>/dev/null <"$p/environ" || continue
        local theirs=""
        for e in "${env[@]}"; do [[ "$e" == VELTO_TEST_CLUSTER_OWNER=* ]] && theirs=${e#*=}; done
        [ "$theirs" = "$OWNER" ] && kill -9 "$pid" 2>/dev/null || true ;;
      *"$STATE/"* | *"netns exec $NS_PREFIX"*) kill -9 "$pid" 2>/dev/null || true ;;
    esac
  done
}

cmd_down() {
  require_root
  # Refuse to delete a directory this script did not make.
  if [ -d "$STATE" ] && [ -n "$(ls -A "$STATE" 2>/dev/null)" ] && [ ! -e "$STATE/$MARKER" ]; then
    die "$STATE exists but was not made by this script; not touching it"
  fi
  if [ "${OWNER_CHECK:-1}" = 1 ] && [ -n "$OWNER" ] && [ -e "$STATE/$MARKER" ] && [ "$(cluster_owner)" != "$OWNER" ]; then
    say "the test cluster belongs to another run ($(cluster_owner)); leaving it up"
    return 0
  fi
  kill_stragglers
  local ns_list pids inodes tries
  ns_list=$(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^${NS_PREFIX}[0-9]+$" || true)
  if [ -n "$ns_list" ]; then
    # Every process in a host's network namespace (its unshare parent, init, sshd, sessions,
    # agents), found in one pass over /proc, then the namespaces themselves.
    inodes=$(cd /run/netns && stat -L -c 'net:[%i]' $ns_list 2>/dev/null || true)
    pids=$(find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/ns/net' -printf '%h %l\n' 2>/dev/null |
      awk 'NR == FNR { want[$0] = 1; next } ($2 in want) { split($1, p, "/"); print p[3] }' <(echo "$inodes") - || true)
    if [ -n "$pids" ]; then
      kill -9 $pids 2>/dev/null || true
      for tries in $(seq 100); do
        local alive=0 pid
        for pid in $pids; do kill -0 "$pid" 2>/dev/null && { alive=1; break; }; done
        [ "$alive" = 0 ] && break
        sleep 0.1
      done
    fi
    printf 'netns del %s\n' $ns_list | ip -force -batch - 2>/dev/null || say "could not delete every namespace"
  fi
  # The hosts' veth peers go with their namespaces, a moment later; delete what stays.
  local link links tries2
  for tries2 in $(seq 100); do
    links=$(ip -o link show 2>/dev/null | awk -F': ' '{print $2}' | sed 's/@.*//' | grep -E '^vtc[0-9]+$' || true)
    [ -z "$links" ] && break
    sleep 0.05
  done
  for link in $links; do
    ip link del "$link" 2>/dev/null || true
  done
  ip link del vtc-brl0 2>/dev/null || true
  ip link del "$BRIDGE2" 2>/dev/null || true
  ip link del "$BRIDGE" 2>/dev/null || true
  # The cgroups that the hosts' container runtimes made (one parent per host), once their
  # processes are gone; the images and containers go with the state directory.
  find /sys/fs/cgroup -mindepth 1 -maxdepth 3 -type d -name "velto-tc-$NS_PREFIX*" 2>/dev/null |
    while read -r cg; do find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true; done
  remove_accounts
  remove_agent_etc
  restore_limits
  if [ -d "$STATE" ]; then
    rm -rf "$STATE"
  fi
  say "down"
}

cmd_status() {
  if [ ! -f "$STATE/hosts.tsv" ]; then
    echo "no test cluster (state directory $STATE)"
    return 3
  fi
  local name addr profile user auth state bad=0
  while IFS=$'\t' read -r name addr profile user auth; do
    [ "$name" = name ] && continue
    if kill -0 "$(cat "$STATE/hosts/$name/pid" 2>/dev/null || echo 0)" 2>/dev/null &&
      timeout 1 bash -c "exec 3<>/dev/tcp/$addr/22" 2>/dev/null; then
      state=up
    else
      state=down
      bad=1
    fi
    printf '%-10s %-15s %-16s %-10s %-8s %s\n' "$name" "$addr" "$profile" "$user" "$auth" "$state"
  done <"$STATE/hosts.tsv"
  echo "state directory: $STATE"
  return $bad
}

case "${1:-}" in
  up) shift; cmd_up "$@" ;;
  down) shift; [ $# -eq 0 ] || usage; cmd_down ;;
  status) shift; [ $# -eq 0 ] || usage; cmd_status ;;
  *) usage ;;
esac
