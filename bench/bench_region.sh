#!/bin/sh
# Builds and runs the region-growth benchmark with the library's own compile flags.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out=${TMPDIR:-/tmp}/vorqel_bench_region
c++ -std=c++20 -O2 -ffp-contract=off -fno-fast-math -I"$root/src" "$root/bench/bench_region.cpp" \
  $(find "$root/src" -name '*.cpp' -not -path "$root/src/py/*") -ltbb -lpthread -o "$out"
"$out"
