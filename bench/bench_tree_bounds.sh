#!/bin/sh
# Builds and runs the tree-bound benchmark with the library's own compile flags.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out=${TMPDIR:-/tmp}/vorqel_bench_tree_bounds
c++ -std=c++20 -O2 -ffp-contract=off -fno-fast-math -I"$root/src" \
  "$root/bench/bench_tree_bounds.cpp" "$root/src/exact/propagation/tree_bounds.cpp" \
  "$root/src/exact/propagation/tree_bound_index.cpp" \
  "$root/src/ir/ensemble.cpp" "$root/src/support/errors.cpp" "$root/src/support/pool.cpp" \
  -ltbb -lpthread -o "$out"
"$out"
