#!/usr/bin/env bash
# fennor-cli run through every round on four test hosts whose workloads run for real (podman
# with runc, the CPU images, profile cpu-h100), one of them (profile cpu-slow-infer) slowed
# below the floors by a CPU quota on its inference and collectives containers: the healthy
# hosts pass their workload tests with figures they computed, the slowed host fails the
# inference round with its figure beside the floor and the multi-node burn-in, bisection of the
# inference round isolates exactly that host, the training round passes across all four; the
# report is written; nothing is left on the machine afterwards. Prints where the time went.
#   real-run-test.sh BUILD_DIR     (needs the CPU archives: build target cpu_images)
# Exit 77 where it cannot run (not root, no podman, no archives).
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: real-run-test.sh BUILD_DIR}" && pwd)
dist=$build/containers/cpu-dist
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
command -v podman >/dev/null && command -v runc >/dev/null || { echo "skip: podman/runc missing (scripts/setup.sh)"; exit 77; }
[ -f "$dist/fennor-gpu-stress-nvidia.tar" ] || { echo "skip: no CPU archives in $dist (build target cpu_images)"; exit 77; }
. "$ROOT/tests/cluster/common.sh"
cluster_test_begin real-run
# Host 4 (profile cpu-slow-infer): each of its inference and collectives containers gets 2 %
# of one CPU (the shim's --cpus); its other containers, the host itself, conmon and runc stay
# fast. Slowed in every kind of workload, the host would fail the training round as well and
# its bisection would run the round four more times, each waiting for the slowed host: one
# bisected round shows what the second would.
tu=$EPOCHREALTIME
cluster_up 4 --replace --simulation --profiles cpu-h100,cpu-h100,cpu-h100,cpu-slow-infer

# The operator side: an SSH configuration that reaches the hosts, and the CPU archives where
# deployment looks first (containers/dist beside the working directory).
operator_home "$dist"
t0=$EPOCHREALTIME
echo "figure: hosts up in $(awk -v a="$t0" -v b="$tu" 'BEGIN { printf "%.1f", a - b }') s"
# Each line of the run stamped as it arrives, so that the test can say where the time went.
(cd "$work" && HOME=$work/home XDG_DATA_HOME=$work/data timeout "${VELTO_REAL_RUN_LIMIT_S:-600}" "$build/src/cli/fennor-cli" run --nodes "$STATE/nodes.txt" \
  --out-md "$work/report.md" 2>"$work/err.txt"; echo "$?" >"$work/rc") |
  while IFS= read -r line; do printf '%s\t%s\n' "$EPOCHREALTIME" "$line"; done >"$work/stamped.tsv"
rc=$(cat "$work/rc")
cut -f2- "$work/stamped.tsv" >"$work/out.jsonl"
python3 - "$work/stamped.tsv" "$t0" <<'PY'
import json, sys
t0 = float(sys.argv[2]); marks = []
for raw in open(sys.argv[1]):
    stamp, _, text = raw.rstrip("\n").partition("\t")
    try: d = json.loads(text)
    except ValueError: continue
    ev = d.get("event", {}) if isinstance(d.get("event"), dict) else {}
    stage = d.get("stage")
    if stage == "validation" and ev.get("type") in ("step_start", "step_result", "validation_complete"):
        marks.append((float(stamp), f'{ev.get("type")} {ev.get("step", "")}'))
    elif stage in ("session", "node_test", "deploy", "deploy_image", "start", "discover", "report") and stage not in [m[1] for m in marks]:
        marks.append((float(stamp), stage))
prev = t0
for t, what in marks:
    print(f"figure: time {t - t0:7.1f} s (+{t - prev:6.1f}) {what}")
    prev = t
PY
cp "$work/out.jsonl" "${VELTO_REAL_RUN_KEEP:-/dev/null}" 2>/dev/null
echo "figure: fennor-cli run on 4 hosts with real containers: $(awk -v a="$EPOCHREALTIME" -v b="$t0" 'BEGIN { printf "%.1f", a - b }') s, exit $rc"
[ "$rc" = 1 ] || fail "exit status $rc (the slowed host should fail the validation)"

python3 - "$work/out.jsonl" "$work/report.md" <<'PY' || failures=$((failures + 1))
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip().startswith("{")]
results = [l["event"]["data"] for l in lines if l.get("stage") == "validation" and l["event"].get("type") == "test_result"]
bisect = [l["event"] for l in lines if l.get("stage") == "validation" and l["event"].get("type") == "bisection"]
ok = True
def check(cond, what):
    global ok
    print(("ok: " if cond else "FAIL: ") + what)
    ok = ok and cond
loaded = [l for l in lines if l.get("stage") == "deploy_image" and l.get("loaded")]
check(len(loaded) == 20, f"{len(loaded)} of 20 archives loaded with docker load")
slowed = [r for r in results if r.get("node") == "gpu-node-04" and r["test_id"] == "inference.llama31_8b.single_node"]
check(slowed and slowed[0]["status"] == "FAILED", "the slowed host fails: " + (slowed[0]["metrics"].get("detail", "") if slowed else "no result"))
workload = [r for r in results if r["test_id"].split(".")[0] in ("stress", "burn_in", "inference", "training") and r["test_id"] != "stress.ecc_delta"]
real = [r for r in workload if not r.get("simulated")]
check(len(workload) > 0 and len(real) == len(workload), f"{len(real)} of {len(workload)} workload results from real containers")
for tid, key in [("stress.gemm", "tflops_min"), ("stress.hbm_bandwidth", None), ("inference.llama31_8b.single_node", "tokens_per_second"),
                 ("training.llama31_8b.single_node", "tokens_per_second")]:
    rs = [r for r in results if r["test_id"] == tid and r.get("node") != "gpu-node-04"]
    check(len(rs) >= 3 and all(r["status"] == "PASSED" for r in rs[:3]), f"{tid} on the healthy hosts: " + ", ".join(f'{r["status"]} {r["metrics"].get("detail", "")}' for r in rs[:3]))
    if key:
        check(len(rs) >= 3 and all(isinstance(r["metrics"].get(key), (int, float)) and r["metrics"][key] > 0 for r in rs[:3]), f"{tid}: {key} computed")
# Across all four hosts the burn-in holds the slowed host too: every rank has a computed
# figure (the agent's bus_bandwidth_gbps; wrong values would have ended it without one), and
# the group is judged on it.
ar = [r for r in results if r["test_id"] == "burn_in.allreduce"]
check(len(ar) >= 4 and all(isinstance(r["metrics"].get("bus_bandwidth_gbps"), (int, float)) and r["metrics"]["bus_bandwidth_gbps"] > 0 for r in ar[:4]),
      "burn_in.allreduce computed and checked on every rank: " + ", ".join(f'{r["status"]} {r["metrics"].get("detail", "")}' for r in ar[:4]))
per_node = [r for r in results if isinstance(r["metrics"].get("tokens_per_second_per_node"), list)]
check(per_node and all(len(r["metrics"]["tokens_per_second_per_node"]) >= 2 for r in per_node),
      "inference across nodes reports every node's figure: " + "; ".join(str(r["metrics"]["tokens_per_second_per_node"]) for r in per_node[:3]))
# Host 4's training containers are not slowed: the training round passes on all four hosts,
# its tests across nodes meeting at a rendezvous of the whole cluster, and is not bisected.
steps = {l["event"].get("step"): l["event"].get("status") for l in lines if l.get("stage") == "validation" and l["event"].get("type") == "step_result"}
train = [r for r in results if r["test_id"] == "training.llama31_8b.multi_node"]
check(steps.get("R3") == "pass" and len(train) == 4 and all(r["status"] == "PASSED" for r in train),
      "training across the four hosts passes: " + ", ".join(f'{r["node"]} {r["metrics"].get("tokens_per_second")}' for r in train))
check(steps.get("R2") == "fail" and steps.get("R5") == "fail", f"the inference and burn-in rounds fail: {steps}")
rounds = sorted({r["test_id"].split(".")[0] for r in results})
check({"stress", "burn_in", "inference", "training"} <= set(rounds), f"results of every workload round: {rounds}")
iso = [b["data"]["isolated_node"] for b in bisect if b.get("data", {}).get("isolated_node")]
for b in bisect: print("  bisection:", b.get("message"))
check(iso and set(iso) == {"gpu-node-04"} and {b.get("step") for b in bisect} == {"R2"}, f"bisection of the inference round isolated {iso}")
report = open(sys.argv[2]).read()
check("gpu-node-04" in report and "tokens/s" in report, "report written with the figures")
sys.exit(0 if ok else 1)
PY
[ $? = 0 ] || cat "$work/err.txt" | tail -n 20

bash "$ROOT/scripts/test-cluster.sh" down >/dev/null 2>&1
[ -e "$STATE" ] && fail "state directory left: $STATE"
find /sys/fs/cgroup -maxdepth 3 -name 'velto-tc-*' 2>/dev/null | grep -q . && fail "cgroups left"
grep -q "velto-test-cluster" /proc/mounts && fail "mounts left"
echo "$failures failure(s)"
[ "$failures" = 0 ]
