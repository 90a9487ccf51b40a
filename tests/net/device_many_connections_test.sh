#!/usr/bin/env bash
# Many connections at once: 1500 idle connections from one address do not
# stop the device from serving a fresh one; the newest are answered, the
# oldest were closed to keep that address within its share. The server raises its own descriptor limit;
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
