#!/usr/bin/env bash
# A dmsd started before its interface has an address: it warns and listens on
# nothing; it serves once the address comes, and follows a renumbering (new
# address added, old one removed) with byebye and alive and the new LOCATION.
# The client adds and removes the server's addresses with "ip -n".
#   tests/net/device_netlink_test.sh DMSD
#   tests/net/device_netlink_test.sh --flushed COMMAND...   (server wrapper)
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = --flushed ]; then
    # Inside the server namespace: the veth loses its address, then the
    # server starts.
    shift
    ip addr flush dev "$SERVER_IF" || exit 1
    exec "$@"
fi
DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
DATA_DIR="$here/../../data"
export DMSD DATA_DIR PYTHONDONTWRITEBYTECODE=1
exec "$here/netns_harness.sh" \
    "'$here/device_netlink_test.sh' --flushed \"\$DMSD\" -v -v --state-dir \"\$HARNESS_TMP/state\" --data-dir \"\$DATA_DIR\" \"\$HARNESS_TMP\"" \
    "/usr/bin/python3 '$here/device_netlink_client.py'"
