#!/usr/bin/env bash
# fennor-cli run --isolation adaptive on five test hosts whose workloads run for real (podman
# with runc, the CPU images), with one planted fault the isolation must name exactly:
#   slow-host    host 3 (profile cpu-slow-inference): each of its inference containers gets 1 %
#                of one CPU (its other workloads run at full speed, so the run ends in minutes)
#   shaped-host  host 3 (cpu-shaped): everything it sends leaves eth0 at 16 Mbit/s
#   shaped-pair  hosts 2 and 4 (cpu-shaped-pair): only what they send to each other is shaped;
#                each is healthy alone and with any other host
# The run fails, the isolation names that host (or that pair) and nothing else, its forecast and
# actual rounds are reported, and nothing is left on the machine afterwards.
#   real-isolation-test.sh BUILD_DIR SCENARIO     (needs the CPU archives: build target cpu_images)
# Exit 77 where it cannot run (not root, no podman, no archives, no test hosts) and without
# VELTO_REAL_ISOLATION=1.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: real-isolation-test.sh BUILD_DIR SCENARIO}" && pwd)
scenario=${2:?usage: real-isolation-test.sh BUILD_DIR slow-host|shaped-host|shaped-pair}
case "$scenario" in
  slow-host) profiles=cpu-h100,cpu-h100,cpu-slow-inference,cpu-h100,cpu-h100; expect="node gpu-node-03" ;;
  shaped-host) profiles=cpu-h100,cpu-h100,cpu-shaped,cpu-h100,cpu-h100; expect="node gpu-node-03" ;;
  shaped-pair) profiles=cpu-h100,cpu-shaped-pair,cpu-h100,cpu-shaped-pair,cpu-h100; expect="pair gpu-node-02 gpu-node-04" ;;
  *) echo "unknown scenario '$scenario'"; exit 2 ;;
esac
dist=$build/containers/cpu-dist
# A shaped link is a fault of the burn-in alone: the images go from this machine to every host,
# not node to node, where a 130 MB archive relayed over the shaped link would take minutes.
case "$scenario" in shaped-*) export VELTO_IMAGE_RELAY=0 ;; esac
# Opt-in: each scenario is a whole run on five hosts under the test-host lock (figures in
# tests/cluster/README.md), too long to add to every suite run beside real_run_test.
[ "${VELTO_REAL_ISOLATION:-}" = 1 ] || { echo "skip: set VELTO_REAL_ISOLATION=1 to run the isolation on real workloads"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
command -v podman >/dev/null && command -v runc >/dev/null || { echo "skip: podman/runc missing (scripts/setup.sh)"; exit 77; }
[ -f "$dist/fennor-gpu-stress-nvidia.tar" ] || { echo "skip: no CPU archives in $dist (build target cpu_images)"; exit 77; }
. "$ROOT/tests/cluster/common.sh"
cluster_test_begin real-isolation
cluster_up 5 --replace --simulation --profiles "$profiles"

operator_home "$dist"
t0=$EPOCHREALTIME
# Each line of the run stamped as it arrives: where the time went (stages, steps, isolation).
(cd "$work" && HOME=$work/home XDG_DATA_HOME=$work/data timeout "${VELTO_REAL_RUN_LIMIT_S:-900}" "$build/src/cli/fennor-cli" run \
  --nodes "$STATE/nodes.txt" --isolation adaptive --out-md "$work/report.md" 2>"$work/err.txt"; echo "$?" >"$work/rc") |
  while IFS= read -r line; do printf '%s\t%s\n' "$EPOCHREALTIME" "$line"; done >"$work/stamped.tsv"
rc=$(cat "$work/rc")
cut -f2- "$work/stamped.tsv" >"$work/out.jsonl"
python3 - "$work/stamped.tsv" "$t0" <<'PY'
import json, sys
t0 = float(sys.argv[2]); prev = t0; seen = set()
for raw in open(sys.argv[1]):
    stamp, _, text = raw.rstrip("\n").partition("\t")
    try: d = json.loads(text)
    except ValueError: continue
    ev = d.get("event") if isinstance(d.get("event"), dict) else {}
    stage = d.get("stage")
    if stage == "validation" and ev.get("type") in ("step_start", "step_result", "bisection", "validation_complete"):
        what = f'{ev.get("type")} {ev.get("step", "")} {ev.get("message", "") if ev.get("type") == "bisection" else ""}'
    elif stage not in ("validation", None) and stage not in seen:
        seen.add(stage); what = stage
    else:
        continue
    print(f"figure: time {float(stamp) - t0:7.1f} s (+{float(stamp) - prev:6.1f}) {what.strip()[:160]}")
    prev = float(stamp)
PY
cp "$work/out.jsonl" "${VELTO_REAL_RUN_KEEP:-/dev/null}" 2>/dev/null
echo "figure: fennor-cli run --isolation adaptive on 5 hosts ($scenario): $(awk -v a="$EPOCHREALTIME" -v b="$t0" 'BEGIN { printf "%.1f", a - b }') s, exit $rc"
[ "$rc" = 1 ] || fail "exit status $rc (the planted fault should fail the validation)"

python3 - "$work/out.jsonl" "$work/report.md" "$expect" "$STATE/nodes.txt" <<'PY' || failures=$((failures + 1))
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip().startswith("{")]
events = [l["event"] for l in lines if l.get("stage") == "validation"]
results = [e["data"] for e in events if e.get("type") == "test_result"]
bisect = [e for e in events if e.get("type") == "bisection"]
kind, *want = sys.argv[3].split()
ok = True
def check(cond, what):
    global ok
    print(("ok: " if cond else "FAIL: ") + what)
    ok = ok and cond
for b in bisect: print("  isolation:", b.get("message"))
for r in results:
    if r["status"] != "PASSED":
        print("  not passed:", r.get("node"), r["test_id"], r["status"], r["metrics"].get("detail", ""))
nodes = {b["data"]["isolated_node"] for b in bisect if b.get("data", {}).get("isolated_node")}
pairs = {tuple(sorted(b["data"]["isolated_pair"])) for b in bisect if b.get("data", {}).get("isolated_pair")}
if kind == "node":
    check(nodes == set(want) and not pairs, f"isolation named nodes {sorted(nodes)} and pairs {sorted(pairs)}; expected {want}")
else:
    check(pairs == {tuple(sorted(want))} and not nodes, f"isolation named pairs {sorted(pairs)} and nodes {sorted(nodes)}; expected the pair {want}")
done = [b["data"] for b in bisect if "forecast" in b.get("data", {}) and "actual" in b.get("data", {})]
check(bool(done), "forecast and actual reported: " + "; ".join(f'forecast {d["forecast"]} actual {d["actual"]}' for d in done))
workload = [r for r in results if r["test_id"].split(".")[0] in ("stress", "burn_in", "inference", "training")]
check(workload and not any(r.get("simulated") for r in workload), f"{len(workload)} workload results, all from real containers")
import os
report = open(sys.argv[2]).read() if os.path.exists(sys.argv[2]) else ""  # none when the run was stopped
# The report writes a node by its address (gpu-node-NN is the NN-th line of the node list).
addresses = [l.strip() for l in open(sys.argv[4]) if l.strip() and not l.startswith("#")]
def named_in_report(node):
    address = addresses[int(node.rsplit("-", 1)[1]) - 1]
    return node in report or address in report.split("Fault Isolation\n", 1)[-1]
# "### 5.2 Fault Isolation" in a report composed here, "## Fault Isolation" after the service's.
check("Fault Isolation\n" in report and all(named_in_report(w) for w in want),
      "the report's fault isolation names " + ", ".join(want))
sys.exit(0 if ok else 1)
PY
[ $? = 0 ] || tail -n 20 "$work/err.txt"

bash "$ROOT/scripts/test-cluster.sh" down >/dev/null 2>&1
[ -e "$STATE" ] && fail "state directory left: $STATE"
find /sys/fs/cgroup -maxdepth 3 -name 'velto-tc-*' 2>/dev/null | grep -q . && fail "cgroups left"
grep -q "velto-test-cluster" /proc/mounts && fail "mounts left"
echo "$failures failure(s)"
[ "$failures" = 0 ]
