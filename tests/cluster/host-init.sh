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
hostname "$name"
mkdir -p /run/sshd /run/sudo
chmod 0755 /run/sshd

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
