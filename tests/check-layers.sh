#!/bin/sh
# Include graphs that run one way.
#
# The programs: programs -> kdrcmd (kdr's parts) -> frontend (the drivers'
# command line, which kdr shares) -> board -> port, with failure and, at the
# bottom, number and kernel (the direct kernel calls) below them all. A source
# may include headers of its own directory and of any layer below its own; an
# include of a layer above, or of a directory outside the table, fails.
#
# The simulator (sim/): the library's rooms, lowest first, include only sim.h
# and the headers of their own room and of the rooms below; its helpers and its
# self-tests include no driver header; nothing outside sim/tests includes the
# self-tests' headers.
#
# Everywhere: a circle of modules (a header and its source, named without the
# extension) fails.
#   check-layers.sh [SOURCE_ROOT]
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Lowest first.
layers="kernel number failure port board frontend kdrcmd programs"
# The simulator library's rooms, lowest first: the header each offers ('-' for
# none), then its sources. confine.h is the helpers' own room (the confinement of
# kdrsim-confine and kdrsim-board), above sim.h like the library's.
sim_rooms="sim.h:sim_common.c:sim_files.c:board.c:board_file.c confine.h:confine.c trace.h:trace.c steps.h:kdrsim.c -:entry_points.c"

files=$(for layer in $layers; do
  [ -d "$layer" ] && find "$layer" -type f \( -name '*.h' -o -name '*.cpp' \)
done | sort)
[ -n "$files" ] || { echo "check-layers: no sources under $root" >&2; exit 2; }
sim_files=$([ -d sim ] && find sim -type f \( -name '*.h' -o -name '*.c' \) | sort || true)

# Every source beside the library's is a helper, kdrsim-NAME.c: a new room of
# the library must take its place in the table above.
unplaced=0
for file in $sim_files; do
  case $file in sim/tests/*|sim/kdrsim-*.c) continue ;; esac
  case " $sim_rooms " in *[\ :]"${file#sim/}"[\ :]*) continue ;; esac
  echo "$file: neither among the library's rooms in check-layers.sh nor a helper (kdrsim-NAME.c)"
  unplaced=1
done

# One line per include: FILE LINE TARGET QUOTED (1 for "...", 0 for <...>).
includes=$(awk '
  match($0, /^[ \t]*#[ \t]*include[ \t]*["<][^">]*[">]/) {
    text = substr($0, RSTART, RLENGTH)
    quoted = index(text, "\"") > 0
    sub(/^[^"<]*["<]/, "", text)
    sub(/[">]$/, "", text)
    print FILENAME, FNR, text, quoted
  }' $files $sim_files)

printf '%s\n' "$includes" | awk -v layers="$layers" -v sim_rooms="$sim_rooms" '
  BEGIN {
    n = split(layers, order, " ")
    for (i = 1; i <= n; ++i) rank[order[i]] = i
    rooms = split(sim_rooms, room_list, " ")
    for (i = 1; i <= rooms; ++i) {
      m = split(room_list[i], members, ":")
      for (k = 1; k <= m; ++k) if (members[k] != "-") room["sim/" members[k]] = i
    }
    bad = 0
  }
  function exists(path) { return system("test -e \"" path "\"") == 0 }
  # The path without "." and "dir/.." steps.
  function normal(path,    parts, count, i, out, depth, kept) {
    count = split(path, parts, "/")
    depth = 0
    for (i = 1; i <= count; ++i) {
      if (parts[i] == "." || parts[i] == "") continue
      if (parts[i] == ".." && depth > 0 && kept[depth] != "..") { depth--; continue }
      kept[++depth] = parts[i]
    }
    out = ""
    for (i = 1; i <= depth; ++i) out = out (i > 1 ? "/" : "") kept[i]
    return out
  }
  function module(path) { sub(/\.[a-z]+$/, "", path); return path }
  function edge_to(file, target) {
    if (module(file) != module(target)) edge[module(file)] = edge[module(file)] " " module(target)
  }
  function driver_include(file, line, target,    from, to) {
    from = file; sub(/\/.*/, "", from)
    if (index(target, "/") == 0) return  # a system header
    to = target; sub(/\/.*/, "", to)
    if (!(to in rank)) {
      # A system header with a directory (sys/auxv.h) is not a source of ours.
      if (exists(target)) {
        printf "%s:%s: includes %s, outside the drivers'"'"' layers\n", file, line, target
        bad = 1
      }
      return
    }
    if (!exists(target)) {
      printf "%s:%s: includes %s, which does not exist\n", file, line, target
      bad = 1
      return
    }
    if (to != from && rank[to] > rank[from]) {
      printf "%s:%s: includes %s: %s may not include %s, a layer above it (lowest first: %s)\n",
             file, line, target, from, to, layers
      bad = 1
    }
    edge_to(file, target)
  }
  function sim_include(file, line, target, quoted,    dir, path, top) {
    dir = file; sub(/\/[^\/]*$/, "", dir)
    path = ""
    if (quoted && exists(dir "/" target)) path = normal(dir "/" target)
    else if (exists(target)) path = normal(target)
    if (path == "") return  # a system header
    top = path; sub(/\/.*/, "", top)
    if (top in rank) {
      printf "%s:%s: includes %s: the simulator includes no driver header\n", file, line, target
      bad = 1
    } else if (path ~ /^sim\/tests\// && file !~ /^sim\/tests\//) {
      printf "%s:%s: includes %s: only the self-tests include their own headers\n", file, line,
             target
      bad = 1
    } else if ((file in room) && path ~ /^sim\// && !((path in room) && room[path] <= room[file])) {
      printf "%s:%s: includes %s: a room of the library includes only sim.h and the headers of its own room and the rooms below (lowest first: %s)\n",
             file, line, target, sim_rooms
      bad = 1
    }
    edge_to(file, path)
  }
  NF == 4 {
    if ($1 ~ /^sim\//) sim_include($1, $2, $3, $4)
    else driver_include($1, $2, $3)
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
  }' && [ $unplaced = 0 ] && echo "check-layers: the include graphs run one way ($layers, lowest first; the simulator's rooms $sim_rooms)"
