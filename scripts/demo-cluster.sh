#!/usr/bin/env bash
# The demo cluster: four test hosts on this machine (scripts/test-cluster.sh) whose agents
# simulate their GPUs: two healthy NVIDIA nodes, a healthy AMD node and an NVIDIA node whose
# GPU 3 fell off the bus (Xid 79), so a validation shows both a passing and a failing node.
#
#   scripts/demo-cluster.sh up     brings the hosts up and prints, as shell assignments:
#                                   VELTO_DEMO_NODES  node list file for the upload
#                                   VELTO_DEMO_HOME   an operator home whose .ssh/config reaches
#                                                     the hosts (run the application with HOME=it)
#                                   VELTO_DEMO_USER, VELTO_DEMO_KEY  the SSH user and key file
#   scripts/demo-cluster.sh down   takes everything down again
#
# Needs root, like the test hosts. State lives in VELTO_DEMO_DIR (default
# /var/lib/velto-demo-cluster); the operator's own ~/.ssh is never read or written.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEMO=${VELTO_DEMO_DIR:-/var/lib/velto-demo-cluster}
PROFILES=nvidia-h100,nvidia-h100,amd-mi300x,nvidia-xid79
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
    printf 'VELTO_DEMO_NODES=%q\nVELTO_DEMO_HOME=%q\nVELTO_DEMO_USER=%q\nVELTO_DEMO_KEY=%q\n' \
      "$DEMO/nodes.txt" "$home" veltokey "$DEMO/keys/id_ed25519"
    ;;
  down)
    bash "$ROOT/scripts/test-cluster.sh" down >&2
    ;;
  *)
    sed -n '6,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
