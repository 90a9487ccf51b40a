#!/usr/bin/env bash
# Keep-alive against a new connection per request, on /dms.xml, from the
# client namespace of the harness: wrk with and without "Connection: close"
# and ab (HTTP/1.0, a new connection each) at 1, 8 and 64 connections. Read
# errors are counted. Run by hand:
#   bench/http_close_bench.sh DMSD [SECONDS]
# Needs wrk and ab (Debian packages wrk and apache2-utils) and root for the
# namespaces.
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --client ]; then
    DMSD=$(readlink -f "${1:?usage: $0 DMSD [SECONDS]}")
    BENCH_SECONDS=${2:-5}
    DATA_DIR="$here/../data"
    export DMSD BENCH_SECONDS DATA_DIR
    for tool in wrk ab; do
        command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
    done
    echo "| client | conns | req/s | latency | p99 | errors |"
    echo "|---|---|---|---|---|---|"
    # BENCH_ROWS picks rows, e.g. "ka 8,ab 64".
    IFS=, read -r -a rows <<<"${BENCH_ROWS:-ka 1,ka 8,ka 64,close 1,close 8,close 64,ab 1,ab 8,ab 64}"
    for row in "${rows[@]}"; do
        "$here/../tests/net/netns_harness.sh" --wait-tcp 2869 --timeout 120 \
            '"$DMSD" --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" "$HARNESS_TMP"' \
            "bash '$here/http_close_bench.sh' --client $row" || echo "| $row: harness failed |"
    done
    exit 0
fi
kind=$2
c=$3

url="http://$SERVER_ADDR:2869/dms.xml"
d=${BENCH_SECONDS:-5}
out="$HARNESS_TMP/wrk.out"

# wrk_row LABEL CONNECTIONS [wrk options]: one table row.
wrk_row() {
    local label=$1
    shift 2
    local t=$((c < 4 ? c : 4))
    wrk -t"$t" -c"$c" -d"${d}s" --latency "$@" "$url" >"$out" 2>&1
    local rps lat p99 errs
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    lat=$(awk '/^    Latency/ {print $2}' "$out")
    p99=$(awk '$1 == "99%" {print $2}' "$out")
    errs=$(sed -n 's/.*Socket errors: connect \([0-9]*\), read \([0-9]*\), write \([0-9]*\), timeout \([0-9]*\).*/connect \1 read \2 write \3 timeout \4/p' "$out")
    local non2xx
    non2xx=$(awk '/Non-2xx/ {print $NF}' "$out")
    printf '| %-28s | %3d | %10s | %8s | %8s | %s%s |\n' "$label" "$c" "${rps:-?}" "${lat:-?}" "${p99:-?}" \
        "${errs:-none}" "${non2xx:+, non-2xx $non2xx}"
}

ab_row() {
    local n=$((c * 400 > 4000 ? c * 400 : 4000))
    ab -q -n "$n" -c "$c" "$url" >"$out" 2>&1
    local rps mean failed p99
    rps=$(awk '/^Requests per second:/ {print $4}' "$out")
    mean=$(awk '/^Time per request:/ && /\(mean\)/ {print $4 "ms"; exit}' "$out")
    p99=$(awk '$1 == "99%" {print $2 "ms"}' "$out")
    failed=$(awk '/^Failed requests:/ {print $3}' "$out")
    printf '| %-28s | %3d | %10s | %8s | %8s | failed %s |\n' "ab (HTTP/1.0, new each)" "$c" "${rps:-?}" \
        "${mean:-?}" "${p99:-?}" "${failed:-?}"
}

case $kind in
    ka) wrk_row "wrk keep-alive" "$c" ;;
    close) wrk_row "wrk Connection: close" "$c" -H "Connection: close" ;;
    ab) ab_row "$c" ;;
esac
