#!/usr/bin/env bash
# What the real container runtime costs on a test host: each CPU workload test run through
# `docker run` (podman with runc, the agent's run line) against the same fennor-workload and
# tools run directly in the host's namespaces (chroot into the same Debian root, no runtime),
# both started the same way (over the host's sshd and sudo, as the agent would), median of REPS
# runs each; the tests at the images' own sizes and at the test hosts' small sizes
# (VELTO_WORKLOAD_SIZE=small); and `docker load` of the archive under each name.
#   bench/real_workloads_bench.sh BUILD_DIR [REPS]     (root; no other test hosts running)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:?usage: real_workloads_bench.sh BUILD_DIR [REPS]}" && pwd)
reps=${2:-3}
dist=$build/containers/cpu-dist
cache=${VELTO_IMAGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velto-images}
root=$(ls -d "$cache"/debian-* | head -n1)
[ -f "$dist/fennor-gpu-stress-nvidia.tar" ] && [ -d "$root" ] || { echo "build target cpu_images first" >&2; exit 77; }
export VELTO_TEST_CLUSTER_OWNER="real-bench-$$"
STATE=${VELTO_TEST_CLUSTER_DIR:-/var/lib/velto-test-cluster}
trap 'bash "$ROOT/scripts/test-cluster.sh" down >/dev/null 2>&1 || true' EXIT
trap 'exit 1' INT TERM
bash "$ROOT/scripts/test-cluster.sh" up 1 --replace --runtime podman --profiles nvidia-h100 >/dev/null
addr=$(head -n1 "$STATE/nodes.txt")
on() { ssh -F "$STATE/ssh_config" -o BatchMode=yes "$addr" "$@"; }
now() { date +%s.%N; }
since() { awk -v a="$(date +%s.%N)" -v b="$1" 'BEGIN { printf "%.2f", a - b }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "docker load (s):"
for a in "$dist"/fennor-*-nvidia.tar; do
  cp "$a" "$STATE/hosts/vtc-h1/tmp/"
  t=$(now); on "docker load -i /tmp/$(basename "$a")" >/dev/null; echo "  $(basename "$a") $(du -m "$a" | cut -f1) MB: $(since "$t")"
done

printf '%-34s %12s %12s %8s\n' test "direct (s)" "docker (s)" "cost"
for size in normal small; do
  envs=(VELTO_GPU_COUNT=2 VELTO_VENDOR=nvidia NODE_ID=bench VELTO_TIME_LIMIT_S=300)
  [ "$size" = small ] && envs+=(VELTO_WORKLOAD_SIZE=small)
  for t in stress.gemm stress.hbm_bandwidth stress.memory stress.nccl_intra inference.llama31_8b.single_node training.llama31_8b.single_node; do
    direct=() contained=()
    for ((i = 0; i < reps; i++)); do
      s=$(now)
      on "sudo unshare -m sh -c 'mount --bind $build/assets/workload $root/mnt && exec chroot $root env -i PATH=/usr/bin:/bin VELTO_IMAGE_FORM=cpu VELTO_TOOL_DIR=/mnt VELTO_TEST_ID=$t ${envs[*]} /mnt/fennor-workload'" >/dev/null
      direct+=("$(since "$s")")
      s=$(now)
      on "docker run --rm --network host --ipc host --ulimit memlock=-1 --shm-size 16g --gpus all -e VELTO_TEST_ID=$t $(printf -- '-e %s ' "${envs[@]}") velto/fennor-gpu-stress:nvidia" >/dev/null 2>&1
      contained+=("$(since "$s")")
    done
    d=$(printf '%s\n' "${direct[@]}" | median)
    c=$(printf '%s\n' "${contained[@]}" | median)
    printf '%-34s %12.2f %12.2f %7.1f%%\n' "$t ($size)" "$d" "$c" "$(awk -v c="$c" -v d="$d" 'BEGIN { print (c - d) * 100 / d }')"
  done
done
