#!/usr/bin/env bash
# Starts the real application under Xvfb over the mock cluster operations (VELTO_API=mock)
# and saves a PNG of each wizard state and of the dashboard (before, during and after a run, a
# suggestion, the node view, the report preview) to docs/screenshots/. It drives the window with
# xdotool: clicks on the wizard's controls and, in the file dialog, ctrl+L and a typed path.
#
#   scripts/screenshots.sh [build-dir]     (default: build)
#
# Needs xvfb, xdotool, x11-utils and imagemagick (scripts/setup.sh installs them).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
APP="$BUILD/src/app/velto-fennor"
OUT="$ROOT/docs/screenshots"
[ -x "$APP" ] || { echo "no application at $APP (build the velto-fennor target first)" >&2; exit 1; }
mkdir -p "$OUT"

WORK="$(mktemp -d)"
XVFB_PID=""
APP_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A free display number.
DISP=90
while [ -e "/tmp/.X11-unix/X$DISP" ] || [ -e "/tmp/.X$DISP-lock" ]; do DISP=$((DISP + 1)); done
Xvfb ":$DISP" -screen 0 1280x1024x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
export DISPLAY=":$DISP"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

printf '10.0.0.11\n10.0.0.12\n10.0.0.13\ngpu-node-04.lab\n' >"$WORK/nodes.txt"
printf '10.0.0.11\nrack_7 gpu\n-gateway\n' >"$WORK/hosts-with-typos.txt"

WIN=""
start_app() {  # extra environment as arguments
  env VELTO_API=mock VELTO_MOCK_DELAY_MS=3000 "$@" "$APP" >"$WORK/app.log" 2>&1 &
  APP_PID=$!
  WIN=""
  for _ in $(seq 100); do
    WIN="$(xdotool search --onlyvisible --name '^Velto Fennor$' 2>/dev/null | head -1 || true)"
    [ -n "$WIN" ] && break
    sleep 0.1
  done
  [ -n "$WIN" ] || { echo "the window did not appear" >&2; cat "$WORK/app.log" >&2; exit 1; }
  sleep 1
}
stop_app() { kill "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; APP_PID=""; }
shot() { sleep "${2:-0.8}"; import -window "$WIN" "$OUT/$1.png"; echo "saved docs/screenshots/$1.png"; }
click() { xdotool mousemove --window "$WIN" "$1" "$2" click 1; }
# Answers the open file dialog with a path.
choose() {
  sleep 1
  xdotool key ctrl+l
  sleep 0.3
  xdotool type --delay 10 "$1"
  xdotool key Return
}

# Wizard layout (logical pixels): the step's first button sits at y 154; the SSH toggle at
# 200, 68 lower below a chosen file's tile.
start_app
shot 01-upload-empty
click 240 154; choose "$WORK/hosts-with-typos.txt"
shot 02-upload-invalid-hosts
click 240 154; choose "$WORK/nodes.txt"
shot 03-upload-file-chosen
click 80 268
shot 04-upload-ssh-open
xdotool mousemove --window "$WIN" 200 340 click 1   # the User field
xdotool type --delay 10 "ops"
xdotool key Return                                  # Upload & Verify
shot 05-upload-verifying 1
sleep 3.5                                           # SSH check, then the deploy step
click 240 154                                       # Deploy Agents
shot 06-deploying 1
sleep 3.5                                           # deployed; the start step runs by itself
shot 07-starting 1
sleep 3                                             # agents running, workers being discovered
shot 08-started 0.5
sleep 5                                             # discovery, transition
shot 09-dashboard 0.5
# The dashboard (844x825, wide form): the run card's button at 250,189, the first issue card at
# 660,420, the node view button at 780,42, the report control at 660,229, the IP list at 660,138.
click 250 189                                       # Start Validation
shot 12-dashboard-running 2.5
sleep 12                                            # the first round fails; suggestions arrive
click 660 420                                       # open the first card's suggestion
shot 13-dashboard-failed-suggestion 1
click 780 42                                        # the node view
sleep 1
click 84 180                                        # the failed gpu-node-2
shot 14-node-view 1
xdotool key Escape
sleep 0.5
click 250 189                                       # Retry Validation: the second round passes
sleep 12
click 660 229                                       # Generate Report
shot 15-report-preview 2.5
xdotool key Escape
sleep 0.5
click 660 138                                       # the dashboard's IP list
sleep 0.5
xdotool key Return                                  # the dialog's Choose File (focused)
choose "$WORK/hosts-with-typos.txt"
shot 11-node-list-dialog 1
stop_app

# A start that fails on one node: the start step's error and Retry.
start_app VELTO_MOCK_FAIL=start VELTO_MOCK_DELAY_MS=300
click 240 154; choose "$WORK/nodes.txt"
sleep 1
xdotool key Return
sleep 2
click 240 154
sleep 3
shot 10-start-failed
stop_app

# Agents started through Slurm: the demonstration plays the scheduler. After the failed first
# round, "Hand Verdicts to Slurm" lists the failed nodes with their reasons; Confirm drains them.
start_app VELTO_MOCK_DELAY_MS=300
click 240 154; choose "$WORK/nodes.txt"
sleep 1
click 80 268                                        # SSH settings
sleep 0.5
click 100 495                                       # Start agents with Slurm
sleep 0.5
xdotool mousemove --window "$WIN" 200 340 click 1   # the User field
xdotool key Return                                  # Upload & Verify
sleep 2
click 240 154                                       # Deploy Agents
sleep 6                                             # deployed, started, discovered: the dashboard
click 250 189                                       # Start Validation
sleep 20                                            # the first round fails (slower under load)
click 162 241                                       # Hand Verdicts to Slurm
shot 16-scheduler-verdicts 1.5
click 591 511                                       # Confirm
shot 17-scheduler-verdicts-applied 1.5
stop_app
