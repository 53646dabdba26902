#!/usr/bin/env bash
# The dashboard benchmark in a real window: starts Xvfb on a free display and runs
# bench_dashboard there (see bench/README.md).
#
#   bench/dashboard_bench.sh [build-dir]     (default: build, configured with -DVELTO_BUILD_BENCH=ON)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
BIN="$BUILD/bench/bench_dashboard"
[ -x "$BIN" ] || { echo "no $BIN (cmake --build $BUILD --target bench_dashboard)" >&2; exit 1; }
DISP=95
while [ -e "/tmp/.X11-unix/X$DISP" ] || [ -e "/tmp/.X$DISP-lock" ]; do DISP=$((DISP + 1)); done
LOG="$(mktemp)"
Xvfb ":$DISP" -screen 0 1280x1024x24 -nolisten tcp >"$LOG" 2>&1 &
XVFB=$!
trap 'kill $XVFB 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$LOG"' EXIT
for _ in $(seq 50); do DISPLAY=":$DISP" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=":$DISP" QT_QPA_PLATFORM=xcb VELTO_API=mock "$BIN" 2>/dev/null | grep -v '^\[suggestions\]'
