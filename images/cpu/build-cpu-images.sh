#!/usr/bin/env bash
# The CPU forms of the workload images, built offline from Debian's packages: one minimal
# Debian root (debootstrap) with OpenBLAS, fennor-workload as entry point and fennor-cpu-bench
# (our CPU tools), written as one docker-archive carrying the ten names deployment loads (the
# same image under every kind's and vendor's name, told apart by the test it is given), with
# the ten archive names as hard links to it.
#
#   build-cpu-images.sh WORKLOAD_BIN CPU_BENCH_BIN OUTDIR
#
# The Debian root is cached under VELTO_IMAGE_CACHE (default ~/.cache/velto-images), in a
# directory named after the hash of this recipe: a second build only repacks (seconds).
# Needs root (debootstrap) and Debian's mirror for the first build of a recipe.
set -euo pipefail
workload=${1:?usage: build-cpu-images.sh WORKLOAD_BIN CPU_BENCH_BIN OUTDIR}
bench=${2:?usage}
out=${3:?usage}
SUITE=bookworm
MIRROR=${VELTO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
PACKAGES=libopenblas0-pthread
cache=${VELTO_IMAGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velto-images}
recipe=$(printf '%s\n' "$SUITE" "$PACKAGES" "$(sed -n '/^# ---- root/,/^# ---- end root/p' "$0")" | sha256sum | cut -c1-16)
root=$cache/debian-$recipe

# ---- root
if [ ! -e "$root/.complete" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "build-cpu-images: the first build of a Debian root needs root (debootstrap)" >&2; exit 77; }
  command -v debootstrap >/dev/null || { echo "build-cpu-images: debootstrap missing (scripts/setup.sh)" >&2; exit 77; }
  rm -rf "$root.part"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$root.part" "$MIRROR" >"$cache/debootstrap-$recipe.log" 2>&1 ||
    { echo "build-cpu-images: debootstrap failed, see $cache/debootstrap-$recipe.log" >&2; exit 1; }
  # What a workload never uses: package caches, documentation (each package's copyright file
  # stays), locales.
  rm -rf "$root.part"/var/cache/apt/* "$root.part"/var/lib/apt/lists/* \
    "$root.part"/usr/share/man "$root.part"/usr/share/info "$root.part"/usr/share/locale "$root.part"/var/log/*
  find "$root.part/usr/share/doc" -mindepth 1 ! -name copyright ! -type d -delete
  find "$root.part/usr/share/doc" -mindepth 1 -type d -empty -delete
  touch "$root.part/.complete"
  mv "$root.part" "$root"
fi
# ---- end root

work=$(mktemp -d "${TMPDIR:-/tmp}/velto-cpu-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
TARFLAGS=(--sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=gnu)
# The image's own files on top of the root, as a second layer.
mkdir -p "$work/top/opt/fennor/bin"
install -m 0755 "$workload" "$work/top/opt/fennor/bin/fennor-workload"
install -m 0755 "$bench" "$work/top/opt/fennor/bin/fennor-cpu-bench"
mkdir -p "$work/image"
tar -C "$root" "${TARFLAGS[@]}" --exclude=./.complete -cf "$work/base.tar" .
tar -C "$work/top" "${TARFLAGS[@]}" -cf "$work/top.tar" opt
base_sha=$(sha256sum "$work/base.tar" | cut -c1-64)
top_sha=$(sha256sum "$work/top.tar" | cut -c1-64)
mkdir -p "$work/image/$base_sha" "$work/image/$top_sha"
mv "$work/base.tar" "$work/image/$base_sha/layer.tar"
mv "$work/top.tar" "$work/image/$top_sha/layer.tar"

# One image under the ten names deployment loads: one archive whose manifest carries every
# name, and the ten files deployment looks for as hard links to it (one copy on disk; loading
# any of them on a node gives all ten names, the layers stored once).
tags=()
for vendor in nvidia amd; do
  for kind in inference training gpu-stress collectives network; do tags+=("\"velto/fennor-$kind:$vendor\""); done
done
cfg=$(printf '{"architecture":"amd64","os":"linux","created":"1970-01-01T00:00:00Z","config":{"Entrypoint":["/opt/fennor/bin/fennor-workload"],"Env":["PATH=/opt/fennor/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin","VELTO_IMAGE_FORM=cpu","VELTO_TOOL_DIR=/opt/fennor/bin"],"Labels":{"org.velto.form":"cpu"}},"rootfs":{"type":"layers","diff_ids":["sha256:%s","sha256:%s"]}}' "$base_sha" "$top_sha")
cfg_sha=$(printf '%s' "$cfg" | sha256sum | cut -c1-64)
printf '%s' "$cfg" >"$work/image/$cfg_sha.json"
printf '[{"Config":"%s.json","RepoTags":[%s],"Layers":["%s/layer.tar","%s/layer.tar"]}]\n' "$cfg_sha" "$(IFS=,; echo "${tags[*]}")" "$base_sha" "$top_sha" >"$work/image/manifest.json"
mkdir -p "$out"
rm -f "$out"/*.tar "$out"/*.part
tar "${TARFLAGS[@]}" -cf "$out/fennor-cpu.tar.part" -C "$work/image" manifest.json "$cfg_sha.json" "$base_sha" "$top_sha"
mv "$out/fennor-cpu.tar.part" "$out/fennor-cpu.tar"
for vendor in nvidia amd; do
  for kind in inference training gpu-stress collectives network; do
    ln "$out/fennor-cpu.tar" "$out/fennor-$kind-$vendor.tar"
  done
done
echo "build-cpu-images: $out/fennor-cpu.tar ($(du -m "$out/fennor-cpu.tar" | cut -f1) MB) under ten names in $out (root $root)" >&2
