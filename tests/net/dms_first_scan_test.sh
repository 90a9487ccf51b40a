#!/usr/bin/env bash
# The first scan of a large library: items become visible while it reads
# (the SIGUSR1 status line counts them as the scan goes on), and SIGTERM in
# the middle of it stops the server at once, without waiting for its end.
#   tests/net/dms_first_scan_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
FIXTURES=$(cd "$here/../media/fixtures" && pwd)
export DMSD FIXTURES
if [ "${2:-}" != --client ]; then
    # 20,000 tracks in 20 folders, written before dmsd starts.
    library="import os, sys
src = open(sys.argv[1], 'rb').read()
for d in range(20):
    os.makedirs(f'{sys.argv[2]}/{d:02}')
    for n in range(1000):
        open(f'{sys.argv[2]}/{d:02}/{n:04}.mp3', 'wb').write(src)"
    export LIBRARY_PY=$library
    exec "$here/netns_harness.sh" --wait-tcp 2869 \
        "sh -c '/usr/bin/python3 -c \"\$LIBRARY_PY\" \"\$FIXTURES/apic.mp3\" \"\$HARNESS_TMP/lib\" && exec \"\$DMSD\" --state-dir \"\$HARNESS_TMP/state\" \"\$HARNESS_TMP/lib\"'" \
        "bash '$here/dms_first_scan_test.sh' '$DMSD' --client"
fi

. "$here/check.sh"
log="$HARNESS_TMP/server.log"
pid=$(cat "$HARNESS_TMP/server.pid")
alive() { [ -d "/proc/$pid" ] && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ]; }

# Status lines while the scan runs, until one counts items.
seen=""
for _ in $(seq 1500); do
    grep -q "scan done in" "$log" && break
    kill -USR1 "$pid" 2>/dev/null
    sleep 0.02
    seen=$(grep -E 'status: [1-9][0-9]* items.*; scanning:' "$log" | head -n 1)
    [ -n "$seen" ] && break
done
if grep -q "scan done in" "$log" && [ -z "$seen" ]; then
    echo "FAIL the scan ended before a status line counted items while it ran:"
    grep "status:" "$log" | head -n 5
    exit 1
fi
check "items are visible while the first scan reads: ${seen#*dmsd: }" [ -n "$seen" ]

start=$(date +%s%N)
kill -TERM "$pid"
for _ in $(seq 2000); do alive || break; sleep 0.01; done
stopped_ms=$((($(date +%s%N) - start) / 1000000))
echo "stopped ${stopped_ms} ms after SIGTERM"
# The state is read once: the process may be reaped between two looks.
check "SIGTERM during the scan stops the server" bash -c "s=\$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null); [ -z \"\$s\" ] || [ \"\$s\" = Z ]"
check "before the scan's end" bash -c "! grep -q 'scan done in' '$log'"
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
