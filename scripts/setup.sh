#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qml6-module-qtqml-workerscript qml6-module-qtquick-shapes qml6-module-qt-labs-platform
  qml6-module-qtqml qml6-module-qtqml-models
  libqt6svg6 qt6-qpa-plugins
  qcoro-qt6-dev
  libssh-dev libhpdf-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev
  qt6-httpserver-dev libqt6sql6-sqlite libqt6sql6-psql postgresql
  # The session store writes bulk rows through the databases' own client libraries.
  libsqlite3-dev libpq-dev
  openssh-client openssh-server poppler-utils
  # What the nodes' side of the tests runs (the loopback sshd's sessions and the test hosts):
  # the agent start probes with curl and detaches with setsid; installs go through sudo.
  curl sudo procps util-linux coreutils hostname iproute2 openssl tar findutils grep gawk passwd
  fonts-material-design-icons-iconfont
  qml6-module-qt-labs-folderlistmodel
  xvfb xauth xdotool x11-utils imagemagick
  # The test hosts' real container runtime and the CPU workload images' Debian root.
  podman runc debootstrap
  # The Slurm launcher's tests: a scheduler on the test hosts (slurmctld on the login node,
  # slurmd and munged on every host; scripts/test-cluster.sh up --slurm).
  slurmctld slurmd slurm-client munge
  # The CPU workloads' GEMM (fennor-cpu-bench, also run directly by the tests) through OpenBLAS.
  libopenblas0
  g++-aarch64-linux-gnu qemu-user-static
  # The bounded fuzzing in CI (scripts/fuzz.sh): clang with the libFuzzer and sanitizer runtimes.
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
