#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them (all, or those named).
#   scripts/bench.sh [name_bench ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDLNA_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target bench_all
if [ $# -gt 0 ]; then
  names=("$@")
else
  mapfile -t names < <(find build-bench/bench -maxdepth 1 -type f -name '*_bench' -perm -u+x -printf '%f\n' | sort)
fi
for n in "${names[@]}"; do
  echo "== $n"
  "build-bench/bench/$n"
done
