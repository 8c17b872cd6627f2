#!/bin/sh
# The drivers' include graph runs one way: programs -> frontend -> board -> port,
# with failure and, at the bottom, number and kernel (the direct kernel calls) below
# them all. A source may include headers of its own directory and of any layer
# below its own; an include of a layer above, of a directory outside the table, or
# a circle of modules (a header and its source) fails.
#   check-layers.sh [SOURCE_ROOT]
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Lowest first.
layers="kernel number failure port board frontend programs"

files=$(for layer in $layers; do
  [ -d "$layer" ] && find "$layer" -type f \( -name '*.h' -o -name '*.cpp' \)
done | sort)
[ -n "$files" ] || { echo "check-layers: no sources under $root" >&2; exit 2; }

# One line per include: FILE LINE TARGET.
includes=$(awk '
  match($0, /^[ \t]*#[ \t]*include[ \t]*["<][^">]*[">]/) {
    text = substr($0, RSTART, RLENGTH)
    sub(/^[^"<]*["<]/, "", text)
    sub(/[">]$/, "", text)
    print FILENAME, FNR, text
  }' $files)

printf '%s\n' "$includes" | awk -v layers="$layers" '
  BEGIN {
    n = split(layers, order, " ")
    for (i = 1; i <= n; ++i) rank[order[i]] = i
    bad = 0
  }
  NF == 3 {
    file = $1; line = $2; target = $3
    from = file; sub(/\/.*/, "", from)
    if (index(target, "/") == 0) next  # a system header
    to = target; sub(/\/.*/, "", to)
    if (!(to in rank)) {
      # A system header with a directory (sys/auxv.h) is not a source of ours.
      if (system("test -e \"" target "\"") == 0) {
        printf "%s:%s: includes %s, outside the drivers'"'"' layers\n", file, line, target
        bad = 1
      }
      next
    }
    if (system("test -e \"" target "\"") != 0) {
      printf "%s:%s: includes %s, which does not exist\n", file, line, target
      bad = 1
      next
    }
    if (to != from && rank[to] > rank[from]) {
      printf "%s:%s: includes %s: %s may not include %s, a layer above it (lowest first: %s)\n",
             file, line, target, from, to, layers
      bad = 1
    }
    # Modules: a header and its source, named without the extension.
    source_module = file; sub(/\.[a-z]+$/, "", source_module)
    target_module = target; sub(/\.[a-z]+$/, "", target_module)
    if (source_module != target_module) edge[source_module] = edge[source_module] " " target_module
  }
  # A circle among modules: depth-first search, grey while on the path.
  function visit(node,    k, m, next_nodes) {
    colour[node] = 1
    m = split(edge[node], next_nodes, " ")
    for (k = 1; k <= m; ++k) {
      if (colour[next_nodes[k]] == 1) {
        printf "%s and %s include each other (through a circle of modules)\n", node, next_nodes[k]
        bad = 1
      } else if (colour[next_nodes[k]] == 0) {
        visit(next_nodes[k])
      }
    }
    colour[node] = 2
  }
  END {
    for (node in edge) if (colour[node] == 0) visit(node)
    exit bad
  }' && echo "check-layers: the include graph runs one way ($layers, lowest first)"
