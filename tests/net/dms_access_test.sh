#!/usr/bin/env bash
# Client access control on a running dmsd: the access profile file names the
# client namespace's hardware address. A denied client's connection is closed
# before anything is read from it; an unlisted client gets the default and
# the host hears of it once per connection; a listed, denied client on
# 127.0.0.1 is still admitted.
#   tests/net/dms_access_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --client ]; then
    DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
    DATA_DIR="$here/../../data"
    export DMSD DATA_DIR
    # The client rewrites the profile and restarts the server for each case.
    exec "$here/netns_harness.sh" --wait-tcp 2869 \
        'bash -c '\''mkdir -p "$HARNESS_TMP/media"; [ -f "$HARNESS_TMP/access" ] || echo "default allow" >"$HARNESS_TMP/access"; exec "$DMSD" -v -v --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" --access "$HARNESS_TMP/access" "$HARNESS_TMP/media"'\''' \
        "bash '$here/dms_access_test.sh' --client"
fi

. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
log="$HARNESS_TMP/server.log"
client_mac=$(ip -o link show "$CLIENT_IF" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
[ -n "$client_mac" ] || { echo "FAIL no hardware address on $CLIENT_IF"; exit 1; }

# profile TEXT: writes the access file and restarts the server on it; the
# log is cut so that each case counts only its own lines.
profile() {
    printf '%s\n' "$1" >"$HARNESS_TMP/access"
    "$HARNESS" restart || exit 1
    : >"$log"
}
# status [CURL ARGS...]: the HTTP status of GET /dms.xml, 000 when no answer came.
status() {
    curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@" 2>/dev/null
}
# raw_reply: what a client that sends a whole request reads back, in bytes.
raw_reply() {
    python3 - "$SERVER_ADDR" <<'PY'
import socket, sys
s = socket.create_connection((sys.argv[1], 2869), timeout=10)
s.sendall(b"GET /dms.xml HTTP/1.1\r\nHOST: " + sys.argv[1].encode() + b":2869\r\n\r\n")
got = b""
try:
    while True:
        piece = s.recv(4096)
        if not piece:
            break
        got += piece
except (ConnectionResetError, socket.timeout):
    pass
print(len(got))
PY
}
lines() { grep -c -F -- "$1" "$log"; }
# search_answers: the answers to one M-SEARCH sent to the server within 2 s.
search_answers() {
    python3 - "$SERVER_ADDR" "$CLIENT_ADDR" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[2], 0))
s.settimeout(0.2)
s.sendto(b'M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "ssdp:discover"\r\nMX: 1\r\n'
         b'ST: upnp:rootdevice\r\n\r\n', (sys.argv[1], 1900))
answers, end = 0, time.monotonic() + 2
while time.monotonic() < end:
    try:
        s.recvfrom(65536)
        answers += 1
    except socket.timeout:
        pass
print(answers)
PY
}

# Denied by name: the connection is closed unanswered, the host is not asked.
profile "default allow
deny $client_mac"
check "a denied client reads nothing back" [ "$(raw_reply)" = 0 ]
check "curl gets no answer either" [ "$(status "http://$SERVER_ADDR:2869/dms.xml")" = 000 ]
check "the check names the client and denies it" grep -q -F "Incoming request from client($client_mac)" "$log"
check "two denials are logged" [ "$(lines 'Deny.')" = 2 ]
check "no request of the denied client is served" [ "$(grep -c 'GET /dms.xml' "$log")" = 0 ]
check "a listed client is not reported as new" [ "$(lines 'does not list')" = 0 ]
# A one-request connection for the description, which is answered off the
# loop while everybody is admitted, is checked like any other.
check "nor with CONNECTION: close" [ "$(status -H 'Connection: close' "http://$SERVER_ADDR:2869/dms.xml")" = 000 ]
check "a denied client's search is not answered" [ "$(search_answers)" = 0 ]

# Allowed by name.
profile "default deny
allow ${client_mac^^}"
check "an allowed client is served" [ "$(status "http://$SERVER_ADDR:2869/dms.xml")" = 200 ]
check "and its search is answered" [ "$(search_answers)" = 1 ]

# Unlisted: the default decides, and every connection is reported once.
profile "default allow
deny 02:00:00:00:00:01"
for i in 1 2 3; do status "http://$SERVER_ADDR:2869/dms.xml" >"$HARNESS_TMP/s$i"; done
check "an unlisted client gets the default allow" [ "$(cat "$HARNESS_TMP"/s1 "$HARNESS_TMP"/s2 "$HARNESS_TMP"/s3)" = 200200200 ]
check "three connections, three reports of the new client" [ "$(lines "does not list: $client_mac")" = 3 ]
check "and three Unknow client lines" [ "$(lines 'Unknow client.')" = 3 ]

profile "default deny"
check "an unlisted client gets the default deny" [ "$(status "http://$SERVER_ADDR:2869/dms.xml")" = 000 ]
check "and is reported once" [ "$(lines "does not list: $client_mac")" = 1 ]

# Loopback: clients without a hardware address are the "unknown" entry.
profile "default deny
deny unknown"
in_server() { ip netns exec "$NS_SERVER" "$@"; }
check "a denied client on 127.0.0.1 is admitted" [ "$(in_server curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:2869/dms.xml)" = 200 ]
check "the same from 127.0.0.2 is refused" [ "$(in_server curl -s -o /dev/null -w '%{http_code}' --max-time 10 --interface 127.0.0.2 http://127.0.0.2:2869/dms.xml)" = 000 ]

# A malformed profile stops the start with the line named.
printf 'default allow\nallow 00:11:22\n' >"$HARNESS_TMP/bad-access"
out=$("$DMSD" --state-dir "$HARNESS_TMP/state2" --data-dir "$DATA_DIR" --access "$HARNESS_TMP/bad-access" "$HARNESS_TMP/media" 2>&1)
code=$?
check "a malformed profile fails the start" [ "$code" = 1 ]
check "and names the file and line" grep -q -F "$HARNESS_TMP/bad-access:2: \"00:11:22\" is not a hardware address" <<<"$out"

[ "$failures" -eq 0 ] && echo "all checks passed"
exit $((failures > 0))
