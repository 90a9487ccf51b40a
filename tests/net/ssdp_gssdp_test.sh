#!/usr/bin/env bash
# gssdp-discover (gupnp-tools) in the client namespace of the harness finds
# the media server device and both of its services within a few seconds.
set -u
out=$(gssdp-discover -i "$CLIENT_IF" -n 5 -t ssdp:all 2>&1)
echo "$out"
status=0
location="http://$SERVER_ADDR:2869/dms.xml"
for usn in upnp:rootdevice urn:schemas-upnp-org:device:MediaServer:1 \
    urn:schemas-upnp-org:service:ContentDirectory:1 urn:schemas-upnp-org:service:ConnectionManager:1; do
    if ! grep -q "USN:.*uuid:[0-9a-f-]\{36\}::$usn\$" <<<"$out"; then
        echo "FAIL: gssdp-discover did not report $usn" >&2
        status=1
    fi
done
if ! grep -q "Location: $location" <<<"$out"; then
    echo "FAIL: gssdp-discover did not report the location $location" >&2
    status=1
fi
exit $status
