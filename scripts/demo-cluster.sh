#!/usr/bin/env bash
# The demo cluster: four test hosts on this machine (scripts/test-cluster.sh) whose agents
# simulate their GPUs: two healthy NVIDIA nodes, a healthy AMD node and a faulty NVIDIA node
# (below), so a validation shows both passing and failing nodes.
#
#   scripts/demo-cluster.sh up     brings the hosts up and prints, as shell assignments:
#                                   VELTO_DEMO_NODES  node list file for the upload
#                                   VELTO_DEMO_HOME   an operator home whose .ssh/config reaches
#                                                     the hosts (run the application with HOME=it)
#                                   VELTO_DEMO_USER, VELTO_DEMO_KEY  the SSH user and key file
#                                   VELTO_DEMO_ARCHIVES  the workload archives to deploy (the
#                                                     CPU images; empty when simulated)
#   scripts/demo-cluster.sh down   takes everything down again
#
# Needs root, like the test hosts. State lives in VELTO_DEMO_DIR (default
# /var/lib/velto-demo-cluster); the operator's own ~/.ssh is never read or written.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEMO=${VELTO_DEMO_DIR:-/var/lib/velto-demo-cluster}
PROFILES=nvidia-h100,nvidia-h100,amd-mi300x,nvidia-xid79
# Real workloads by default: with the CPU images built (target cpu_images) and podman present
# the hosts run every workload test in real containers and the figures are computed on them;
# the GPUs stay simulated. The fourth host is then slowed in its inference and collectives
# containers (cpu-slow-infer) instead of losing a GPU: a failed health check stops the run
# before any workload, so the demo would show no figure. VELTO_DEMO_SIMULATED=1 simulates the
# workloads too, with the Xid 79 host.
ARCHIVES=${VELTO_DEMO_ARCHIVES:-${VELTO_BUILD_DIR:-$ROOT/build}/containers/cpu-dist}
if [ "${VELTO_DEMO_SIMULATED:-0}" != 1 ] && [ -f "$ARCHIVES/fennor-gpu-stress-nvidia.tar" ] && command -v podman >/dev/null; then
  PROFILES=cpu-h100,cpu-h100,cpu-mi300x,cpu-slow-infer
else
  ARCHIVES=""
fi
export VELTO_TEST_CLUSTER_DIR=$DEMO

case "${1:-}" in
  up)
    bash "$ROOT/scripts/test-cluster.sh" up 4 --replace --simulation --profiles "$PROFILES" >&2
    home="$DEMO/operator-home"
    mkdir -p "$home/.ssh"
    chmod 0700 "$home" "$home/.ssh"
    {
      echo "# The demo cluster's hosts (scripts/demo-cluster.sh); their host keys are pinned."
      cat "$DEMO/ssh_config"
    } >"$home/.ssh/config"
    chmod 0600 "$home/.ssh/config"
    printf 'VELTO_DEMO_NODES=%q\nVELTO_DEMO_HOME=%q\nVELTO_DEMO_USER=%q\nVELTO_DEMO_KEY=%q\nVELTO_DEMO_ARCHIVES=%q\n' \
      "$DEMO/nodes.txt" "$home" veltokey "$DEMO/keys/id_ed25519" "$ARCHIVES"
    ;;
  down)
    bash "$ROOT/scripts/test-cluster.sh" down >&2
    ;;
  *)
    sed -n '6,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
