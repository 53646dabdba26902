#!/bin/sh
# Prints the include graph between the folders of the core: one line per edge,
# "from -> to  count", counting the quoted includes of every file in a folder that name a
# header in another folder. Includes are written relative to src/core.
# Usage: scripts/include-graph.sh [depth]   (depth 1: top folders only; default: full path)
cd "$(dirname "$0")/../src/core" || exit 1
depth=${1:-9}
grep -rEo --include='*.h' --include='*.cpp' '^#include "[^"]+"' . |
  awk -F'[:"]' -v depth="$depth" '
    function folder(p,   n, parts, i, out) {
      sub(/^\.\//, "", p)
      n = split(p, parts, "/")
      if (n == 1) return "."
      out = parts[1]
      for (i = 2; i < n && i <= depth; i++) out = out "/" parts[i]
      return out
    }
    { from = folder($1); to = folder($3); if (from != to) edges[from " -> " to]++ }
    END { for (e in edges) printf "%-40s %d\n", e, edges[e] }' |
  sort
