#!/bin/bash
# First process of one test host, run by scripts/test-cluster.sh inside the host's network
# namespace and its own PID, mount and UTS namespaces (PID 1 there). It binds the host's
# private trees over the shared ones, names the host and runs its sshd; as PID 1 it also
# reaps every orphan of the host (agents started with setsid end up here).
#   host-init.sh HOST_DIR HOST_NAME
set -eu
h=$1
name=$2

mount --bind "$h/opt" /opt
mount --bind "$h/tmp" /tmp
mount --bind "$h/home" /home
mount --bind "$h/usr-local" /usr/local
mount -t tmpfs -o mode=0755,size=16m tmpfs /run
mount --bind "$h/etc/hosts" /etc/hosts
mount --bind "$h/etc/sudoers" /etc/sudoers
mount --bind "$h/etc/velto-agent" /etc/velto-agent
hostname "$name"
mkdir -p /run/sshd /run/sudo
chmod 0755 /run/sshd

# A shaped link (LINK_MBIT in the host's profile): what this host sends leaves its eth0 at
# that rate, all of it or (LINK_PEER_ADDRESSES) only what goes to those hosts. tc acts on
# this namespace's own eth0; the machine's bridge and root namespace are not touched. A
# shaping that cannot be set stops the host, and with it `up`, with tc's reason.
LINK_MBIT="" LINK_PEER_ADDRESSES=""
# shellcheck disable=SC1091
. "$h/usr-local/etc/velto-host.env"
if [ -n "$LINK_MBIT" ]; then
  if [ -z "$LINK_PEER_ADDRESSES" ]; then
    tc qdisc replace dev eth0 root tbf rate "${LINK_MBIT}mbit" burst 32kbit latency 100ms
  else
    tc qdisc replace dev eth0 root handle 1: htb default 20 r2q 1000
    tc class add dev eth0 parent 1: classid 1:10 htb rate "${LINK_MBIT}mbit" ceil "${LINK_MBIT}mbit"
    tc class add dev eth0 parent 1: classid 1:20 htb rate 10gbit
    for a in $LINK_PEER_ADDRESSES; do
      tc filter add dev eth0 parent 1: protocol ip prio 1 u32 match ip dst "$a/32" flowid 1:10
    done
  fi
  echo "eth0 shaped to $LINK_MBIT Mbit/s${LINK_PEER_ADDRESSES:+ towards $LINK_PEER_ADDRESSES}: $(tc qdisc show dev eth0 | head -n 1)"
fi

/usr/sbin/sshd -D -f "$h/sshd_config" -E "$h/sshd.log" &
sshd=$!

# A Slurm node (test-cluster.sh up --slurm): the cluster's key and configuration over the
# shared /etc/munge and /etc/slurm, munged, slurmd, and slurmctld on the login node. They
# end with the host.
if [ -f "$h/slurm-etc/slurm.conf" ]; then
  mount --bind "$h/slurm-etc" /etc/slurm
  mount --bind "$h/munge-etc" /etc/munge
  mkdir -p /run/munge /run/slurmd /run/slurmctld
  chmod 0755 /run/munge
  /usr/sbin/munged --force --key-file=/etc/munge/munge.key --seed-file=/run/munge/munged.seed \
    --log-file="$h/munged.log" --pid-file=/run/munge/munged.pid
  if [ -e "$h/slurm-controller" ]; then
    /usr/sbin/slurmctld -L "$h/slurmctld.log" -i
  fi
  /usr/sbin/slurmd -L "$h/slurmd.log" -N "$name"
fi
trap 'kill -TERM $sshd 2>/dev/null; exit 0' TERM INT
# `wait` returns early whenever another child is reaped; go on until sshd itself is gone.
while kill -0 "$sshd" 2>/dev/null; do
  wait "$sshd" || true
done
echo "sshd of $name ended" >&2
