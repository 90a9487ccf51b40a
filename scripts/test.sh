#!/usr/bin/env bash
# Sets up, builds and runs the tests.
#   scripts/test.sh            plain build, all tests
#   scripts/test.sh --asan     the same built with AddressSanitizer + UBSan
#   scripts/test.sh --tsan     the tests labelled "threads" (code on more than one thread) with ThreadSanitizer
#   scripts/test.sh --fuzz N   builds the fuzz targets with clang and runs each for N seconds
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
fuzz_seconds=0
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) mode=asan ;;
    --tsan) mode=tsan ;;
    --fuzz) mode=fuzz; fuzz_seconds="${2:?--fuzz takes seconds}"; shift ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

scripts/deps.sh
jobs=$(nproc)

case "$mode" in
  plain)
    # A /usr tree, as the Debian packages are made from: the install tests
    # build them too.
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DDLNA_WERROR=ON >/dev/null
    cmake --build build -j"$jobs"
    ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
    ;;
  asan)
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDLNA_SANITIZE=ON -DDLNA_WERROR=ON >/dev/null
    cmake --build build-asan -j"$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900
    ;;
  tsan)
    # The tests of code that threads share: the event loop's worker and its
    # callers, the host's calls, the scan workers, the live ring.
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDLNA_TSAN=ON >/dev/null
    # Only the test programs that hold threaded tests.
    cmake --build build-tsan -j"$jobs" --target peer_tests http_tests device_tests ssdp_tests gena_tests \
      soap_tests upnp_tests contents_tests live_tests dms_tests
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan.supp" \
      ctest --test-dir build-tsan -L '^threads$' --output-on-failure -j"$jobs" --timeout 600
    ;;
  fuzz)
    exec scripts/fuzz.sh "$fuzz_seconds"
    ;;
esac
