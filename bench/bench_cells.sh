#!/bin/sh
# Builds and runs the cell and block benchmark with the library's own compile flags.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out=${TMPDIR:-/tmp}/vorqel_bench_cells
c++ -std=c++20 -O2 -ffp-contract=off -fno-fast-math -I"$root/src" "$root/bench/bench_cells.cpp" \
  "$root/src/cells/partition.cpp" "$root/src/ir/ensemble.cpp" "$root/src/support/errors.cpp" \
  "$root/src/support/pool.cpp" -ltbb -lpthread -o "$out"
"$out"
