#!/usr/bin/env bash
# How long SOAP requests wait while dmsd rescans after SIGHUP, run by hand
# (not a test): dmsd publishes an empty folder inside a private network
# namespace; the client in the other namespace writes FILES small MP3 files
# (default 20000, 1000 per folder) into it, sends SIGHUP and, until
# SystemUpdateID has risen, times GetSystemUpdateID requests one after the
# other. Every answer the loop gives (SSDP included) waits the same way.
# Prints the rescan's length and the request waits. Run it once with a dmsd
# whose SIGHUP rescans in the background and once with one that blocks, to
# compare.
#   bench/rescan_wait.sh DMSD [FILES]
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --client ]; then
    DMSD=$(readlink -f "${1:?usage: $0 DMSD [FILES]}")
    BENCH_FILES=${2:-20000}
    DATA_DIR="$here/../data"
    tests="$here/../tests/net"
    export DMSD BENCH_FILES DATA_DIR tests here
    exec "$tests/netns_harness.sh" --wait-tcp 2869 --timeout 600 \
        'bash -c '\''mkdir -p "$HARNESS_TMP/media" && exec "$DMSD" --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" "$HARNESS_TMP/media"'\''' \
        "bash '$here/rescan_wait.sh' --client"
fi

exec /usr/bin/python3 - "http://$SERVER_ADDR:2869/upnp/control/ContentDirectory" \
    "$(cat "$HARNESS_TMP/server.pid")" "$HARNESS_TMP/media" "$BENCH_FILES" <<'PY'
import os, re, signal, sys, time, urllib.request
url, pid, media, files = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
        '<u:GetSystemUpdateID xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"/></s:Body></s:Envelope>')
def update_id():
    req = urllib.request.Request(url, body.encode(), {"Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID"'})
    return int(re.search(r"<Id>(\d+)</Id>", urllib.request.urlopen(req, timeout=120).read().decode()).group(1))
frame = bytes([0xFF, 0xFB, 0x90]) + bytes(401)
for i in range(files):
    sub = os.path.join(media, "new", str(i // 1000))
    if i % 1000 == 0:
        os.makedirs(sub)
    with open(os.path.join(sub, "%d.mp3" % i), "wb") as f:
        f.write(frame)
before = update_id()
t0 = time.monotonic()
os.kill(pid, signal.SIGHUP)
waits = []
while time.monotonic() - t0 < 300:
    a = time.monotonic()
    now = update_id()
    waits.append((time.monotonic() - a) * 1000)
    if now != before:
        break
    time.sleep(0.002)
total = (time.monotonic() - t0) * 1000
waits.sort()
at = lambda q: waits[int(q * (len(waits) - 1))]
print("%d files: SystemUpdateID %d -> %d after %.0f ms; %d requests meanwhile, wait median %.1f ms, "
      "p99 %.1f ms, longest %.1f ms" % (files, before, now, total, len(waits), at(0.5), at(0.99), waits[-1]))
sys.exit(0 if now == before + 1 else 1)
PY
