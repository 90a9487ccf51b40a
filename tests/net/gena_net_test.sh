#!/usr/bin/env bash
# Eventing through the namespace harness: the device core with GENA
# (gena_standin) in the server namespace, a subscriber check in the client
# namespace.
#   tests/net/gena_net_test.sh GENA_STANDIN CLIENT
# CLIENT is a script of this directory run as the harness's client command.
set -u
here=$(cd "$(dirname "$0")" && pwd)
STANDIN=$(readlink -f "${1:?usage: $0 GENA_STANDIN CLIENT}")
client=${2:?usage: $0 GENA_STANDIN CLIENT}
DATA_DIR=$(cd "$here/../../data" && pwd)
export STANDIN DATA_DIR PYTHONDONTWRITEBYTECODE=1
# The description directory is the server's own: it writes the generated
# device name back into it.
server="sh -c 'mkdir -p \"\$HARNESS_TMP/desc\" && cp \"\$DATA_DIR\"/*.xml \"\$HARNESS_TMP/desc/\" && exec \"\$STANDIN\" \"\$HARNESS_TMP/desc\"'"
exec "$here/netns_harness.sh" --wait-tcp 2869 --timeout 200 "$server" "'$here/$client'"
