#!/usr/bin/env bash
# Attacks on the protocol side of dmsd from the client namespace of the
# harness, one per namespace pair (see protocol_attack_bench.py): a
# SUBSCRIBE with 5000 CALLBACK URLs, an entity-expansion SOAP body, live
# readers that never read, an M-SEARCH from a denied client. Run by hand
# (root):
#   bench/protocol_attack_bench.sh DMSD [callbacks|entity|live|msearch]...
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD [callbacks|entity|live|msearch]...}")
shift
DATA_DIR="$here/../data"
export DMSD DATA_DIR PYTHONDONTWRITEBYTECODE=1
attacks=("$@")
[ ${#attacks[@]} -eq 0 ] && attacks=(callbacks entity live msearch)
for a in "${attacks[@]}"; do
    extra=
    case "$a" in
        live) extra='--live-file "$HARNESS_TMP/loop.ts"' ;;
        # Every client but this host is denied.
        msearch) extra='--access "$HARNESS_TMP/access"' ;;
    esac
    "$here/../tests/net/netns_harness.sh" --wait-tcp 2869 --timeout 180 \
        "bash -c 'printf \"default deny\\n\" >\"\$HARNESS_TMP/access\"; ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25:duration=2 -c:v mpeg2video -b:v 1M -minrate 1M -maxrate 1M -bufsize 500k -f mpegts \"\$HARNESS_TMP/loop.ts\"; mkdir -p \"\$HARNESS_TMP/media\"; exec \"\$DMSD\" -v --state-dir \"\$HARNESS_TMP/state\" --data-dir \"\$DATA_DIR\" $extra \"\$HARNESS_TMP/media\"'" \
        "/usr/bin/python3 '$here/protocol_attack_bench.py' $a"
done
