#!/usr/bin/env bash
# dmsd publishes a folder of generated media (and a second folder of the
# same name) in a private namespace; a
# GUPnP control point in the other namespace browses, searches and plays it
# (tests/net/cds_gupnp_test.py).
#   tests/net/cds_gupnp_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
DATA_DIR="$here/../../data"
export DMSD DATA_DIR here
# The media folder lives in the harness's private directory, which both
# namespaces see; the server command writes it before it starts dmsd.
exec "$here/netns_harness.sh" --wait-tcp 2869 \
    'bash -c '\''/usr/bin/python3 "$here/cds_media.py" "$HARNESS_TMP/media" --second "$HARNESS_TMP/second/media" && exec "$DMSD" -v --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" "$HARNESS_TMP/media" "$HARNESS_TMP/second/media"'\''' \
    'MEDIA="$HARNESS_TMP/media" SECOND="$HARNESS_TMP/second/media" /usr/bin/python3 "$here/cds_gupnp_test.py"'
