#!/usr/bin/env bash
# SSDP through the namespace harness: dmsd in the server namespace, one of the
# SSDP client checks in the client namespace.
#   tests/net/ssdp_net_test.sh DMSD CLIENT [--two-links]
# CLIENT is a script of this directory run as the harness's client command;
# with --two-links the server namespace gets a second link first
# (ssdp_two_links.sh).
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD CLIENT [--two-links]}")
client=${2:?usage: $0 DMSD CLIENT [--two-links]}
DATA_DIR="$here/../../data"
# The client checks import ssdp_wire.py; keep the source tree free of caches.
export DMSD DATA_DIR PYTHONDONTWRITEBYTECODE=1
server='"$DMSD" -v -v --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" "$HARNESS_TMP"'
if [ "${3:-}" = --two-links ]; then
    server="'$here/ssdp_two_links.sh' $server"
fi
exec "$here/netns_harness.sh" --wait-tcp 2869 "$server" "'$here/$client'"
