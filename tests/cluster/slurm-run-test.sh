#!/usr/bin/env bash
# fennor-cli run through the Slurm launcher on four test hosts that form a real Slurm cluster
# (scripts/test-cluster.sh up --slurm: slurmctld on host 1, the login node; munged and slurmd on
# every host). Host 4 has a GPU that fell off the bus (Xid 79, 7 of 8 GPUs seen).
#   1. the scheduler's errors before deployment: an unknown partition, a missing shared agent,
#      nodes outside a reservation; then the dashboard (tests/cluster/slurm_page_check.cpp):
#      the operator's confirmed drain, its report, Stop releasing the job;
#   2. a run with --drain-failed: host 4 fails and is drained with its first failed test and
#      the fault as reason, the job is released, no agent is left;
#   3. the allocation that never starts (host 4 drained): bounded wait, the scheduler's reason;
#   4. host 4 mended, a run over SSH with --drain-failed resumes it;
#   5. a whole run through the Slurm launcher (agent on a shared path) passes; a run stopped
#      (SIGTERM) releases its job.
#   slurm-run-test.sh BUILD_DIR
# Exit 77 where it cannot run (not root, no Slurm or munge installed).
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: slurm-run-test.sh BUILD_DIR}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
for t in slurmctld slurmd munged sbatch; do
  command -v "$t" >/dev/null || [ -x "/usr/sbin/$t" ] || { echo "skip: $t missing (scripts/setup.sh)"; exit 77; }
done
[ -f "$build/containers/dist/fennor-gpu-stress-nvidia.tar" ] || { echo "skip: no archives (build target container_archives)"; exit 77; }
. "$ROOT/tests/cluster/common.sh"
cluster_test_begin slurm-run
cluster_up 4 --replace --simulation --slurm --profiles nvidia-h100,nvidia-h100,nvidia-h100,nvidia-xid79

operator_home
login=$(sed -n 1p "$STATE/nodes.txt")
# Commands on the login node (host 1's namespaces), as root.
init1=$(pgrep -P "$(cat "$STATE/hosts/vtc-h1/pid")" | head -n 1)
onlogin() { nsenter --target "$init1" --all "$@"; }

# fennor-cli run NAME ARGS...: JSON lines in $work/NAME.jsonl, exit status in $rc.
cli() {
  local name=$1
  shift
  (cd "$work" && HOME=$work/home XDG_DATA_HOME=$work/data VELTO_CONTAINER_DIST=$build/containers/dist \
    timeout 600 "$build/src/cli/fennor-cli" run "$@" >"$work/$name.jsonl" 2>"$work/$name.err")
  rc=$?
}
# Reads the lines of a run: python3 expression over `lines` (the parsed JSON objects).
jq_py() {
  python3 -c 'import json,sys
lines=[json.loads(l) for l in open(sys.argv[1]) if l.strip().startswith("{")]
print(eval(sys.argv[2]))' "$work/$1.jsonl" "$2"
}
# Nothing of ours is left: no job in the scheduler, no agent on any host.
nothing_left() {
  local what=$1 jobs agents
  jobs=$(onlogin squeue -h -o '%i %T' 2>&1)
  [ -z "$jobs" ] && pass "$what: no job left" || fail "$what: jobs left: $jobs"
  agents=0
  for i in 1 2 3 4; do
    agents=$((agents + $(nsenter --target "$(pgrep -P "$(cat "$STATE/hosts/vtc-h$i/pid")" | head -n 1)" --pid --mount \
      pgrep -x velto-agent | wc -l)))
  done
  [ "$agents" = 0 ] && pass "$what: no agent left" || fail "$what: $agents agent(s) left running"
}
node_state() { onlogin sinfo -h -N -n "$1" -o '%T|%E' | head -n 1; }

# 1. Errors the operator can act on, before anything is installed or allocated.
# Stopped at deployment with every node refused and nothing installed (no agent, no image).
refused_before_install() {
  jq_py "$1" '[l.get("at") for l in lines if l.get("stage")=="stopped"] == ["deploy"] and not any(l.get("deployed") or l.get("stage")=="deploy_image" for l in lines)'
}
cli nopartition --nodes "$STATE/nodes.txt" --launcher slurm --partition nosuch
msg=$(jq_py nopartition '[l for l in lines if l.get("stage")=="stopped"][0]["failed_nodes"][0]["error"]')
[ "$rc" = 1 ] && [[ "$msg" == *'partition "nosuch" does not exist'* ]] && [ "$(refused_before_install nopartition)" = True ] &&
  pass "unknown partition, before deployment: $msg" ||
  fail "unknown partition: exit $rc, $msg $(tail -n 3 "$work/nopartition.err")"
cli noshared --nodes "$STATE/nodes.txt" --launcher slurm --agent-path /opt/velto-agent/nosuch
msg=$(jq_py noshared '[l for l in lines if l.get("stage")=="stopped"][0]["failed_nodes"][0]["error"]')
[ "$rc" = 1 ] && [[ "$msg" == *"no executable agent at the shared path /opt/velto-agent/nosuch"* ]] &&
  pass "shared agent path missing: $msg" || fail "shared agent path missing: exit $rc, $msg"
onlogin scontrol create reservation ReservationName=velto-half Nodes=vtc-h1,vtc-h2 StartTime=now Duration=60 \
  Users=veltokey >/dev/null
cli outside --nodes "$STATE/nodes.txt" --launcher slurm --reservation velto-half
msg=$(jq_py outside '[l for l in lines if l.get("stage")=="stopped"][0]["failed_nodes"][0]["error"]')
[ "$rc" = 1 ] && [[ "$msg" == *'nodes not in reservation "velto-half"'*10.213.1.4*10.213.1.5* ]] &&
  [ "$(refused_before_install outside)" = True ] &&
  pass "nodes outside the reservation: $msg" || fail "nodes outside the reservation: exit $rc, $msg"
onlogin scontrol delete ReservationName=velto-half
nothing_left "after the errors"

# The dashboard: the operator's dialog drains host 4 (Cancel first changes nothing), the report
# lists it, Stop releases the job. Host 4 is resumed by hand for the runs below.
if (cd "$work" && HOME=$work/home XDG_DATA_HOME=$work/data-page VELTO_CONTAINER_DIST=$build/containers/dist \
    VELTO_SLURM_STATE=$STATE QT_QPA_PLATFORM=offscreen timeout 1200 "$build/tests/slurm_page_check" \
    >"$work/page.log" 2>&1); then
  pass "dashboard: confirmed drain, report, Stop releases the job"
else
  fail "dashboard: $(grep -E 'Failure|Expected|Which is|Value of|error' "$work/page.log" | head -n 20)"
fi
nothing_left "after the dashboard"
onlogin scontrol update NodeName=vtc-h4 State=RESUME

# 2. A run through the scheduler; the Xid 79 host is drained with its reason.
cli drain --nodes "$STATE/nodes.txt" --launcher slurm --drain-failed --out-md "$work/drain.md"
job=$(jq_py drain '[l.get("slurm_job") for l in lines if l.get("stage")=="start"][0]')
[ "$rc" = 1 ] && [ -n "$job" ] && [ "$job" != None ] && pass "run in job $job fails on host 4" ||
  fail "run through the scheduler: exit $rc, job $job $(tail -n 5 "$work/drain.err")"
started=$(jq_py drain 'sum(1 for l in lines if l.get("stage")=="start" and l.get("started"))')
[ "$started" = 4 ] && pass "4 agents started by srun" || fail "$started agents started"
released=$(jq_py drain '[l.get("released") for l in lines if l.get("stage")=="release"]')
[ "$released" = "[True]" ] && pass "job released at the end of the run" || fail "release lines: $released"
state=$(node_state vtc-h4)
# The reason is the first failed test of the host and its fault (the lost GPU 3).
[[ "$state" == drain*"|velto: health."*GPU* ]] && pass "host 4 drained: $state" || fail "host 4: $state"
for n in vtc-h1 vtc-h2 vtc-h3; do
  [[ "$(node_state $n)" == idle* ]] || fail "$n not idle: $(node_state $n)"
done
grep -q "## Scheduler" "$work/drain.md" && grep -q "vtc-h4 | 10.213.1.5 | drained | velto: " "$work/drain.md" &&
  pass "the report lists the drain" || fail "report: $(grep -A4 '## Scheduler' "$work/drain.md")"
nothing_left "after the failed run"

# 3. Host 4 drained: the allocation stays pending; bounded wait with the scheduler's reason.
cli pending --nodes "$STATE/nodes.txt" --launcher slurm --slurm-wait 5
msg=$(jq_py pending '[l for l in lines if l.get("stage")=="stopped"][0]["failed_nodes"][0]["error"]')
[ "$rc" = 1 ] && [[ "$msg" == *"did not start within 5 s: PENDING (ReqNodeNotAvail"* ]] &&
  pass "pending allocation: $msg" || fail "pending allocation: exit $rc, $msg"
nothing_left "after the pending allocation"

# 4. Host 4 mended (no fault in its simulation or its tools); a run over SSH resumes it.
h4=$STATE/hosts/vtc-h4
for f in "$h4/opt/velto-agent/simulation.json" "$h4"/home/*/.velto-agent/simulation.json; do
  echo '{"profile": "h100", "faults": []}' >"$f"
done
sed -i 's/^SIM_FAULTS=.*/SIM_FAULTS=""/' "$h4/usr-local/etc/velto-host.env"
cp "$STATE/hosts/vtc-h1/usr-local/etc/velto-kernel.log" "$h4/usr-local/etc/velto-kernel.log"
cli resume --nodes "$STATE/nodes.txt" --drain-failed --login-node "$login"
changes=$(jq_py resume '[(c["node"], c["action"], c["applied"]) for l in lines if l.get("stage")=="scheduler" for c in l["changes"]]')
[ "$rc" = 0 ] && [ "$changes" = "[('vtc-h4', 'resume', True)]" ] && pass "passing run resumed host 4" ||
  fail "resume: exit $rc, changes $changes $(tail -n 5 "$work/resume.err")"
[[ "$(node_state vtc-h4)" == idle* ]] && pass "host 4 idle again" || fail "host 4: $(node_state vtc-h4)"

# 5. A whole run through the Slurm launcher passes, here with the agent on a path every node
# has (nothing installed: the file stays as it was); a run stopped from outside releases its job.
shared=$STATE/hosts/vtc-h1/opt/velto-agent/velto-agent
before=$(stat -c '%i %Y' "$shared" 2>&1)
cli passing --nodes "$STATE/nodes.txt" --launcher slurm --drain-failed --agent-path /opt/velto-agent/velto-agent
changes=$(jq_py passing '[l["changes"] for l in lines if l.get("stage")=="scheduler"]')
[ "$rc" = 0 ] && [ "$changes" = "[[]]" ] && pass "a whole run through the scheduler passes, nothing changed" ||
  fail "passing run: exit $rc, changes $changes $(tail -n 5 "$work/passing.err")"
sharedlines=$(jq_py passing 'sum(1 for l in lines if l.get("stage")=="deploy" and l.get("deployed") and l.get("shared_agent")=="/opt/velto-agent/velto-agent")')
[ "$sharedlines" = 4 ] && [ "$(stat -c '%i %Y' "$shared" 2>&1)" = "$before" ] &&
  pass "shared agent path: nothing installed on 4 nodes" ||
  fail "shared agent path: $sharedlines shared deploy lines, file $before -> $(stat -c '%i %Y' "$shared" 2>&1)"
nothing_left "after the passing run"

(cd "$work" && HOME=$work/home XDG_DATA_HOME=$work/data VELTO_CONTAINER_DIST=$build/containers/dist \
  exec "$build/src/cli/fennor-cli" run --nodes "$STATE/nodes.txt" --launcher slurm >"$work/stop.jsonl" 2>"$work/stop.err") &
cli_pid=$!
for _ in $(seq 600); do
  grep -q '"stage":"validation"' "$work/stop.jsonl" 2>/dev/null && break
  kill -0 "$cli_pid" 2>/dev/null || break
  sleep 0.2
done
running=$(onlogin squeue -h -o '%T' | head -n 1)
kill -TERM "$cli_pid" 2>/dev/null
wait "$cli_pid"
rc=$?
stop=$(jq_py stop '[(l.get("at"), l.get("released")) for l in lines if l.get("stage")=="stopped"]')
[ "$running" = RUNNING ] && [ "$rc" = 1 ] && [ "$stop" = "[('signal', True)]" ] &&
  pass "stopped during validation: job released" || fail "stop: job was '$running', exit $rc, $stop"
nothing_left "after the stop"

bash "$ROOT/scripts/test-cluster.sh" down >/dev/null 2>&1
[ -e "$STATE" ] && fail "state directory left: $STATE"
pgrep -x slurmd >/dev/null && fail "a slurmd left running"
echo "$failures failure(s)"
[ "$failures" = 0 ]
