#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) and runs each for
# the given number of seconds from its seed corpus; any crash fails the run.
# The whole run stays within FUZZ_BUDGET seconds of wall time (default 600,
# the build not counted): with more targets than the machine runs side by
# side in that time, each gets less, so that adding targets never makes CI
# slower.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
budget="${FUZZ_BUDGET:-600}"
jobs=$(nproc)
# The media targets write every input to a file: on a disk they wait for it
# more than they run, so their files go to memory when the machine has it.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDLNA_FUZZ=ON -DDLNA_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_all

targets=$(find build-fuzz/fuzz -maxdepth 1 -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort)
if [ -z "$targets" ]; then
  echo "fuzz: no targets"
  exit 0
fi

# Run the targets side by side, leaving a core for the rest of the machine,
# but at least two at a time so that a small machine stays within minutes.
par=$(( jobs > 3 ? jobs - 1 : 2 ))
count=$(printf '%s\n' $targets | wc -l)
rounds=$(( (count + par - 1) / par ))
per_round=$(( budget / rounds ))
if [ "$per_round" -lt "$seconds" ]; then
  echo "fuzz: $count targets, $par at a time, within ${budget} s: $per_round s each instead of $seconds"
  seconds=$per_round
fi
[ "$seconds" -ge 1 ] || seconds=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_one() {
  local bin="$1" seconds="$2" work="$3"
  local name; name=$(basename "$bin" _fuzz)
  local corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  # Inputs that crash or hang are kept in build-fuzz/artifacts/ for replay.
  mkdir -p build-fuzz/artifacts
  if "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
       -artifact_prefix="build-fuzz/artifacts/$name-" -print_final_stats=0 "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz $name: ok ($seconds s)"
  else
    echo "fuzz $name: FAILED"; tail -n 60 "$work/$name.log"; return 1
  fi
}
export -f run_one
passed=0; failed=0
if printf '%s\n' $targets | xargs -P "$par" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$work"; then
  passed=$(printf '%s\n' $targets | wc -l)
else
  failed=1
fi
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
