#!/usr/bin/env bash
# Cluster operations on test hosts, beside the floor of doing the same with plain tools.
#
#   sudo bench/cluster_bench.sh BUILD_DIR [HOSTS] [RUNS]      (default 32 hosts, 3 runs)
#   sudo bench/cluster_bench.sh BUILD_DIR --large [HOSTS]     (default 256: SSH test and agent start)
#   sudo bench/cluster_bench.sh BUILD_DIR --srun [HOSTS]      (default 32: agent start over SSH
#                                                              beside the start through srun)
#   sudo bench/cluster_bench.sh BUILD_DIR --images [HOSTS]    (default 32: image archives node to
#                                                              node, direct, and plain scp to every host)
#
# FANOUT (environment, default 32) is the window: the facade works on that many nodes at once
# (VELTO_FANOUT, fennor-cli --fanout) and the floors run that many hosts at once, as pdsh does.
#
# Needs a build with -DVELTO_BUILD_BENCH=ON (targets bench_cluster_ops, fennor-cli, the agent
# executables and container_archives). It brings up HOSTS simulated test hosts
# (scripts/test-cluster.sh), and for each run measures:
#   - agent deployment through the facade (FANOUT nodes at once) against scp of the same
#     executable plus one ssh install command per host, FANOUT hosts at once;
#   - agent start through the facade (FANOUT nodes at once, each with its tunnel) against one
#     ssh start command per host, FANOUT at once, each waiting for the agent's health answer;
#   - the whole `fennor-cli run` (session, test, deployment with images, start, one validation
#     round, report), with its peak resident memory and peak open descriptors.
# With --large it runs the SSH test and the agent start only, on HOSTS hosts. With --srun the
# hosts form a Slurm cluster (test-cluster.sh up --slurm, host 1 the login node) and the agent
# start through the facade over SSH is measured beside the start through the scheduler (one
# job, one agent per node with srun, until every agent answers through its tunnel) and the
# release of its job. With --images the five NVIDIA archives of the build, each made SIZE_MIB
# (default 16) larger by an appended member, go to every host three ways: through the facade
# node to node, through the facade from this machine to every node (VELTO_IMAGE_RELAY=0), and
# by plain scp from this machine to every host, FANOUT at once (the direct copy's floor).
# The hosts are taken down at the end.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:?usage: cluster_bench.sh BUILD_DIR [HOSTS] [RUNS] | BUILD_DIR --large [HOSTS]}" && pwd)
LARGE=0
SRUN=0
IMAGES=0
if [ "${2:-}" = --images ]; then
  IMAGES=1
  HOSTS=${3:-32}
  RUNS=1
elif [ "${2:-}" = --large ]; then
  LARGE=1
  HOSTS=${3:-256}
  RUNS=1
elif [ "${2:-}" = --srun ]; then
  SRUN=1
  HOSTS=${3:-32}
  RUNS=1
else
  HOSTS=${2:-32}
  RUNS=${3:-3}
fi
[ "$(id -u)" -eq 0 ] || { echo "cluster_bench.sh needs root (test hosts)" >&2; exit 1; }
FANOUT=${FANOUT:-32}
export VELTO_FANOUT=$FANOUT
# The test hosts share this machine's /etc: the launcher keys go below their private /opt, or
# nodes installing at the same time would replace one another's directory (and this machine's).
export VELTO_LAUNCHER_KEY_DIR=/opt/velto-agent/ssh-bench

STATE=/var/lib/velto-test-cluster
WORK=$(mktemp -d /var/tmp/velto-cluster-bench.XXXXXX)
mem_used_mib() { awk '/^MemTotal/ { t = $2 } /^MemAvailable/ { a = $2 } END { printf "%d", (t - a) / 1024 }' /proc/meminfo; }
cleanup() {
  local d0 d1
  # A benchmark stopped halfway (timeout, ^C) ends its own programs before the hosts go.
  pkill -TERM -P $$ 2>/dev/null || true
  d0=$(date +%s.%N)
  bash "$ROOT/scripts/test-cluster.sh" down >/dev/null 2>&1 || true
  d1=$(date +%s.%N)
  echo "hosts down in $(awk -v a="$d0" -v b="$d1" 'BEGIN { printf "%.2f", b - a }') s, memory in use after: $(mem_used_mib) MiB"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

echo "bringing up $HOSTS hosts..." >&2
mem_before=$(mem_used_mib)
up_start=$(date +%s.%N)
UP_ARGS=()
[ "$SRUN" = 1 ] && UP_ARGS=(--slurm)
bash "$ROOT/scripts/test-cluster.sh" up "$HOSTS" --replace --simulation "${UP_ARGS[@]}" >/dev/null
up_end=$(date +%s.%N)

# An operator home whose SSH configuration reaches the hosts.
export HOME=$WORK/home
mkdir -p "$HOME/.ssh"
cp "$STATE/ssh_config" "$HOME/.ssh/config"
chmod 700 "$HOME/.ssh"
chmod 600 "$HOME/.ssh/config"
NODES=$STATE/nodes.txt
mapfile -t ADDRS <"$NODES"

# The benchmark program runs from a directory without image archives near it, so that the
# deployment measures the agent alone; the executables come from the build's assets.
cp "$BUILD/bench/bench_cluster_ops" "$WORK/"
export VELTO_ASSETS_DIR=$BUILD/assets
AGENT=$BUILD/assets/agent/velto-agent-amd64

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# One host of the floors; the window is xargs -P, as pdsh's fan-out.
floor_deploy_one() {
  local a=$1
  scp -F "$HOME/.ssh/config" -q "$AGENT" "$a:/tmp/velto-floor-agent"
  ssh -F "$HOME/.ssh/config" -n "$a" 'if sudo -n true 2>/dev/null; then sudo -n mkdir -p /opt/velto-agent && sudo -n mv /tmp/velto-floor-agent /opt/velto-agent/velto-agent && sudo -n chmod +x /opt/velto-agent/velto-agent; else mkdir -p ~/.velto-agent && mv /tmp/velto-floor-agent ~/.velto-agent/velto-agent && chmod +x ~/.velto-agent/velto-agent; fi'
}

floor_start_one() {
  local a=$1 i=$2
  ssh -F "$HOME/.ssh/config" -n "$a" "(sudo -n pkill -x velto-agent || pkill -x velto-agent || true) 2>/dev/null; B=/opt/velto-agent/velto-agent; [ -x \$B ] || B=\$HOME/.velto-agent/velto-agent; NODE_ID=n$i A2A_PORT=9200 setsid \$B >/tmp/velto-agent.log 2>&1 </dev/null & for t in \$(seq 1 30); do curl -sf http://localhost:9200/health >/dev/null && exit 0; sleep 0.2; done; exit 1"
}
export -f floor_deploy_one floor_start_one
export AGENT

floor_deploy() {
  printf '%s\n' "${ADDRS[@]}" | xargs -P "$FANOUT" -I{} bash -c 'floor_deploy_one "$1"' _ {}
}

floor_start() {
  local i=0 a
  for a in "${ADDRS[@]}"; do i=$((i + 1)); printf '%s %s\n' "$a" "$i"; done |
    xargs -P "$FANOUT" -L1 bash -c 'floor_start_one "$1" "$2"' _
}

# Runs a command in the background and samples its peak resident memory and open descriptors.
sample_run() {
  local out=$1
  shift
  "$@" >"$out" 2>"$out.err" &
  local pid=$! hwm=0 fds=0 v n
  while kill -0 "$pid" 2>/dev/null; do
    v=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    n=$( (ls "/proc/$pid/fd" 2>/dev/null || true) | wc -l)
    if [ "${v:-0}" -gt "$hwm" ]; then hwm=$v; fi
    if [ "$n" -gt "$fds" ]; then fds=$n; fi
    sleep 0.1
  done
  local rc=0
  wait "$pid" || rc=$?
  echo "$rc $hwm $fds"
}

echo "hosts up in $(elapsed "$up_start" "$up_end") s; memory in use $mem_before MiB before, $(mem_used_mib) MiB with the hosts up"
if [ "$IMAGES" = 1 ]; then
  SIZE_MIB=${SIZE_MIB:-16}
  mkdir -p "$WORK/dist"
  head -c "${SIZE_MIB}M" /dev/urandom >"$WORK/pad"
  for f in "$BUILD"/containers/dist/*-nvidia.tar; do
    cp "$f" "$WORK/dist/"
    tar -rf "$WORK/dist/$(basename "$f")" -C "$WORK" pad
  done
  rm -f "$WORK/pad"
  echo "archives: $(ls "$WORK/dist" | wc -l) of $(stat -c %s "$(ls "$WORK"/dist/*.tar | head -n 1)") bytes"
  floor_copy_one() { scp -F "$HOME/.ssh/config" -q "$2" "$1:/tmp/velto-floor.tar" && ssh -F "$HOME/.ssh/config" -n "$1" 'rm -f /tmp/velto-floor.tar'; }
  export -f floor_copy_one
  # What this machine sent to the hosts, measured where it leaves: the bridge's own transmit
  # counter (frames the bridge forwards between hosts are not counted there).
  ARCHIVES=$(ls "$WORK"/dist/*.tar | wc -l)
  ARCHIVE_BYTES=$(stat -c %s "$(ls "$WORK"/dist/*.tar | head -n 1)")
  tx() { cat /sys/class/net/vtc-br0/statistics/tx_bytes; }
  sent() {
    awk -v a="$1" -v b="$2" -v n="$ARCHIVES" -v s="$ARCHIVE_BYTES" \
      'BEGIN { printf "%.1f MB sent by this machine, %.2f copies per archive", (b - a) / 1e6, (b - a) / n / s }'
  }
  t0=$(now)
  b0=$(tx)
  for f in "$WORK"/dist/*.tar; do
    printf '%s\n' "${ADDRS[@]}" | xargs -P "$FANOUT" -I{} bash -c 'floor_copy_one "$1" "$2"' _ {} "$f"
  done
  t1=$(now)
  b1=$(tx)
  echo "floor: scp of every archive to every host ($FANOUT at once): $(elapsed "$t0" "$t1") s, $(sent "$b0" "$b1")"
  echo "== node to node"
  b0=$(tx)
  (cd "$WORK" && VELTO_IMAGE_RELAY=1 ./bench_cluster_ops "$NODES" images "$WORK/dist")
  b1=$(tx)
  echo "node to node: $(sent "$b0" "$b1")"
  echo "== direct from this machine"
  b0=$(tx)
  (cd "$WORK" && VELTO_IMAGE_RELAY=0 ./bench_cluster_ops "$NODES" images "$WORK/dist")
  b1=$(tx)
  echo "direct: $(sent "$b0" "$b1")"
  exit 0
fi
if [ "$SRUN" = 1 ]; then
  # SRUN_ONLY=1 leaves out the start over SSH; the agent then runs from the build's assets, a
  # path every test host shares, so that nothing needs to be installed first.
  if [ "${SRUN_ONLY:-0}" = 1 ]; then
    export VELTO_BENCH_AGENT_PATH=${VELTO_BENCH_AGENT_PATH:-$AGENT}
  else
    floor_deploy
    (cd "$WORK" && ./bench_cluster_ops "$NODES" nodes-start)
  fi
  # Why nodes fail, beside the figures: the neighbour table shared by every namespace of this
  # machine refusing entries (the count is machine-wide) and steps that could not connect back
  # to srun.
  table_fulls() { ip -s ntable show name arp_cache 2>/dev/null | awk '/table_fulls/ && n == "" { n = $NF } END { print n + 0 }'; }
  fulls=$(table_fulls)
  (cd "$WORK" && ./bench_cluster_ops "$NODES" slurm-start)
  echo "neighbour table full during the srun start: $(($(table_fulls) - ${fulls:-0})) times;" \
    "slurmd logs with 'connect io' errors: $(grep -l 'connect io' "$STATE"/hosts/*/slurmd.log 2>/dev/null | wc -l)"
  exit 0
fi
if [ "$LARGE" = 1 ]; then
  # The agents are installed by a plain copy first; the facade then tests and starts.
  floor_deploy
  (cd "$WORK" && ./bench_cluster_ops "$NODES" nodes-start)
  t0=$(now)
  floor_start
  t1=$(now)
  echo "floor start (one ssh per host, $FANOUT at once): $(elapsed "$t0" "$t1") s"
  exit 0
fi

for run in $(seq 1 "$RUNS"); do
  echo "== run $run"
  # RUN_ONLY=1 leaves out the facade's stages and their floors: only the whole run (on many
  # hosts, where the run is the figure wanted).
  if [ "${RUN_ONLY:-0}" != 1 ]; then
    (cd "$WORK" && ./bench_cluster_ops "$NODES" deploy) | tee "$WORK/facade-$run.json"
    t0=$(now)
    floor_deploy
    t1=$(now)
    floor_start
    t2=$(now)
    echo "floor deploy (scp + ssh install, $FANOUT hosts at once): $(elapsed "$t0" "$t1") s"
    echo "floor start (one ssh per host, $FANOUT at once): $(elapsed "$t1" "$t2") s"
  fi

  # DEPLOY_ONLY=1 leaves out the whole run (for a quick comparison on a loaded machine).
  [ "${DEPLOY_ONLY:-0}" = 1 ] && continue
  t0=$(now)
  read -r rc hwm fds < <(sample_run "$WORK/run-$run.jsonl" env -u VELTO_ASSETS_DIR "$BUILD/src/cli/fennor-cli" run \
    --fanout "$FANOUT" --nodes "$NODES" --out-md "$WORK/report-$run.md")
  t1=$(now)
  echo "fennor-cli run: $(elapsed "$t0" "$t1") s, exit $rc, peak RSS $((hwm / 1024)) MiB, peak open fds $fds, $(wc -l <"$WORK/run-$run.jsonl") lines"
  # Each stage's line without its per-node records; the stop line whole.
  jq -c 'if .stage == "validation" then empty else (del(.reply, .nodes, .result) + {nodes_in_line: ((.nodes // .result.nodes // []) | length)}) end' \
    "$WORK/run-$run.jsonl" 2>/dev/null | cut -c1-600 || true
  echo "test results streamed: $(grep -c '"type":"test_result"' "$WORK/run-$run.jsonl" || true)"
  DB=$HOME/.local/share/velto-fennor/sessions.sqlite
  if [ -f "$DB" ]; then
    echo "results stored by the session service (step: results, nodes):"
    sqlite3 "$DB" "SELECT step, count(*), count(DISTINCT node_id) FROM step_results GROUP BY step ORDER BY min(rowid)" | sed 's/^/  /'
    echo "  total: $(sqlite3 "$DB" 'SELECT count(*) FROM step_results')"
  fi
  if [ -f "$WORK/report-$run.md" ]; then echo "report written: $(wc -c <"$WORK/report-$run.md") bytes"; else echo "no report written"; fi
  # KEEP_DIR: where the run's lines are kept (the work directory is removed at the end).
  if [ -n "${KEEP_DIR:-}" ]; then cp "$WORK/run-$run.jsonl" "$WORK/run-$run.jsonl.err" "$KEEP_DIR/" || true; fi
done
