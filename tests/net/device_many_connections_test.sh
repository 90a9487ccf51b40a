#!/usr/bin/env bash
# Many clients at once: 1500 idle connections (descriptors above 1023 in the
# server) do not stop the device from serving, and requests on the oldest and
# newest of them are answered. The server raises its own descriptor limit;
# the client raises its own.
#   tests/net/device_many_connections_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
DATA_DIR="$here/../../data"
export DMSD DATA_DIR PYTHONDONTWRITEBYTECODE=1
exec "$here/netns_harness.sh" --wait-tcp 2869 --timeout 120 \
    '"$DMSD" --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" "$HARNESS_TMP"' \
    "/usr/bin/python3 '$here/device_many_connections.py'"
