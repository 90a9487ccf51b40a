#!/usr/bin/env bash
# The README's run command (scripts/run.sh FOLDER) serves a folder of real
# media made with ffmpeg in a private namespace; a GUPnP control point in the
# other namespace browses everything and fetches every resource, then sees a
# file added and one removed after SIGHUP (tests/net/dms_e2e_test.py). With
# --cycle the server runs with --rescan (and without watching the folders) and
# the client sees a new file appear without any signal.
#   tests/net/dms_e2e_test.sh DMSD [--cycle]
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD [--cycle]}")
E2E_MODE=signal DMSD_EXTRA=""
if [ "${2:-}" = --cycle ]; then
    E2E_MODE=cycle DMSD_EXTRA="--rescan --no-watch"
fi
command -v ffmpeg >/dev/null || {
    [ -n "${CI:-}" ] && { echo "FAIL: ffmpeg is missing (CI is set)" >&2; exit 1; }
    echo "SKIP: ffmpeg is missing" >&2
    exit 77
}
# run.sh builds into this directory, where the dmsd under test already is.
DMSD_BUILD_DIR=$(dirname "$DMSD")
SOURCE_DIR=$(cd "$here/../.." && pwd)
export DMSD DMSD_BUILD_DIR SOURCE_DIR here E2E_MODE DMSD_EXTRA
exec "$here/netns_harness.sh" --wait-tcp 2869 --timeout 240 \
    'bash -c '\''bash "$here/dms_e2e_media.sh" "$HARNESS_TMP/media" "$HARNESS_TMP/extra.mp3" && exec "$SOURCE_DIR/scripts/run.sh" "$HARNESS_TMP/media" "$HARNESS_TMP/missing" --state-dir "$HARNESS_TMP/state" -v $DMSD_EXTRA'\''' \
    'MEDIA="$HARNESS_TMP/media" EXTRA="$HARNESS_TMP/extra.mp3" /usr/bin/python3 "$here/dms_e2e_test.py"'
