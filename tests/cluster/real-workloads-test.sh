#!/usr/bin/env bash
# The CPU workload images on test hosts with a real container runtime (podman with runc behind
# `docker`): archives loaded with `docker load`, the agent's run line started with `docker run`,
# a GEMM computed in a container, an all-reduce and all-to-all across four hosts with their
# results checked, a group whose peer never arrives, a missing image, a corrupt archive and a
# container that never prints its result; a host slowed by a CPU quota shows figures far
# below the others. Afterwards nothing is left: no containers, images, storage or cgroups,
# and the machine's firewall and bridge settings are as they were.
#   real-workloads-test.sh ARCHIVE_DIR     (the CPU archives: build target cpu_images)
# Exit 77 where it cannot run (not root, no podman, no archives).
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dist=${1:?usage: real-workloads-test.sh ARCHIVE_DIR}
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
command -v podman >/dev/null && command -v runc >/dev/null || { echo "skip: podman/runc missing (scripts/setup.sh)"; exit 77; }
[ -f "$dist/fennor-gpu-stress-nvidia.tar" ] || { echo "skip: no CPU archives in $dist (build target cpu_images)"; exit 77; }

export VELTO_TEST_CLUSTER_OWNER="real-workloads-$$"
export VELTO_TEST_CLUSTER_DIR=${VELTO_TEST_CLUSTER_DIR:-/var/lib/velto-test-cluster}
STATE=$VELTO_TEST_CLUSTER_DIR
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

net_settings() {
  { iptables -S 2>/dev/null; iptables -t nat -S 2>/dev/null; ip6tables -S 2>/dev/null; nft list ruleset 2>/dev/null
    for k in net.bridge.bridge-nf-call-iptables net.bridge.bridge-nf-call-ip6tables net.ipv4.ip_forward; do
      echo "$k=$(sysctl -n "$k" 2>/dev/null)"; done
    ip -o link show type bridge | awk -F': ' '{print $2}' | sort; } 2>/dev/null
}
before=$(net_settings)
cleanup() { bash "$ROOT/scripts/test-cluster.sh" down >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 1' INT TERM
bash "$ROOT/scripts/test-cluster.sh" up 4 --replace --runtime podman --profiles nvidia-h100 || {
  rc=$?; [ "$rc" -eq 77 ] && { echo "skip: this machine cannot make test hosts"; exit 77; }
  echo "could not bring up the hosts"; exit 1; }
mapfile -t addrs <"$STATE/nodes.txt"
on() { local a=$1; shift; ssh -F "$STATE/ssh_config" -o BatchMode=yes "$a" "$@"; }
hostdir() { echo "$STATE/hosts/vtc-h$1"; }

# The agent's run line (agent/src/run_line.cpp) for an NVIDIA node, with the test's values.
runline() {  # ADDR TEST IMAGE [ENV...]
  local a=$1 t=$2 img=$3; shift 3
  local envs=""
  for e in "$@"; do envs+=" -e $e"; done
  on "$a" "docker run --rm --network host --ipc host --ulimit memlock=-1 --shm-size 16g --gpus all \
    -e VELTO_TEST_ID=$t -e NODE_ID=$a -e VELTO_GPU_COUNT=2 -e VELTO_VENDOR=nvidia -e VELTO_TIME_LIMIT_S=120$envs $img"
}

# ---- docker load on every host
for i in 1 2 3 4; do
  for k in gpu-stress collectives training; do cp "$dist/fennor-$k-nvidia.tar" "$(hostdir $i)/tmp/"; done
done
t0=$(date +%s.%N)
for i in 1 2 3 4; do
  for k in gpu-stress collectives training; do
    out=$(on "${addrs[$((i - 1))]}" "docker load -i /tmp/fennor-$k-nvidia.tar" 2>&1)
    grep -qx "Loaded image: velto/fennor-$k:nvidia" <<<"$out" || fail "load of $k on host $i: $out"
  done
done
echo "figure: docker load of 3 archives on 4 hosts: $(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN { printf "%.1f", a - b }') s"

# ---- one test in a container: a real GEMM
out=$(runline "${addrs[0]}" stress.gemm velto/fennor-gpu-stress:nvidia 2>&1)
if grep -q '^VELTO_RESULT {"metrics":{"tflops_per_gpu":\[[0-9.e-]*,[0-9.e-]*\]}}' <<<"$out"; then pass "stress.gemm: $(grep ^VELTO_RESULT <<<"$out")"
else fail "stress.gemm: $out"; fi
grep -q "docker (podman): the host's stand-in GPU tools (nvidia-smi) mounted in place of GPUs" <<<"$out" ||
  fail "the shim does not say what it gave for --gpus: $out"
grep -q "docker (podman): --shm-size 16g left out" <<<"$out" || fail "the shim does not say that it left out --shm-size"
for t in stress.memory stress.hbm_bandwidth inference.llama31_8b.throughput; do
  img=velto/fennor-gpu-stress:nvidia
  [[ $t == inference.* ]] && img=velto/fennor-training:nvidia   # the same CPU image under another name
  out=$(runline "${addrs[1]}" "$t" "$img" 2>&1)
  grep -q '^VELTO_RESULT ' <<<"$out" && pass "$t: $(grep ^VELTO_RESULT <<<"$out")" || fail "$t: $out"
done

# ---- across the four hosts: all-reduce, all-to-all and a training step, for real
for t in burn_in.allreduce burn_in.alltoall training.llama31_8b.pretrain; do
  img=velto/fennor-collectives:nvidia
  [[ $t == training.* ]] && img=velto/fennor-training:nvidia
  for r in 0 1 2 3; do
    runline "${addrs[$r]}" "$t" "$img" MASTER_ADDR="${addrs[0]}" WORLD_SIZE=4 RANK=$r VELTO_RENDEZVOUS_LIMIT_S=60 >"$STATE/out.$r" 2>&1 &
  done
  wait
  lines=$(cat "$STATE"/out.? | grep -c '^VELTO_RESULT ')
  distinct=$(cat "$STATE"/out.? | grep '^VELTO_RESULT ' | sort -u | wc -l)
  if [ "$lines" = 4 ] && [ "$distinct" = 1 ]; then pass "$t on 4 hosts: $(grep ^VELTO_RESULT "$STATE/out.0")"
  else fail "$t on 4 hosts: $(cat "$STATE"/out.?)"; fi
  [[ $t == burn_in.* ]] && ! grep -q '"wrong":0' "$STATE/out.0" && fail "$t: wrong values"
done

# ---- a peer that never arrives: a bounded wait that names it
out=$( (runline "${addrs[0]}" burn_in.allreduce velto/fennor-collectives:nvidia MASTER_ADDR="${addrs[0]}" WORLD_SIZE=3 RANK=0 VELTO_RENDEZVOUS_LIMIT_S=5 &
        runline "${addrs[1]}" burn_in.allreduce velto/fennor-collectives:nvidia MASTER_ADDR="${addrs[0]}" WORLD_SIZE=3 RANK=1 VELTO_RENDEZVOUS_LIMIT_S=5 >/dev/null 2>&1; wait) 2>&1)
if grep -q '^VELTO_NO_RESULT ' <<<"$out" && grep -q 'rank 2\|ranks 2\|2 of 3\|missing' <<<"$out"; then pass "missing peer: $(grep ^VELTO_NO_RESULT <<<"$out")"
else fail "missing peer: $out"; fi

# ---- errors with their reasons
out=$(runline "${addrs[2]}" stress.gemm velto/fennor-nothing:nvidia 2>&1); rc=$?
[ $rc = 125 ] && grep -q "image velto/fennor-nothing:nvidia is not loaded on this node" <<<"$out" && ! grep -qi "short-name" <<<"$out" && pass "missing image: exit $rc, $(tail -n1 <<<"$out")" || fail "missing image: rc $rc $out"
head -c 3000000 "$dist/fennor-network-nvidia.tar" >"$(hostdir 3)/tmp/corrupt.tar"
out=$(on "${addrs[2]}" "docker load -i /tmp/corrupt.tar" 2>&1); rc=$?
[ $rc -ne 0 ] && pass "corrupt archive: exit $rc, $(tail -n1 <<<"$out")" || fail "corrupt archive loaded: $out"
# A container that never prints its result: the test's own entry point replaced by a sleep,
# ended by the caller's time limit as the agent does.
out=$(timeout 10 ssh -F "$STATE/ssh_config" -o BatchMode=yes "${addrs[2]}" "docker run --rm --network host --name velto-silent --entrypoint sleep velto/fennor-gpu-stress:nvidia 600" 2>&1); rc=$?
on "${addrs[2]}" "docker rm -f velto-silent" >/dev/null 2>&1
[ $rc = 124 ] && ! grep -q VELTO_RESULT <<<"$out" && pass "silent container ended by the time limit" || fail "silent container: rc $rc $out"

# ---- a host slowed below the floor: a CPU quota on its containers' cgroup parent
slow=$(find /sys/fs/cgroup/cpu,cpuacct /sys/fs/cgroup/cpu -maxdepth 1 -name velto-tc-vtc-h4 2>/dev/null | head -n1)
if [ -n "$slow" ]; then
  echo 100000 >"$slow/cpu.cfs_period_us"; echo 5000 >"$slow/cpu.cfs_quota_us"   # 5 % of one CPU
  fast=$(runline "${addrs[0]}" stress.gemm velto/fennor-gpu-stress:nvidia 2>/dev/null | sed -n 's/.*tflops_per_gpu":\[\([0-9.e-]*\),.*/\1/p')
  slowed=$(runline "${addrs[3]}" stress.gemm velto/fennor-gpu-stress:nvidia 2>/dev/null | sed -n 's/.*tflops_per_gpu":\[\([0-9.e-]*\),.*/\1/p')
  echo "figure: GEMM TFLOPS per slot: host 1 $fast, host 4 under a 5 % quota $slowed"
  [ -n "$fast" ] && [ -n "$slowed" ] && awk -v f="$fast" -v s="$slowed" 'BEGIN { exit !(s < f / 3) }' && pass "the slowed host computes far less" ||
    fail "slowed host: $fast vs $slowed"
else
  fail "no cgroup parent of host 4's containers"
fi

# ---- nothing left behind
for i in 1 2 3 4; do
  on "${addrs[$((i - 1))]}" "docker ps -a -q" | grep -q . && fail "containers left on host $i"
done
bash "$ROOT/scripts/test-cluster.sh" down >/dev/null 2>&1
trap - EXIT
[ -e "$STATE" ] && fail "state directory left: $STATE"
find /sys/fs/cgroup -maxdepth 3 -name 'velto-tc-*' 2>/dev/null | grep -q . && fail "cgroups left: $(find /sys/fs/cgroup -maxdepth 3 -name 'velto-tc-*')"
grep -q "velto-test-cluster" /proc/mounts && fail "mounts left: $(grep velto-test-cluster /proc/mounts)"
after=$(net_settings)
[ "$before" = "$after" ] && pass "firewall and bridge settings unchanged" || fail "firewall or bridge settings changed: $(diff <(echo "$before") <(echo "$after"))"
echo "$failures failure(s)"
[ "$failures" = 0 ]
