#!/usr/bin/env bash
# The server with a host that makes upload items (dms_upload_host) serves a
# small generated library in a private namespace; the other namespace sends
# malformed requests, vanishes mid-stream, mid-upload and mid-SOAP body, and
# tries uploads outside the upload folder (tests/net/dms_fault_test.py).
#   tests/net/dms_fault_test.sh DMS_UPLOAD_HOST
set -u
here=$(cd "$(dirname "$0")" && pwd)
UPLOAD_HOST=$(readlink -f "${1:?usage: $0 DMS_UPLOAD_HOST}")
DATA_DIR="$here/../../data"
export UPLOAD_HOST DATA_DIR here PYTHONDONTWRITEBYTECODE=1
# A 4 MB song besides the library's small ones, so that a stream is still
# running when its client vanishes.
exec "$here/netns_harness.sh" --wait-tcp 2869 --timeout 240 \
    'bash -c '\''/usr/bin/python3 "$here/cds_media.py" "$HARNESS_TMP/media" && /usr/bin/python3 -c "import sys; sys.path.insert(0, \"$here\"); import cds_media; cds_media.write(\"$HARNESS_TMP/media/long.mp3\", cds_media.mp3(\"Long\", \"Band\", 10000))" && exec "$UPLOAD_HOST" "$HARNESS_TMP/media" "$HARNESS_TMP/state" "$DATA_DIR"'\''' \
    'STATE="$HARNESS_TMP/state" /usr/bin/python3 "$here/dms_fault_test.py"'
