#!/usr/bin/env bash
# The device comes up in a private namespace and a client in another one
# fetches its descriptions with curl: headers, the written device name, error
# statuses, byte ranges, keep-alive, and the name across a restart.
#   tests/net/device_http_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --client ]; then
    DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
    DMS_NAME='Test & <Box> "one"'
    DATA_DIR="$here/../../data"
    export DMSD DMS_NAME DATA_DIR
    exec "$here/netns_harness.sh" --wait-tcp 2869 \
        '"$DMSD" -v -v --state-dir "$HARNESS_TMP/state" --name "$DMS_NAME" "$HARNESS_TMP"' \
        "bash '$here/device_http_test.sh' --client"
fi

. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
header() {  # header NAME FILE: the value of the first such header line
    tr -d '\r' <"$2" | sed -n "s/^$1: //Ip" | head -n 1
}

base="http://$SERVER_ADDR:2869"
t="$HARNESS_TMP/client"
mkdir -p "$t"

# Description: GET.
code=$(curl -sS -D "$t/h" -o "$t/dms.xml" -w '%{http_code}' "$base/dms.xml")
check "GET /dms.xml is 200" [ "$code" = 200 ]
check "LOCATION names the server" [ "$(header LOCATION "$t/h")" = "http://$SERVER_ADDR:2869" ]
check "CONTENT-LENGTH is the body's length" [ "$(header CONTENT-LENGTH "$t/h")" = "$(stat -c %s "$t/dms.xml")" ]
check "no TRANSFER-ENCODING" [ -z "$(header TRANSFER-ENCODING "$t/h")" ]
check "CONTENT-TYPE is XML" [ "$(header CONTENT-TYPE "$t/h")" = 'text/xml; charset="utf-8"' ]
udn=$(sed -n 's:.*<UDN>\(.*\)</UDN>.*:\1:p' "$t/dms.xml")
mac=$(echo "$SERVER_MAC" | tr -d ':')
check "the UDN begins with uuid:" [ "${udn#uuid:}" != "$udn" ]
check "the UDN has 41 characters" [ ${#udn} -eq 41 ]
check "the UDN carries version 1" [ "${udn:19:1}" = 1 ]
check "the UDN ends with the hardware address" [ "${udn: -12}" = "$mac" ]
check "the friendly name is escaped" grep -q '<friendlyName>Test &amp; &lt;Box&gt; &quot;one&quot;</friendlyName>' "$t/dms.xml"
check "the description is well formed" python3 -c "import sys,xml.dom.minidom as m; m.parse(sys.argv[1])" "$t/dms.xml"

# A client that closes after each request still learns the length.
curl -sS -0 -H 'Connection: close' -D "$t/h10" -o "$t/dms10.xml" "$base/dms.xml"
check "HTTP/1.0 gets CONTENT-LENGTH" [ "$(header CONTENT-LENGTH "$t/h10")" = "$(stat -c %s "$t/dms10.xml")" ]
curl -sS -H 'Connection: close' -D "$t/hc" -o "$t/cds_close.xml" "$base/ContentDirectory.xml"
check "Connection: close gets CONTENT-LENGTH" [ "$(header CONTENT-LENGTH "$t/hc")" = "$(stat -c %s "$t/cds_close.xml")" ]

# HEAD gives the same header and no body.
curl -sS -I -o "$t/head" "$base/dms.xml"
check "HEAD has the same CONTENT-LENGTH" [ "$(header CONTENT-LENGTH "$t/head")" = "$(header CONTENT-LENGTH "$t/h")" ]
check "HEAD has LOCATION" [ -n "$(header LOCATION "$t/head")" ]

# Service descriptions, as shipped; without an upload folder the
# ContentDirectory offers no upload actions.
without_uploads() {
    awk '/^<action>$/ { block = $0; in_action = 1; next }
         in_action { block = block "\n" $0
                     if ($0 == "</action>") { in_action = 0
                         if (block !~ /<name>(CreateObject|DestroyObject)<\/name>/) print block }
                     next }
         { print }' "$1"
}
without_uploads "$DATA_DIR/ContentDirectory.xml" >"$t/ContentDirectory.expected"
cp "$DATA_DIR/ConnectionManager.xml" "$t/ConnectionManager.expected"
check "the shipped ContentDirectory.xml offers uploads" grep -q '<name>CreateObject</name>' "$DATA_DIR/ContentDirectory.xml"
for scpd in ContentDirectory ConnectionManager; do
    code=$(curl -sS -o "$t/$scpd.xml" -w '%{http_code}' "$base/$scpd.xml")
    check "GET /$scpd.xml is 200" [ "$code" = 200 ]
    check "$scpd.xml is the shipped file (without uploads)" cmp -s "$t/$scpd.xml" "$t/$scpd.expected"
done

# Errors.
check "missing file is 404" [ "$(curl -sS -o /dev/null -w '%{http_code}' "$base/nothing.xml")" = 404 ]
check "climbing above the root is 403" \
    [ "$(curl -sS --path-as-is -o /dev/null -w '%{http_code}' "$base/../../etc/passwd")" = 403 ]
check "an escaped climb is 403" \
    [ "$(curl -sS --path-as-is -o /dev/null -w '%{http_code}' "$base/%2e%2e/etc/passwd")" = 403 ]
root_page=$(curl -sS "$base/")
check "/ is the status page, not the document root's listing" \
    bash -c 'grep -q "<h1 id=\"name\">" <<<"$1" && ! grep -q "ContentDirectory.xml" <<<"$1"' _ "$root_page"
check "the query is no part of the name" [ "$(curl -sS -o /dev/null -w '%{http_code}' "$base/dms.xml?x=1")" = 200 ]
check "a HOST that names another machine is 400" \
    [ "$(curl -sS -H 'Host: evil.example' -o /dev/null -w '%{http_code}' "$base/dms.xml")" = 400 ]
exec 3<>"/dev/tcp/$SERVER_ADDR/2869"
printf 'GET /dms.xml HTTP/1.1\r\n\r\n' >&3
timeout 10 cat <&3 >"$t/nohost"
exec 3<&-
check "HTTP/1.1 without HOST is 400" grep -q '^HTTP/1.1 400 Bad Request' "$t/nohost"
check "and the connection closes after it" grep -qi '^CONNECTION: close' "$t/nohost"
# SUBSCRIBE and the control methods reach GENA and SOAP; a device takes no
# event notifications.
check "a NOTIFY to the device is 501" \
    [ "$(curl -sS -X NOTIFY -o /dev/null -w '%{http_code}' "$base/dms.xml")" = 501 ]

# Byte ranges on a description file.
size=$(stat -c %s "$DATA_DIR/ConnectionManager.xml")
code=$(curl -sS -r 10-19 -D "$t/rh" -o "$t/range" -w '%{http_code}' "$base/ConnectionManager.xml")
check "a byte range is 206" [ "$code" = 206 ]
check "CONTENT-RANGE names it" [ "$(header CONTENT-RANGE "$t/rh")" = "bytes 10-19/$size" ]
check "the range's bytes" [ "$(cat "$t/range")" = "$(tail -c +11 "$DATA_DIR/ConnectionManager.xml" | head -c 10)" ]
code=$(curl -sS -r 100- -D "$t/rh2" -o "$t/range2" -w '%{http_code}' "$base/ConnectionManager.xml")
check "an open range runs to the end" [ "$(header CONTENT-RANGE "$t/rh2")" = "bytes 100-$((size - 1))/$size" ]
check "the open range's length" [ "$(stat -c %s "$t/range2")" = $((size - 100)) ]
check "a range beyond the size is 416" \
    [ "$(curl -sS -r "$size-" -o /dev/null -w '%{http_code}' "$base/ConnectionManager.xml")" = 416 ]
code=$(curl -sS -r -100 -D "$t/rh3" -o "$t/range3" -w '%{http_code}' "$base/ConnectionManager.xml")
check "a suffix range is 206" [ "$code" = 206 ]
check "a suffix range names the last bytes" [ "$(header CONTENT-RANGE "$t/rh3")" = "bytes $((size - 100))-$((size - 1))/$size" ]
check "the suffix range's bytes" cmp -s "$t/range3" <(tail -c 100 "$DATA_DIR/ConnectionManager.xml")
# A range of the description is cut from the text a plain GET gets.
curl -sS -r 5-40 -o "$t/dms_range" "$base/dms.xml"
check "a range of the description is a slice of the plain GET" cmp -s "$t/dms_range" <(tail -c +6 "$t/dms.xml" | head -c 36)

# Keep-alive: three requests over one connection.
connects=$(curl -sS -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects}\n' \
    "$base/dms.xml" "$base/ContentDirectory.xml" "$base/nothing.xml" | tr '\n' ' ')
check "one connection serves three requests ($connects)" [ "$connects" = "1 0 0 " ]

# A second server on the same state directory stops at once, naming the first.
server_pid=$(cat "$HARNESS_TMP/server.pid")
# Its stderr is the journal's stream here, as systemd names it: the line
# carries the journal's priority and no time.
: >"$t/second.log"
JOURNAL_STREAM=$(stat -c %d:%i "$t/second.log") timeout 20 ip netns exec "$NS_SERVER" \
    "$DMSD" --state-dir "$HARNESS_TMP/state" --port 2870 "$HARNESS_TMP" 2>>"$t/second.log"
check "a second server on the state directory exits with 1" [ $? -eq 1 ]
check "and names the process that holds it, as an error for the journal" \
    grep -qx "<3>dmsd: state directory $HARNESS_TMP/state is in use by process $server_pid" "$t/second.log"
check "outside the journal a line starts with the time" \
    grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} [DIWE] ' "$HARNESS_TMP/server.log"

# The name stays across a restart.
"$HARNESS" restart
curl -sS -o "$t/again.xml" "$base/dms.xml"
check "the UDN is the same after a restart" [ "$(sed -n 's:.*<UDN>\(.*\)</UDN>.*:\1:p' "$t/again.xml")" = "$udn" ]
check "so is the friendly name" grep -q '<friendlyName>Test &amp; &lt;Box&gt; &quot;one&quot;</friendlyName>' "$t/again.xml"

# SIGTERM stops the device cleanly.
"$HARNESS" stop
log="$HARNESS_TMP/server.log"
check "SIGTERM stops the server" grep -q 'stopping on signal 15' "$log"
check "the log shows no stop at a precondition" bash -c "! grep -q 'Stop at ' '$log'"
check "the log shows no sanitizer report" bash -c "! grep -q 'Sanitizer' '$log'"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
