#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_BUILD_TESTS=ON
cmake --build "$BUILD_DIR" --parallel "${JOBS:-2}"
# The CPU workload images for the tests with real containers (real_workloads_test,
# real_run_test): the Debian root is cached under ~/.cache/velto-images by the hash of its
# recipe (the first build needs root and Debian's mirror, about 8 minutes; later ones repack
# in seconds). Without root the two tests skip; in CI (root, mirror reachable) a failed build
# fails the run rather than letting them skip unseen.
if [ "$(id -u)" -eq 0 ]; then
  if ! cmake --build "$BUILD_DIR" --target cpu_images; then
    echo "run-tests: the CPU workload images could not be built" >&2
    [ -z "${CI:-}" ] || exit 1
  fi
fi
QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 900
