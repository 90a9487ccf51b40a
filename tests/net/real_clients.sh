#!/usr/bin/env bash
# By hand, not in CI: dmsd publishes the GUPnP check's media (with its
# playlist and second folder of one name) in a private namespace; in the
# other namespace a Node.js control point (upnp-device-client) and VLC's UPnP
# discovery list what they find. npm installs upnp-device-client into
# tests/net/real_clients/ on first use (not committed); VLC is Debian's vlc.
#   tests/net/real_clients.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
DATA_DIR="$here/../../data"
export DMSD DATA_DIR here
if [ ! -d "$here/real_clients/node_modules/upnp-device-client" ]; then
    (cd "$here/real_clients" && npm install --no-save --no-package-lock upnp-device-client@1.0.2 >/dev/null) || exit 1
fi
command -v cvlc >/dev/null || { echo "cvlc not found (apt-get install vlc-bin vlc-plugin-base)" >&2; exit 1; }
# VLC refuses to run as root: it runs as nobody, with a home of its own.
exec "$here/netns_harness.sh" --wait-tcp 2869 --timeout 120 \
    'bash -c '\''m=$HARNESS_TMP/media; /usr/bin/python3 "$here/cds_media.py" $m --second "$HARNESS_TMP/second/media" &&
      exec "$DMSD" --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" "$m" "$HARNESS_TMP/second/media"'\''' \
    'echo "== Node.js (upnp-device-client)"; NODE_PATH="$here/real_clients/node_modules" node "$here/real_clients/list.js" || exit 1
     echo "== VLC (UPnP discovery)"; v=$HARNESS_TMP/vlc; mkdir -p $v; chown nobody $v
     # The server is node 4 of the tree; playing it makes VLC browse it.
     (sleep 8; echo goto 4; sleep 4; echo playlist; sleep 1; echo quit) |
         HOME=$v runuser -u nobody -- timeout 30 cvlc -I rc --rc-fake-tty --services-discovery upnp --no-video \
             --aout dummy 2>/dev/null | grep "^|" | head -80'
