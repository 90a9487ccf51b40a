#!/usr/bin/env bash
# Symbolic links in a published folder, against a running dmsd: links that
# stay inside are served, a subtitle, file or folder linked from outside is
# neither listed nor served (a guessed subtitle URL is 404), a link turned
# outwards after the scan is not served, and a folder loop ends the walk;
# restarted with --follow-outside-links, what the outside links reach is
# served (tests/net/dms_links_test.py).
#   tests/net/dms_links_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
DATA_DIR=$(cd "$here/../../data" && pwd)
FIXTURES=$(cd "$here/../media/fixtures" && pwd)
export DMSD DATA_DIR FIXTURES here PYTHONDONTWRITEBYTECODE=1
# The library is made once; the client leaves a "follow" file for the
# second start.
server='bash -c '\''[ -d "$HARNESS_TMP/media" ] || /usr/bin/python3 "$here/dms_links_test.py" --make "$HARNESS_TMP"; follow=; [ -f "$HARNESS_TMP/follow" ] && follow=--follow-outside-links; exec "$DMSD" -v --no-watch $follow --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" "$HARNESS_TMP/media"'\'''
exec "$here/netns_harness.sh" --wait-tcp 2869 --timeout 120 "$server" \
    '/usr/bin/python3 "$here/dms_links_test.py"'
