#!/usr/bin/env bash
# Changes seen without a signal: dmsd publishes a folder in the server
# namespace, and a GUPnP control point in the client namespace copies files
# into it (and into a folder made after the start), then sees them in Browse
# with SystemUpdateID raised. Also the scan summary and the SIGUSR1 status
# line in the log (tests/net/dms_watch_test.py). Then a second dmsd on the
# same port in the server namespace stops at once with the line that says
# what to change.
#   tests/net/dms_watch_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
DATA_DIR=$(cd "$here/../../data" && pwd)
FIXTURES=$(cd "$here/../media/fixtures" && pwd)
export DMSD DATA_DIR FIXTURES PYTHONDONTWRITEBYTECODE=1
server="sh -c 'mkdir -p \"\$HARNESS_TMP/media\" && cp \"\$FIXTURES/apic.mp3\" \"\$HARNESS_TMP/media/first.mp3\" && exec \"\$DMSD\" -v --state-dir \"\$HARNESS_TMP/state\" --data-dir \"\$DATA_DIR\" \"\$HARNESS_TMP/media\"'"
second_on_the_port() {
    local out rc
    out=$(ip netns exec "$NS_SERVER" "$DMSD" --state-dir "$HARNESS_TMP/state2" --data-dir "$DATA_DIR" \
        "$HARNESS_TMP/media" 2>&1)
    rc=$?
    # The line after its time.
    if [ $rc = 1 ] && [ "$(sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{12} //' <<<"$out")" = \
        "E dmsd: port 2869 is in use; choose another with --port" ]; then
        echo "ok   a second dmsd on the port stops with one line naming --port"
        return 0
    fi
    echo "FAIL a second dmsd on the port: status $rc, said: $out"
    return 1
}
export -f second_on_the_port
exec "$here/netns_harness.sh" --wait-tcp 2869 --timeout 60 "$server" \
    "MEDIA_DIR=\"\$HARNESS_TMP/media\" /usr/bin/python3 '$here/dms_watch_test.py' && second_on_the_port"
