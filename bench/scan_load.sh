#!/usr/bin/env bash
# What a client sees while dmsd scans a large library, run by hand (not a
# test): a library of N small tagged MP3 files (default 100000, 1000 per
# folder) is written to a temporary folder; dmsd publishes it inside a
# private network namespace (tests/net/netns_harness.sh), and from the other
# namespace, from dmsd's start until its first scan has ended, a client sends
# an M-SEARCH to the group and a GetSystemUpdateID over HTTP every 20 ms.
# Prints the answer times of both (median, p99, longest) during the scan,
# and when the scan ended (SystemUpdateID counted up).
#   bench/scan_load.sh DMSD [N]
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD [N]}")
N=${2:-100000}
LIBRARY=$(mktemp -d "${TMPDIR:-/tmp}/dlna-scan-load.XXXXXX")
trap 'rm -rf "$LIBRARY"' EXIT
/usr/bin/python3 - "$LIBRARY" "$N" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
def syncsafe(v):
    return bytes([(v >> 21) & 0x7F, (v >> 14) & 0x7F, (v >> 7) & 0x7F, v & 0x7F])
frame = b"\xff\xfb\x90" + bytes(401)
for i in range(n):
    sub = os.path.join(root, str(i // 1000))
    if i % 1000 == 0:
        os.makedirs(sub)
    t = n - 1 - i
    body = b""
    for fid, text in ((b"TIT2", f"Track {t}"), (b"TPE1", f"Artist {t % 97}"),
                      (b"TALB", f"Album {t % 331}"), (b"TCON", f"Genre {t % 13}")):
        data = b"\x03" + text.encode()
        body += fid + syncsafe(len(data)) + b"\0\0" + data
    with open(os.path.join(sub, f"{i}.mp3"), "wb") as f:
        f.write(b"ID3\x04\x00\x00" + syncsafe(len(body)) + body + frame)
PY
echo "$N tagged MP3 files written" >&2
export DMSD LIBRARY here
"$here/../tests/net/netns_harness.sh" --timeout 1200 \
    '"$DMSD" --state-dir "$HARNESS_TMP/state" --data-dir "'"$here"'/../data" "$LIBRARY"' \
    "/usr/bin/python3 '$here/scan_load_client.py'"
