#!/usr/bin/env bash
# Load benchmark of the ContentDirectory over SOAP, run by hand (not a test):
# dmsd publishes a folder with a 600-child container inside a private network
# namespace; wrk in the other namespace sends, at 1, 8 and 64 connections,
# with keep-alive and with "Connection: close", for a few seconds each:
#   - Browse of the 600 children with RequestedCount 100 (from the start),
#   - BrowseMetadata of one item;
# and, to show that a page's cost does not depend on where it starts, the
# Browse of the last 100, and the first 100 sorted by title.
# Every answer is checked for status 200 and the expected NumberReturned.
# Prints requests per second, latency percentiles and the server's CPU time
# per 1000 requests (from /proc of the dmsd process).
# CHILDREN changes the size of the big container (default 600).
#   bench/cds_load.sh DMSD [SECONDS] [CHILDREN]
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --client ]; then
    DMSD=$(readlink -f "${1:?usage: $0 DMSD [SECONDS]}")
    BENCH_SECONDS=${2:-5}
    BENCH_CHILDREN=${3:-600}
    DATA_DIR="$here/../data"
    tests="$here/../tests/net"
    export DMSD BENCH_SECONDS BENCH_CHILDREN DATA_DIR tests here
    command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
    exec "$tests/netns_harness.sh" --wait-tcp 2869 --timeout 1200 \
        'bash -c '\''/usr/bin/python3 "$tests/cds_media.py" "$HARNESS_TMP/media" --many "$BENCH_CHILDREN" && exec "$DMSD" --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" "$HARNESS_TMP/media"'\''' \
        "bash '$here/cds_load.sh' --client"
fi

url="http://$SERVER_ADDR:2869/upnp/control/ContentDirectory"
pid=$(cat "$HARNESS_TMP/server.pid")
ticks=$(getconf CLK_TCK)

# The ids of the big container and of its first item.
read -r many item < <(/usr/bin/python3 - "$url" <<'PY'
import re, sys, urllib.request
url = sys.argv[1]
def browse(oid, flag="BrowseDirectChildren", count=0):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID>'
            '<BrowseFlag>%s</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>'
            '<RequestedCount>%d</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
            % (oid, flag, count))
    req = urllib.request.Request(url, body.encode(), {"Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'})
    text = urllib.request.urlopen(req, timeout=20).read().decode()
    result = re.search(r"<Result>(.*)</Result>", text, re.S).group(1)
    result = result.replace("&#13;", "\r").replace("&#10;", "\n").replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")
    return re.findall(r'<(container|item) id="([^"]*)"[^>]*>\s*<dc:title>([^<]*)</dc:title>', result)
queue = ["0"]
while queue:
    for kind, oid, title in browse(queue.pop(0)):
        if kind == "container" and title == "Many":
            items = [o for k, o, t in browse(oid, count=1) if k == "item"]
            print(oid, items[0])
            sys.exit(0)
        if kind == "container":
            queue.append(oid)
sys.exit(1)
PY
)
if [ -z "${many:-}" ]; then
    echo "the $BENCH_CHILDREN-child container was not found" >&2
    exit 1
fi

lua="$HARNESS_TMP/cds.lua"
run() {  # run NAME OBJECT FLAG COUNT EXPECTED CONNECTIONS CLOSE [START] [SORT]
    local name=$1 object=$2 flag=$3 count=$4 expected=$5 conns=$6 close=$7 start=${8:-0} sort=${9:-}
    cat >"$lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["SOAPACTION"] = '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'
if "$close" == "yes" then wrk.headers["Connection"] = "close" end
wrk.body = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>' ..
  '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>$object</ObjectID>' ..
  '<BrowseFlag>$flag</BrowseFlag><Filter>*</Filter><StartingIndex>$start</StartingIndex>' ..
  '<RequestedCount>$count</RequestedCount><SortCriteria>$sort</SortCriteria></u:Browse></s:Body></s:Envelope>'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) good = 0; bad = 0 end
function response(status, headers, body)
  if status == 200 and body:find("<NumberReturned>$expected</NumberReturned>", 1, true) then
    good = good + 1
  else
    bad = bad + 1
  end
end
function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do g = g + t:get("good"); b = b + t:get("bad") end
  io.write(string.format("CHECK good=%d bad=%d\n", g, b))
  for _, p in ipairs({50, 90, 99}) do
    io.write(string.format("P%d %.2f\n", p, latency:percentile(p) / 1000))
  end
  io.write(string.format("RPS %.1f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("REQ %d\n", summary.requests))
end
LUA
    local before after threads=$((conns < 4 ? conns : 4))
    before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    local out
    out=$(wrk -t "$threads" -c "$conns" -d "${BENCH_SECONDS}s" --timeout 10s -s "$lua" "$url" 2>&1)
    after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    local req rps p50 p90 p99 check cpu
    req=$(sed -n 's/^REQ //p' <<<"$out")
    rps=$(sed -n 's/^RPS //p' <<<"$out")
    p50=$(sed -n 's/^P50 //p' <<<"$out")
    p90=$(sed -n 's/^P90 //p' <<<"$out")
    p99=$(sed -n 's/^P99 //p' <<<"$out")
    check=$(sed -n 's/^CHECK //p' <<<"$out")
    cpu=$(awk -v t=$((after - before)) -v hz="$ticks" -v n="${req:-0}" \
        'BEGIN { if (n > 0) printf "%.1f", t / hz * 1000 * 1000 / n; else print "-" }')
    printf '%-16s %-10s %5d %10s %9s %9s %9s %14s  %s\n' "$name" "$([ "$close" = yes ] && echo close || echo keep-alive)" \
        "$conns" "${rps:--}" "${p50:--}" "${p90:--}" "${p99:--}" "$cpu" "${check:-$out}"
    case "$check" in *" bad=0") ;; *) status=1 ;; esac
}

status=0
echo "wrk ${BENCH_SECONDS}s per row; latency in ms; server CPU in ms per 1000 requests"
printf '%-16s %-10s %5s %10s %9s %9s %9s %14s  %s\n' request connection conns req/s p50 p90 p99 "cpu/1000" answers
for close in no yes; do
    for conns in 1 8 64; do
        run "Browse 100/$BENCH_CHILDREN" "$many" BrowseDirectChildren 100 100 "$conns" "$close"
    done
done
# The same page size deep in the list costs what the first page costs.
last=$((BENCH_CHILDREN - 100))
for conns in 1 8; do
    run "Browse 100 @$last" "$many" BrowseDirectChildren 100 100 "$conns" no "$last"
done
# A sorted page orders the whole container first.
for conns in 1 8; do
    run "Browse +dc:title" "$many" BrowseDirectChildren 100 100 "$conns" no 0 "+dc:title"
done
for close in no yes; do
    for conns in 1 8 64; do
        run "BrowseMetadata" "$item" BrowseMetadata 0 1 "$conns" "$close"
    done
done
exit $status
