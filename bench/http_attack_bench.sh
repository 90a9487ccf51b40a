#!/usr/bin/env bash
# Black-box attacks on the HTTP side of dmsd, from the client namespace of
# the harness, one per namespace pair: slowloris (1100 connections, a byte
# every 2 s), pinned bodies (200 POSTs whose body never comes), pipelining
# without reading (10 connections of 128 KiB of requests each) and 800
# idle keep-alive connections. While each runs, a fresh client's time to
# /dms.xml, the server's descriptors and its resident memory are printed.
# The server runs with a descriptor limit of 1024. Run by hand (root):
#   bench/http_attack_bench.sh DMSD [ATTACK...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
DMSD=$(readlink -f "${1:?usage: $0 DMSD [slowloris|pinned|pipelining|idle]...}")
shift
DATA_DIR="$here/../data"
export DMSD DATA_DIR PYTHONDONTWRITEBYTECODE=1
attacks=("$@")
[ ${#attacks[@]} -eq 0 ] && attacks=(slowloris pinned pipelining idle)
for a in "${attacks[@]}"; do
    "$here/../tests/net/netns_harness.sh" --wait-tcp 2869 --timeout 120 \
        'prlimit --nofile=1024:1024 "$DMSD" -v -v --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" "$HARNESS_TMP"' \
        "/usr/bin/python3 '$here/http_attack_bench.py' $a"
done
