#!/bin/bash
# Writes the kernel log of one test host (read by the dmesg and journalctl stand-ins):
# "SECONDS.MICROS<TAB>message" per line, from the host's profile and its planted faults.
#   kernel-log.sh HOST_ENV
set -eu
ARCH=x86_64 GPU_VENDOR=none GPU_COUNT=0 GPU_NAME="" SIM_FAULTS="" DRIVER_VERSION="" HOST_NAME=host
# shellcheck disable=SC1090
. "$1"
VELTO_HOST_ENV=$1 . "$(dirname "$0")/bin/gpu-common.sh"
cat <<LOG
0.000000	Linux version 6.1.0-28-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) 12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC Debian 6.1.119-1 (2024-11-22)
0.000000	Command line: BOOT_IMAGE=/boot/vmlinuz-6.1.0-28-amd64 root=UUID=5e0c1b8a-3f4e-4c59-9b7e-2d1f0a6c8e11 ro quiet iommu=pt
0.412233	pci 0000:00:00.0: [8086:09a2] type 00 class 0x060000
1.902311	EXT4-fs (nvme0n1p2): mounted filesystem with ordered data mode. Quota mode: none.
LOG
case "$GPU_VENDOR" in
  nvidia)
    echo "4.118702	nvidia: loading out-of-tree module taints kernel."
    echo "4.305519	NVRM: loading NVIDIA UNIX x86_64 Kernel Module  $DRIVER_VERSION  Fri May 31 09:35:42 UTC 2024"
    echo "5.002114	nvidia-nvlink: Nvlink Core is being initialized, major device number 510"
    ;;
  amd)
    echo "4.221940	[drm] amdgpu kernel modesetting enabled."
    for ((g = 0; g < GPU_COUNT; g++)); do
      echo "4.$((300000 + g * 1111))	amdgpu $(gpu_bdf "$g"): amdgpu: SRIOV is not enabled, VRAM: 196592M"
    done
    echo "9.480101	[drm] Initialized amdgpu 3.57.0 20150101 for all GPUs"
    ;;
esac
for f in $SIM_FAULTS; do
  case "$f" in
    xid79:gpu*)
      g=${f#xid79:gpu}
      bdf=$(gpu_bdf "$g")
      echo "5123.442101	NVRM: Xid (PCI:${bdf%.0}): 79, pid=0, name=, GPU has fallen off the bus."
      echo "5123.442190	NVRM: GPU ${bdf%.0}: GPU has fallen off the bus."
      echo "5123.442233	NVRM: A GPU crash dump has been created. If possible, please run NVRM: nvidia-bug-report.sh as root to collect this data before NVRM: the NVIDIA kernel module is unloaded."
      ;;
    ecc-uncorrectable:gpu*)
      g=${f#ecc-uncorrectable:gpu}
      bdf=$(gpu_bdf "$g")
      echo "4210.118200	NVRM: Xid (PCI:${bdf%.0}): 48, pid=1234, name=python3, An uncorrectable double bit error (DBE) has been detected on GPU in the framebuffer at partition 6, subpartition 0."
      ;;
  esac
done
