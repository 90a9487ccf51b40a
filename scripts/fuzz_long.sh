#!/usr/bin/env bash
# Long fuzz runs, side by side, at low priority so that the machine stays
# usable: each target runs for SECONDS of wall time (default 1800) from its
# seed corpus, at most PARALLEL (default 8) at a time.
#   scripts/fuzz_long.sh [SECONDS [PARALLEL [TARGET...]]]
# Targets default to every built *_fuzz. The queue is the file
# build-fuzz/long/queue, read again each time a slot frees up, so targets
# may be appended to it while the run goes on; a line "NAME SECONDS" gives
# that target its own time. A target run again goes on from the corpus it
# grew (a top-up to reach a CPU time); its figures are a line of their own. Each target's binary is copied
# before it starts (a rebuild during the run does not change it); its corpus,
# log and findings stay in build-fuzz/long/<name>/, and build-fuzz/long/summary
# gets one line per finished target: CPU seconds, executions, coverage,
# features, corpus size and findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-1800}"
parallel="${2:-8}"
# The media targets write every input to a file: on a disk they wait for it
# more than they run, so their files go to memory when the machine has it.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
shift $(($# > 2 ? 2 : $#))

if [ ! -d build-fuzz ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDLNA_FUZZ=ON \
    -DDLNA_WERROR=ON >/dev/null
fi
cmake --build build-fuzz -j3 --target fuzz_all >/dev/null

long=build-fuzz/long
mkdir -p "$long"
queue="$long/queue"
if [ $# -gt 0 ]; then
  printf '%s\n' "$@" >"$queue"
else
  find build-fuzz/fuzz -maxdepth 1 -type f -name '*_fuzz' -perm -u+x -printf '%f\n' | sed 's/_fuzz$//' | sort >"$queue"
fi

run_one() {
  local name="$1" seconds="$2" long="$3"
  local dir="$long/$name"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  [ -d "fuzz/corpus/$name" ] && cp -rn "fuzz/corpus/$name/." "$dir/corpus/"
  cp "build-fuzz/fuzz/${name}_fuzz" "$dir/bin"
  local start; start=$(date +%s)
  local rc=0
  /usr/bin/time -f '%U %S' -o "$dir/time" nice -n 10 "$dir/bin" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 -timeout=10 -artifact_prefix="$dir/artifacts/" -print_final_stats=1 \
    "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
  local cpu; cpu=$(awk '{printf "%d", $1 + $2}' "$dir/time" 2>/dev/null || echo '?')
  local execs; execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n1)
  local cov; cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n1 | cut -d' ' -f2)
  local ft; ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -n1 | cut -d' ' -f2)
  local units; units=$(find "$dir/corpus" -type f | wc -l)
  local found; found=$(find "$dir/artifacts" -type f | wc -l)
  printf '%-22s rc=%d wall=%ds cpu=%ss execs=%s cov=%s ft=%s corpus=%s findings=%s\n' "$name" "$rc" \
    $(($(date +%s) - start)) "$cpu" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$units" "$found" >>"$long/summary"
}

# Slots: one background job per running target; the next name comes from
# the head of the queue file.
declare -A running=()
while :; do
  for pid in "${!running[@]}"; do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; unset "running[$pid]"; }
  done
  if [ "${#running[@]}" -lt "$parallel" ] && [ -s "$queue" ]; then
    line=$(head -n1 "$queue")
    sed -i '1d' "$queue"
    read -r name own <<<"$line"
    [ -x "build-fuzz/fuzz/${name}_fuzz" ] || { echo "fuzz_long: no target $name" >&2; continue; }
    run_one "$name" "${own:-$seconds}" "$long" &
    running[$!]=$name
    echo "fuzz_long: started $name"
    continue
  fi
  [ "${#running[@]}" -eq 0 ] && [ ! -s "$queue" ] && break
  sleep 5
done
cat "$long/summary"
