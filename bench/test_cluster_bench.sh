#!/usr/bin/env bash
# Cost of the test hosts (run as root): for each host count (default 4 32 256), the time of
# `scripts/test-cluster.sh up N --simulation` and of `down`, the memory the hosts hold once up
# (the summed proportional set size of their processes, shared pages split among them), their process
# count, and the time to reach every host with one ssh command (`hostname`), 32 at a time.
# Prints one line per count and checks that down left nothing behind.
#
# Usage: bench/test_cluster_bench.sh [COUNT...]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCRIPT="$ROOT/scripts/test-cluster.sh"
STATE=${VELTO_TEST_CLUSTER_DIR:-/var/lib/velto-test-cluster}
[ "$(id -u)" -eq 0 ] || { echo "run as root (the test hosts need it)" >&2; exit 2; }
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(4 32 256)
bash "$SCRIPT" status >/dev/null 2>&1 && { echo "a test cluster is up; take it down first" >&2; exit 2; }

now() { date +%s.%N; }

printf '%6s %9s %9s %12s %9s %11s\n' hosts up_s down_s pss_sum_MiB processes ssh_all_s
for n in "${counts[@]}"; do
  bash "$SCRIPT" down >/dev/null 2>&1 || true
  t0=$(now)
  bash "$SCRIPT" up "$n" --simulation 2>/dev/null
  t1=$(now)
  sleep 1
  pids=$(for ns in $(ip netns list | awk '{print $1}' | grep -E '^vtc-h[0-9]+$'); do ip netns pids "$ns"; done)
  procs=$(echo "$pids" | grep -c . || true)
  pss=$(for p in $pids; do cat "/proc/$p/smaps_rollup" 2>/dev/null; done | awk '/^Pss:/ {s += $2} END {print s + 0}')
  t2=$(now)
  xargs -P 32 -I{} ssh -F "$STATE/ssh_config" -o BatchMode=yes {} hostname <"$STATE/nodes.txt" >/dev/null
  t3=$(now)
  t4=$(now)
  bash "$SCRIPT" down 2>/dev/null
  t5=$(now)
  left=$(ip netns list | grep -c '^vtc-h' || true)
  [ "$left" -eq 0 ] || echo "down left $left namespaces" >&2
  awk -v n="$n" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" -v t4="$t4" -v t5="$t5" \
    -v pss="$((pss / 1024))" -v procs="$procs" \
    'BEGIN { printf "%6d %9.2f %9.2f %12d %9d %11.2f\n", n, t1 - t0, t5 - t4, pss, procs, t3 - t2 }'
done
