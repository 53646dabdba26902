# Shared by the stand-in tools of a test host (installed as /usr/local/lib/velto-gpu-common.sh):
# reads the host's profile and answers the identity of each GPU.
# shellcheck shell=bash
ARCH=x86_64 GPU_VENDOR=none GPU_COUNT=0 GPU_NAME="" GPU_MEMORY_MIB=0 GPU_POWER_W=0
DRIVER_VERSION="" CUDA_VERSION="" ROCM_VERSION="" SIM_FAULTS="" HOST_NAME=$(hostname 2>/dev/null || echo host)
DOCKER_NEEDS_SUDO=0
# shellcheck disable=SC1090
. "${VELTO_HOST_ENV:-/usr/local/etc/velto-host.env}"

# PCI address of GPU g (the slots of an eight-GPU board).
gpu_bdf() {
  local nv=(18 2a 3a 5d 9a ab ba db) amd=(05 15 65 75 85 95 e5 f5)
  if [ "$GPU_VENDOR" = amd ]; then echo "0000:${amd[$1]}:00.0"; else echo "0000:${nv[$1]}:00.0"; fi
}

# A stable UUID per host and GPU.
gpu_uuid() {
  local h
  h=$(printf '%s-%s' "$HOST_NAME" "$1" | md5sum | cut -c1-32)
  echo "${h:0:8}-${h:8:4}-${h:12:4}-${h:16:4}-${h:20:12}"
}

# True when GPU g is planted as lost (fallen off the bus or missing).
gpu_lost() {
  local f
  for f in $SIM_FAULTS; do
    case "$f" in "xid79:gpu$1" | "gpu-missing:gpu$1") return 0 ;; esac
  done
  return 1
}

# True when GPU g has a planted uncorrectable ECC error.
gpu_ecc_bad() {
  case " $SIM_FAULTS " in *" ecc-uncorrectable:gpu$1 "*) return 0 ;; esac
  return 1
}
