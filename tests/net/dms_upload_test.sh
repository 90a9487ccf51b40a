#!/usr/bin/env bash
# dmsd with an upload folder in a private namespace; a GUPnP control point
# in the other namespace uploads a photo, browses it, restarts dmsd, and
# destroys it (tests/net/dms_upload_test.py).
#   tests/net/dms_upload_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
DATA_DIR="$here/../../data"
PHOTO="$here/../media/fixtures/photo_64x48.jpg"
export DMSD DATA_DIR PHOTO here
# A small bound, so that the test can pass it with a few kilobytes.
exec "$here/netns_harness.sh" --wait-tcp 2869 \
    'bash -c '\''mkdir -p "$HARNESS_TMP/media" && cp "$PHOTO" "$HARNESS_TMP/media/library.jpg" && exec "$DMSD" -v --no-watch --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" --upload "$HARNESS_TMP/uploads" --upload-max 64K "$HARNESS_TMP/media"'\''' \
    '/usr/bin/python3 "$here/dms_upload_test.py"'
