#!/usr/bin/env bash
# --interface: the device comes up only on the interfaces named, compared
# whole. The veth has a name of 15 characters (the kernel's limit): named,
# it answers; named by its first seven characters, the device leaves it
# alone and opens no HTTP port, and --check-config says no such interface.
#   tests/net/device_interfaces_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)
long=enp0s31f6x0long
short=${long:0:7}

if [ "${1:-}" != --client ]; then
    DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
    export DMSD long short
    "$here/netns_harness.sh" --wait-tcp 2869 --server-if "$long" \
        '"$DMSD" -v --state-dir "$HARNESS_TMP/state" --interface "$SERVER_IF" "$HARNESS_TMP"' \
        'set -e
         curl -sS -o "$HARNESS_TMP/dms.xml" -w "%{http_code}" "http://$SERVER_ADDR:2869/dms.xml" | grep -qx 200
         grep -q "<friendlyName>dmsd on $(hostname -s)</friendlyName>" "$HARNESS_TMP/dms.xml"
         ip netns exec "$NS_SERVER" "$DMSD" --check-config -s "$HARNESS_TMP/state" -i "$long" "$HARNESS_TMP" |
             grep -q ": ok: 1 folder"' || exit $?
    echo "ok   served on the interface named with its whole long name, and --check-config agrees"
    echo "ok   the default friendly name names the machine"
    exec "$here/netns_harness.sh" --server-if "$long" \
        '"$DMSD" -v --state-dir "$HARNESS_TMP/state" --interface "$short" "$HARNESS_TMP"' \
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
echo "ok   no HTTP port when only the first seven characters are named"
grep -q '<UDN>uuid:00000000-0000-0000-0000-000000000000</UDN>' "$HARNESS_TMP/state/dms.xml" ||
    { echo "FAIL the device took its name from an interface it was not given"; exit 1; }
echo "ok   the description keeps its placeholder name"
said=$(ip netns exec "$NS_SERVER" "$DMSD" --check-config -s "$HARNESS_TMP/state" -i "$short" "$HARNESS_TMP")
status=$?
if [ $status -ne 1 ] || ! grep -q "no network interface named $short; the interfaces here are: $SERVER_IF" <<<"$said"; then
    echo "FAIL --check-config -i $short: status $status, said: $said"
    exit 1
fi
echo "ok   --check-config reports the interface that does not exist"
