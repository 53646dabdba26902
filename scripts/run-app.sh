#!/usr/bin/env bash
# Installs what is missing, builds the application (with the agent executables and the
# workload image archives it deploys) and starts it.
#
#   ./scripts/run-app.sh           the application
#   ./scripts/run-app.sh --demo    the same, with a demo cluster of four local test hosts
#                                  (needs root; torn down when the application exits)
set -euo pipefail
cd "$(dirname "$0")/.."
demo=0
args=()
for a in "$@"; do
  if [ "$a" = --demo ]; then demo=1; else args+=("$a"); fi
done
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" --parallel "${JOBS:-2}"
app="$BUILD_DIR/src/app/velto-fennor"
if [ "$demo" = 0 ]; then
  exec "$app" ${args[@]+"${args[@]}"}
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "run-app.sh --demo needs root: the demo hosts are network namespaces with their own sshd." >&2
  exit 1
fi
# The CPU workload images, so that the demo hosts run every workload for real (the Debian root
# is cached under ~/.cache/velto-images; the first build needs Debian's mirror, about 8 minutes).
if [ "${VELTO_DEMO_SIMULATED:-0}" != 1 ] && ! cmake --build "$BUILD_DIR" --target cpu_images; then
  echo "run-app.sh: the CPU workload images could not be built; the demo simulates the workloads." >&2
fi
trap 'bash scripts/demo-cluster.sh down' EXIT
eval "$(bash scripts/demo-cluster.sh up)"
echo "Demo cluster is up. Upload this node list in the first step: $VELTO_DEMO_NODES" >&2
echo "(leave User, Port, Password and Identity File empty: the demo's SSH configuration has them)" >&2
# The application's own display settings come from the real home; SSH reads the demo's.
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
# The demo's workload archives (the CPU images, when its hosts run them for real).
[ -n "${VELTO_DEMO_ARCHIVES:-}" ] && export VELTO_CONTAINER_DIST="$VELTO_DEMO_ARCHIVES"
HOME="$VELTO_DEMO_HOME" XDG_CONFIG_HOME="$config_home" XDG_DATA_HOME="$data_home" "$app" ${args[@]+"${args[@]}"}
