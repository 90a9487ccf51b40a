#!/usr/bin/env bash
# Eventing of the media server itself: dmsd publishes an empty folder in the
# server namespace, and a GUPnP control point in the client namespace
# subscribes, then adds a file that a rescan (SIGHUP) picks up.
#   tests/net/gena_dmsd_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
DATA_DIR=$(cd "$here/../../data" && pwd)
export DMSD DATA_DIR GENA_CHANGE=rescan PYTHONDONTWRITEBYTECODE=1
server="sh -c 'mkdir -p \"\$HARNESS_TMP/media\" && exec \"\$DMSD\" -v -v --state-dir \"\$HARNESS_TMP/state\" --data-dir \"\$DATA_DIR\" \"\$HARNESS_TMP/media\"'"
exec "$here/netns_harness.sh" --wait-tcp 2869 --timeout 200 "$server" \
    "MEDIA_DIR=\"\$HARNESS_TMP/media\" '$here/gena_gupnp_test.py'"
