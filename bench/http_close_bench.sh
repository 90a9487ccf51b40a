#!/usr/bin/env bash
# Keep-alive against a new connection per request, on the device
# description, from the client namespace of the harness: wrk with and without
# "Connection: close" and ab (HTTP/1.0, a new connection each) at 1, 8 and 64
# connections. Read errors are counted. Run by hand:
#   bench/http_close_bench.sh [--peers] DMSD [SECONDS]
# --peers runs the same rows against Debian's minidlna and gerbera too (each
# in its own fresh namespace pair, with configuration, database and state in
# the run's temporary folder; gerbera writes its default configuration
# there on its first start) and ends with a table of ratios.
# The last column is the server's processor time per request (user and
# system, threads and reaped children, over the measured run) and the time
# its threads waited for a processor while runnable (live threads only): a
# server on one thread cannot pass about 1,000,000 / the first figure
# requests per second, and on a busy machine it loses the second.
# BENCH_WRK_THREADS sets wrk's threads (at most one per connection; 8 by
# default). Needs wrk and ab (Debian packages wrk and apache2-utils) and root
# for the namespaces.
set -u
here=$(cd "$(dirname "$0")" && pwd)

. "$here/targets.sh"

if [ "${1:-}" != --client ]; then
    targets=dmsd
    if [ "${1:-}" = --peers ]; then
        targets="dmsd minidlna gerbera"
        shift
        for p in /usr/sbin/minidlnad /usr/bin/gerbera; do
            [ -x "$p" ] || { echo "$p is not installed" >&2; exit 1; }
        done
    fi
    DMSD=$(readlink -f "${1:?usage: $0 [--peers] DMSD [SECONDS]}")
    BENCH_SECONDS=${2:-5}
    DATA_DIR="$here/../data"
    export DMSD BENCH_SECONDS DATA_DIR
    for tool in wrk ab; do
        command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
    done
    echo "| server | client | conns | req/s | latency | p99 | errors | server us/req: cpu, wait |"
    echo "|---|---|---|---|---|---|---|---|"
    # BENCH_ROWS picks rows, e.g. "ka 8,ab 64".
    IFS=, read -r -a rows <<<"${BENCH_ROWS:-ka 1,ka 8,ka 64,close 1,close 8,close 64,ab 1,ab 8,ab 64}"
    declare -A rps
    for row in "${rows[@]}"; do
        for t in $targets; do
            line=$(BENCH_TARGET=$t BENCH_PORT=$(target_port "$t") BENCH_PATH=$(target_path "$t") \
                "$here/../tests/net/netns_harness.sh" --wait-tcp "$(target_port "$t")" --timeout 120 \
                "$(target_cmd "$t")" "bash '$here/http_close_bench.sh' --client $row") ||
                line="| $t | $row: harness failed |"
            echo "$line"
            rps[$t,$row]=$(awk -F'|' 'NF > 5 {gsub(/ /, "", $5); print $5}' <<<"$line" | tail -1)
        done
    done
    [ "$targets" = dmsd ] && exit 0
    echo
    echo "| client | conns | dmsd | minidlna | gerbera | dmsd / better peer |"
    echo "|---|---|---|---|---|---|"
    for row in "${rows[@]}"; do
        read -r kind c <<<"$row"
        d=${rps[dmsd,$row]:-} m=${rps[minidlna,$row]:-} g=${rps[gerbera,$row]:-}
        ratio=$(awk -v d="$d" -v m="$m" -v g="$g" 'BEGIN {
            b = (m + 0 > g + 0) ? m + 0 : g + 0
            if (d + 0 > 0 && b > 0) printf "%.2f", d / b; else print "?" }')
        printf '| %-5s | %3d | %10s | %10s | %10s | %s |\n' "$kind" "$c" "${d:-?}" "${m:-?}" "${g:-?}" "$ratio"
    done
    exit 0
fi
kind=$2
c=$3

url="http://$SERVER_ADDR:${BENCH_PORT:-2869}${BENCH_PATH:-/dms.xml}"
target=${BENCH_TARGET:-dmsd}
d=${BENCH_SECONDS:-5}
out="$HARNESS_TMP/wrk.out"
server_pid=$(cat "$HARNESS_TMP/server.pid")
# Processor ticks of the server so far (its threads and reaped children),
# and nanoseconds its live threads waited to run.
server_ticks() {
    local ticks wait
    ticks=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$server_pid/stat" 2>/dev/null)
    wait=$(cat /proc/"$server_pid"/task/*/schedstat 2>/dev/null | awk '{w += $2} END {print w + 0}')
    echo "${ticks:-0} ${wait:-0}"
}
# per_request "TICKS WAIT" (before) REQUESTS: microseconds of server
# processor time and of waiting per request.
per_request() {
    awk -v a="$1" -v b="$(server_ticks)" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {
        split(a, x, " "); split(b, y, " ")
        if (n > 0) printf "%.1f, %.1f", (y[1] - x[1]) * 1e6 / hz / n, (y[2] - x[2]) / 1e3 / n; else print "?" }'
}
# wrk_row LABEL CONNECTIONS [wrk options]: one table row.
wrk_row() {
    local label=$1
    shift 2
    # Enough client threads that wrk is not what is measured: with 4, a
    # connection per request stops near 80,000 req/s whatever the server.
    local tmax=${BENCH_WRK_THREADS:-8}
    local t=$((c < tmax ? c : tmax))
    local ticks
    ticks=$(server_ticks)
    wrk -t"$t" -c"$c" -d"${d}s" --latency "$@" "$url" >"$out" 2>&1
    local cpu
    cpu=$(per_request "$ticks" "$(awk '/requests in/ {print $1}' "$out")")
    local rps lat p99 errs
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    lat=$(awk '/^    Latency/ {print $2}' "$out")
    p99=$(awk '$1 == "99%" {print $2}' "$out")
    errs=$(sed -n 's/.*Socket errors: connect \([0-9]*\), read \([0-9]*\), write \([0-9]*\), timeout \([0-9]*\).*/connect \1 read \2 write \3 timeout \4/p' "$out")
    local non2xx
    non2xx=$(awk '/Non-2xx/ {print $NF}' "$out")
    printf '| %-8s | %-28s | %3d | %10s | %8s | %8s | %s%s | %s |\n' "$target" "$label" "$c" "${rps:-?}" "${lat:-?}" \
        "${p99:-?}" "${errs:-none}" "${non2xx:+, non-2xx $non2xx}" "$cpu"
}

ab_row() {
    local n=$((c * 400 > 4000 ? c * 400 : 4000))
    local ticks
    ticks=$(server_ticks)
    ab -q -n "$n" -c "$c" "$url" >"$out" 2>&1
    local cpu
    cpu=$(per_request "$ticks" "$n")
    local rps mean failed p99
    rps=$(awk '/^Requests per second:/ {print $4}' "$out")
    mean=$(awk '/^Time per request:/ && /\(mean\)/ {print $4 "ms"; exit}' "$out")
    p99=$(awk '$1 == "99%" {print $2 "ms"}' "$out")
    failed=$(awk '/^Failed requests:/ {print $3}' "$out")
    printf '| %-8s | %-28s | %3d | %10s | %8s | %8s | failed %s | %s |\n' "$target" "ab (HTTP/1.0, new each)" "$c" \
        "${rps:-?}" "${mean:-?}" "${p99:-?}" "${failed:-?}" "$cpu"
}

case $kind in
    ka) wrk_row "wrk keep-alive" "$c" ;;
    close) wrk_row "wrk Connection: close" "$c" -H "Connection: close" ;;
    ab) ab_row "$c" ;;
esac
