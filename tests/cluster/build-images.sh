#!/usr/bin/env bash
# Writes the ten workload image archives that deployment loads onto the nodes, in the layout
# of `docker save` (manifest.json with RepoTags, the config json, one layer tar), into OUTDIR.
# The images are stand-ins for the test hosts and the demo cluster: their one layer holds a
# description of the workload, not the workload itself. The output is byte-for-byte
# reproducible (fixed times and owners).
#   build-images.sh OUTDIR
set -euo pipefail
out=${1:?usage: build-images.sh OUTDIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

TARFLAGS=(--sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=ustar)

for vendor in nvidia amd; do
  for kind in inference training gpu-stress collectives network; do
    name="fennor-$kind-$vendor"
    tag="velto/fennor-$kind:$vendor"
    d="$work/$name"
    mkdir -p "$d/rootfs/opt/fennor" "$d/image"
    cat >"$d/rootfs/opt/fennor/workload.json" <<JSON
{"workload": "$kind", "vendor": "$vendor", "image": "$tag"}
JSON
    printf '#!/bin/sh\necho "%s workload (%s) ready"\n' "$kind" "$vendor" >"$d/rootfs/opt/fennor/run.sh"
    chmod 0755 "$d/rootfs/opt/fennor/run.sh"
    tar -C "$d/rootfs" "${TARFLAGS[@]}" -cf "$d/layer.tar" opt
    layer_sha=$(sha256sum "$d/layer.tar" | cut -c1-64)
    mkdir -p "$d/image/$layer_sha"
    mv "$d/layer.tar" "$d/image/$layer_sha/layer.tar"
    printf '{"architecture":"amd64","os":"linux","created":"1970-01-01T00:00:00Z","config":{"Entrypoint":["/opt/fennor/run.sh"],"Labels":{"org.velto.workload":"%s","org.velto.vendor":"%s"}},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' \
      "$kind" "$vendor" "$layer_sha" >"$d/config.json"
    config_sha=$(sha256sum "$d/config.json" | cut -c1-64)
    mv "$d/config.json" "$d/image/$config_sha.json"
    printf '[{"Config":"%s.json","RepoTags":["%s"],"Layers":["%s/layer.tar"]}]\n' "$config_sha" "$tag" "$layer_sha" >"$d/image/manifest.json"
    # Entries without the leading "./", as docker save writes them.
    tar -C "$d/image" "${TARFLAGS[@]}" -cf "$out/$name.tar.part" manifest.json "$config_sha.json" "$layer_sha"
    mv "$out/$name.tar.part" "$out/$name.tar"
  done
done
