#!/usr/bin/env bash
# Server command wrapper for the harness: gives the server namespace a second
# veth link to the client namespace (10.91.x.1/24 and .2/24, x as in the
# harness's first link), then runs the given command. Run inside the server
# namespace, where the harness's variables are set.
set -eu
octet=$(echo "$SERVER_ADDR" | cut -d. -f3)
if ! ip link show vs2 >/dev/null 2>&1; then
    ip link add vs2 type veth peer name vc2 netns "$NS_CLIENT"
    ip addr add "10.91.$octet.1/24" dev vs2
    ip -n "$NS_CLIENT" addr add "10.91.$octet.2/24" dev vc2
    ip link set vs2 up
    ip -n "$NS_CLIENT" link set vc2 up
fi
exec "$@"
