#!/usr/bin/env bash
# Runs a server and a client in two private network namespaces joined by a
# veth pair, so that nothing the server sends (HTTP, SSDP multicast) reaches
# the machine's own network. Everything is removed again on exit.
#
# Usage:
#   tests/net/netns_harness.sh [--wait-tcp PORT] [--timeout SECONDS] [--server-if NAME] SERVER_CMD CLIENT_CMD
#
#   SERVER_CMD  shell text run (with exec) by bash inside the server namespace,
#               in the background; its output goes to $HARNESS_TMP/server.log.
#   CLIENT_CMD  shell text run by bash inside the client namespace once the
#               server is up; its exit status is the harness's result.
#   --wait-tcp  wait (up to 30 s) until the server listens on this TCP port
#               before the client starts; without it the client starts at once.
#   --timeout   limit for the client command (default 120 s).
#   --server-if the name of the server's veth end (default vsPID); it lives
#               in the server namespace only, so any name will do.
#
# Both commands see these variables:
#   HARNESS_TMP              private directory, removed afterwards
#   NS_SERVER, NS_CLIENT     namespace names
#   SERVER_IF, CLIENT_IF     the veth ends inside the namespaces
#   SERVER_ADDR, CLIENT_ADDR their IPv4 addresses (10.90.x.1 and .2, /24)
#   SERVER_MAC               hardware address of SERVER_IF (lower case, colons)
#   HARNESS                  this script
# The client may restart or stop the server through the harness:
#   "$HARNESS" restart   stops the server (SIGTERM) and starts SERVER_CMD again,
#                        waiting for the --wait-tcp port as at the start
#   "$HARNESS" stop      stops the server (waits until it has exited)
#
# Exit status: the client's; 1 on a harness failure; 77 (skip) when the
# namespaces cannot be created, unless the environment variable CI is set,
# in which case that is a failure.
set -u

# Process ids are unique while a run lasts, so they make the names unique.
harness_names() {
    local id=$1
    NS_SERVER="dmsT${id}s"
    NS_CLIENT="dmsT${id}c"
    SERVER_IF="vs${id}"
    CLIENT_IF="vc${id}"
    local octet=$((id % 250 + 1))
    SERVER_ADDR="10.90.${octet}.1"
    CLIENT_ADDR="10.90.${octet}.2"
}

server_start() {
    : >"$HARNESS_TMP/server.pid"
    ip netns exec "$NS_SERVER" bash -c "exec $(cat "$HARNESS_TMP/server.cmd")" >>"$HARNESS_TMP/server.log" 2>&1 &
    echo $! >"$HARNESS_TMP/server.pid"
    local port
    port=$(cat "$HARNESS_TMP/wait.port")
    [ -z "$port" ] && return 0
    local pid deadline=$((SECONDS + 30))
    pid=$(cat "$HARNESS_TMP/server.pid")
    while [ $SECONDS -lt $deadline ]; do
        if ! server_alive "$pid"; then
            echo "harness: server exited before listening on port $port" >&2
            return 1
        fi
        if [ -n "$(ip netns exec "$NS_SERVER" ss -Hltn "sport = :$port" 2>/dev/null)" ]; then
            return 0
        fi
        sleep 0.05
    done
    echo "harness: server does not listen on port $port after 30 s" >&2
    return 1
}

# Running, and not an exited child waiting to be reaped by the harness. The
# state is read once: the harness may reap the server at any moment, and a
# process that is gone has no state to read.
server_alive() {
    local state
    state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
}

# Stops the server by its process id; prints nothing, returns its status.
server_stop() {
    local pid
    pid=$(cat "$HARNESS_TMP/server.pid" 2>/dev/null)
    [ -z "$pid" ] && return 0
    : >"$HARNESS_TMP/server.pid"
    kill -TERM "$pid" 2>/dev/null
    local deadline=$((SECONDS + 10))
    while server_alive "$pid" && [ $SECONDS -lt $deadline ]; do
        sleep 0.05
    done
    if server_alive "$pid"; then
        echo "harness: server $pid ignored SIGTERM for 10 s, killing it" >&2
        kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
}

case "${1:-}" in
restart | stop)
    : "${HARNESS_TMP:?restart and stop are for the client command of a harness run}"
    server_stop
    [ "$1" = stop ] && exit 0
    server_start
    exit $?
    ;;
esac

wait_port=""
client_timeout=120
server_if=""
while [ $# -gt 2 ]; do
    case "$1" in
    --wait-tcp) wait_port=$2; shift 2 ;;
    --timeout) client_timeout=$2; shift 2 ;;
    --server-if) server_if=$2; shift 2 ;;
    *) break ;;
    esac
done
if [ $# -ne 2 ]; then
    sed -n '2,/^set -u/p' "$0" | sed 's/^# \{0,1\}//;/^set -u/d' >&2
    exit 1
fi
server_cmd=$1
client_cmd=$2

cannot_run() {
    if [ -n "${CI:-}" ]; then
        echo "harness: FAIL: $1 (CI is set, so this is an error)" >&2
        exit 1
    fi
    echo "harness: SKIP: $1" >&2
    exit 77
}

[ "$(id -u)" -eq 0 ] || cannot_run "network namespaces need root"
command -v ip >/dev/null || cannot_run "the ip command (iproute2) is missing"

harness_names $$
[ -n "$server_if" ] && SERVER_IF=$server_if
HARNESS_TMP=$(mktemp -d "${TMPDIR:-/tmp}/dms-harness.XXXXXX")
HARNESS=$(readlink -f "$0")
export HARNESS HARNESS_TMP NS_SERVER NS_CLIENT SERVER_IF CLIENT_IF SERVER_ADDR CLIENT_ADDR
printf '%s' "$server_cmd" >"$HARNESS_TMP/server.cmd"
printf '%s' "$wait_port" >"$HARNESS_TMP/wait.port"

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    server_stop
    ip netns del "$NS_CLIENT" 2>/dev/null
    ip netns del "$NS_SERVER" 2>/dev/null
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -s "$HARNESS_TMP/server.log" ]; then
        echo "---- server log ----" >&2
        tail -n 200 "$HARNESS_TMP/server.log" >&2
    fi
    rm -rf "$HARNESS_TMP"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$NS_SERVER" 2>/dev/null || cannot_run "cannot create network namespaces (ip netns add failed)"
ip netns add "$NS_CLIENT" || exit 1
# The pair is made inside the server namespace, so no interface ever appears
# in the machine's own namespace.
ip -n "$NS_SERVER" link add "$SERVER_IF" type veth peer name "$CLIENT_IF" netns "$NS_CLIENT" || exit 1
for ns in "$NS_SERVER" "$NS_CLIENT"; do
    ip -n "$ns" link set lo up || exit 1
done
ip -n "$NS_SERVER" addr add "$SERVER_ADDR/24" dev "$SERVER_IF" || exit 1
ip -n "$NS_CLIENT" addr add "$CLIENT_ADDR/24" dev "$CLIENT_IF" || exit 1
ip -n "$NS_SERVER" link set "$SERVER_IF" up || exit 1
ip -n "$NS_CLIENT" link set "$CLIENT_IF" up || exit 1
SERVER_MAC=$(ip -n "$NS_SERVER" -o link show "$SERVER_IF" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
[ -n "$SERVER_MAC" ] || exit 1
export SERVER_MAC

server_start || exit 1
timeout --kill-after=5 "$client_timeout" ip netns exec "$NS_CLIENT" bash -c "$client_cmd"
client_status=$?
if [ "$client_status" -eq 124 ]; then
    echo "harness: client command timed out after $client_timeout s" >&2
fi
exit "$client_status"
