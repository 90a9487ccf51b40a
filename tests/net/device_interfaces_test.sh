#!/usr/bin/env bash
# --interface: the device comes up only on the interfaces named. With the
# veth named it answers; with another name it leaves the veth alone and
# opens no HTTP port.
#   tests/net/device_interfaces_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --client ]; then
    DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
    export DMSD
    "$here/netns_harness.sh" --wait-tcp 2869 \
        '"$DMSD" -v --state-dir "$HARNESS_TMP/state" --interface "$SERVER_IF" "$HARNESS_TMP"' \
        'curl -sS -o /dev/null -w "%{http_code}" "http://$SERVER_ADDR:2869/dms.xml" | grep -qx 200' || exit $?
    echo "ok   served on the interface named"
    exec "$here/netns_harness.sh" \
        '"$DMSD" -v --state-dir "$HARNESS_TMP/state" --interface no-such-if "$HARNESS_TMP"' \
        "bash '$here/device_interfaces_test.sh' --client"
fi

# Wait for the report of the veth to have been handled.
deadline=$((SECONDS + 30))
until grep -q "not serving interface $SERVER_IF" "$HARNESS_TMP/server.log" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
        echo "FAIL the veth was never reported as left out"
        exit 1
    fi
    sleep 0.05
done
if curl -sS -m 5 -o /dev/null "http://$SERVER_ADDR:2869/dms.xml" 2>/dev/null; then
    echo "FAIL the device answers on an interface it was not given"
    exit 1
fi
echo "ok   no HTTP port without a wanted interface"
grep -q '<UDN>uuid:00000000-0000-0000-0000-000000000000</UDN>' "$HARNESS_TMP/state/dms.xml" ||
    { echo "FAIL the device took its name from an interface it was not given"; exit 1; }
echo "ok   the description keeps its placeholder name"
