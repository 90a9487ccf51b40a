#!/usr/bin/env bash
# The end-to-end benchmark, run by hand as root (not a test): ours (dmsd) and,
# when installed, Debian's minidlna and gerbera, each in a fresh pair of
# network namespaces (tests/net/netns_harness.sh) with the load in the second
# namespace, on the same generated corpus (bench/corpus.py: 2000 mixed
# files, a 600-file folder, a 1 GiB stream). The three run side by side and
# take turns, so that all of them see the same machine: each scans in turn
# (until every file is browsable; then its RSS), then all idle at once for
# BENCH_IDLE_SECONDS (60) while their CPU is counted, then the wrk rows go
# row by row through the servers, each row three times (the servers' order
# turned each time) after a 1 s warm-up, with an idle gap between turns; the
# median and the spread (lowest, highest) of the three are reported. Rows:
# Browse of 100 of the 600 children (StartingIndex varied) and BrowseMetadata
# of one item at 1, 8 and 64 connections with keep-alive and with
# "Connection: close" (every answer checked), random 64 KiB Range GETs at 8
# and 64 connections (also against bench/epoll_server, a minimal epoll +
# sendfile server with a loop per processor started next to dmsd: the
# limit, reported as the fraction of it that we reach), with the server's
# CPU per request. Then, each in turn: a 1 GiB GET, the time to first byte of
# a small GET (median of curl runs; both also measured, by turns, against a
# plain sendfile server, bench/sendfile_server), the M-SEARCH answer time
# (median), and the stall: another client's Browse and GET first byte (p99)
# while 4 clients loop on a 64-term Search over the whole tree. Prints a
# markdown table per server, ours against the best peer as ratios with the
# goals, and writes them with a plot of requests/s against connections (PNG)
# into the output folder.
#
#   bench/e2e_bench.sh [OPTIONS] [DMSD]      (DMSD defaults to build/dmsd)
#     --out DIR      results folder (default ./e2e-results)
#     --cache DIR    keep the ffmpeg samples there between runs
#     --seconds N    length of each wrk row (default 5)
#     --no-peers     only dmsd
#     --rows LIST    only these wrk rows, NAME:CLOSE:CONNS separated by spaces
#                    (e.g. "browse:no:8 meta:yes:8"; default: every row)
#     --big          also the 100,000-file tree with dmsd: scan, RSS, a
#                    search by title, and a restart until browsable again
#     --big-peers    the same 100,000-file rows for the peers (or for the
#                    servers BENCH_BIG_TARGETS names, e.g. "dmsd minidlna")
#     --stalls       only the stalls of larger libraries, dmsd alone:
#                    another client's Browse and GET first byte p99 (and the
#                    longest of either) while 4 clients loop on the 64-term
#                    Search over 30,000 and 100,000 tagged tracks
#                    (BENCH_STALL_TRACKS; empty: none), and while one client
#                    has 200 of them pipelined on one connection; and while
#                    6 clients ask for the first reduced copies of 8192 x
#                    8192 progressive JPEGs
#     --profile      only dmsd, under the loads of the goals (BENCH_ROWS,
#                    e.g. "browse:no:8 range:no:64"), with perf sampling its
#                    stacks; writes the top functions into DIR/profile/
# Needs wrk, curl, ffmpeg and python3-matplotlib (Debian packages of those
# names); the peers' state and configuration stay in the run's temporary
# folder, which is removed at the end.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/targets.sh"

# ---- client side: run by the harness inside the client namespace ----------
if [ "${1:-}" = --client-stall ]; then
    # --client-stall SERVER tracks N | photos: the scan, then the stall row.
    t=$2 kind=$3
    pid=$(cat "$HARNESS_TMP/server.pid")
    desc="http://$SERVER_ADDR:$(target_port "$t")$(target_path "$t")"
    out="$RESULTS/$t-stall-${4:-$kind}.txt"
    client="/usr/bin/python3 $here/e2e_client.py"
    echo "server=$t" >"$out"
    r=$($client scan "$desc" "$pid" "$BENCH_FILES" 2400)
    echo "stall_${4:-$kind}_$r" | sed "s/ / stall_${4:-$kind}_/g" >>"$out"
    if [ "$kind" = photos ]; then
        found=$($client find-photos "$desc") || { echo "find_failed=1" >>"$out"; exit 1; }
        eval "$found"
        echo "photo_load=$(cat /proc/loadavg | cut -d' ' -f1-3 | tr ' ' /)" >>"$out"
        $client photo-stall "$control" "$flat" "$small_url" "$photos" 6 15 >>"$out"
    else
        found=$($client find-big "$desc") || { echo "find_failed=1" >>"$out"; exit 1; }
        eval "$found"
        echo "stall_${4}_load=$(cat /proc/loadavg | cut -d' ' -f1-3 | tr ' ' /)" >>"$out"
        $client stall "$control" "$flat" "$small_url" 4 15 "stall_$4" >>"$out"
        $client flood "$control" "$flat" "$small_url" 200 "flood_$4" >>"$out"
    fi
    echo "stall_${4:-$kind}_rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")" >>"$out"
    exit 0
fi

if [ "${1:-}" = --client ] || [ "${1:-}" = --client-big ]; then
    mode=$1 t=$2
    pid=$(cat "$HARNESS_TMP/server.pid")
    desc="http://$SERVER_ADDR:$(target_port "$t")$(target_path "$t")"
    out="$RESULTS/$t${mode#--client}.txt"
    client="/usr/bin/python3 $here/e2e_client.py"
    ticks=$(getconf CLK_TCK)
    echo "server=$t" >"$out"

    # utime + stime of the server, its reaped children and its live ones.
    cpu() {
        local sum c
        sum=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat")
        for c in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
            sum=$((sum + $(awk '{print $14 + $15}' "/proc/$c/stat" 2>/dev/null || echo 0)))
        done
        echo "$sum"
    }
    rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
    # Nanoseconds the server's live threads waited for a processor while
    # runnable: on a loaded machine, how much of its time the others took.
    waited() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{w += $2} END {printf "%.0f\n", w}'; }
    # Turns given by the driver (a file NAME.go per turn, NAME.done when
    # taken); without a driver (the profile) every turn is given at once.
    turn() {
        [ -n "${TURNS:-}" ] || return 0
        while [ ! -e "$TURNS/$t.$1.go" ]; do sleep 0.05; done
    }
    turn_done() { [ -z "${TURNS:-}" ] || : >"$TURNS/$t.$1.done"; }

    if [ "$mode" = --client-big ]; then
        r=$($client scan "$desc" "$pid" "$BENCH_FILES" 1200)
        echo "big_$r" | sed 's/ / big_/g' >>"$out"
        echo "big_rss_kb=$(rss)" >>"$out"
        # A search by title over the whole tree.
        control=$($client find-control "$desc")
        echo "big_search_ms=$($client search-title "$control" "Title 09999")" >>"$out"
        if [ "$t" = dmsd ]; then
            # Restart with the library unchanged: how soon is all of it browsable?
            "$HARNESS" restart >/dev/null 2>&1 || { echo "big_restart_s=restart failed" >>"$out"; exit 0; }
            pid=$(cat "$HARNESS_TMP/server.pid")
            r=$($client scan "$desc" "$pid" "$BENCH_FILES" 600)
            echo "restart_$r" | sed 's/ / restart_/g' >>"$out"
            echo "restart_rss_kb=$(rss)" >>"$out"
        fi
        exit 0
    fi

    turn setup
    $client scan "$desc" "$pid" "$BENCH_FILES" 300 >>"$out"
    echo "rss_kb=$(rss)" >>"$out"
    found=$($client find "$desc") || { echo "find_failed=1" >>"$out"; turn_done setup; exit 1; }
    eval "$found"
    echo "$found" >>"$out"
    turn_done setup

    # The idle server's CPU, in per mille of one core.
    turn idle
    if [ -n "${TURNS:-}" ]; then
        before=$(cpu)
        sleep "${BENCH_IDLE_SECONDS:-60}"
        echo "idle_cpu_permille=$(awk -v t=$(($(cpu) - before)) -v hz="$ticks" -v s="${BENCH_IDLE_SECONDS:-60}" \
            'BEGIN { printf "%.2f", t / hz / s * 1000 }')" >>"$out"
    fi
    turn_done idle

    # The limit of the Range GET rows, next to dmsd in its namespace.
    if [ "$t" = dmsd ] && [ -n "${EPOLL_SERVER:-}" ]; then
        ip netns exec "$NS_SERVER" "$EPOLL_SERVER" "$SERVER_ADDR" 8081 "$BENCH_MEDIA" >/dev/null 2>&1 &
        limit=$!
        trap 'kill "$limit" 2>/dev/null' EXIT
        limit_url="http://$SERVER_ADDR:8081/Big/big.mpg"
        for _ in $(seq 100); do
            curl -s -o /dev/null --max-time 1 -r 0-0 "$limit_url" && break
            sleep 0.05
        done
    fi

    lua="$HARNESS_TMP/load.lua"
    # row NAME CLOSE CONNS [REP [URL]]: one wrk row, every answer checked,
    # after a 1 s warm-up when a turn is given; with URL (the limit server)
    # into $RESULTS/limit.txt.
    row() {
        local name=$1 close=$2 conns=$3 rep=${4:-1} at=${5:-}
        local url=$control
        {
            echo "mode = '$name'"
            echo "close = '$close'"
            case $name in
                browse) echo "object, flag, expect = [[$flat]], 'BrowseDirectChildren', 100" ;;
                meta) echo "object, flag, expect = [[$item]], 'BrowseMetadata', 1" ;;
                range)
                    url=${at:-$big_url}
                    echo "blocks = $((1024 * 16 - 1))"
                    ;;
            esac
            cat "$here/e2e_load.lua"
        } >"$lua"
        local before after w_before w_after o perf_pid="" data="${BENCH_PROFILE:-}/$name-$close-$conns"
        # Profiled rows sample dmsd's stacks for the row's length.
        if [ -n "${BENCH_PROFILE:-}" ]; then
            perf record -q -e cpu-clock -F 999 --call-graph dwarf,16384 -p "$pid" -o "$data.data" -- \
                sleep "$BENCH_SECONDS" >/dev/null 2>&1 &
            perf_pid=$!
        fi
        local threads=$((conns < 4 ? conns : 4)) dest=$out
        [ -n "${TURNS:-}" ] && wrk -t "$threads" -c "$conns" -d 1s --timeout 10s -s "$lua" "$url" >/dev/null 2>&1
        before=$(cpu) w_before=$(waited)
        o=$(wrk -t "$threads" -c "$conns" -d "${BENCH_SECONDS}s" --timeout 10s -s "$lua" "$url" 2>&1)
        after=$(cpu) w_after=$(waited)
        # The limit server's own CPU is not counted.
        [ -n "$at" ] && dest=$RESULTS/limit.txt after=$before w_after=$w_before
        if [ -n "$perf_pid" ]; then
            wait "$perf_pid"
            {
                echo "## dmsd, $name, close=$close, $conns connections: self time"
                perf report -i "$data.data" --stdio --no-children --sort symbol -g none --percent-limit 1 2>/dev/null |
                    grep -v '^#' | grep -v '^$' | head -30
                echo
                echo "## the same, with callees (inclusive)"
                perf report -i "$data.data" --stdio --children --sort symbol -g none --percent-limit 3 2>/dev/null |
                    grep -v '^#' | grep -v '^$' | head -40
            } >"$data.txt"
            rm -f "$data.data"
        fi
        local req errs
        req=$(sed -n 's/^REQ //p' <<<"$o")
        # With "Connection: close" wrk counts every close by the server as a
        # read error; the checked answers tell the failures.
        errs=$(sed -n 's/.*Socket errors: \(.*\)/\1/p' <<<"$o" | tr -d ' ,')
        [ "$close" = yes ] && errs=$(sed 's/read[0-9]*//' <<<"$errs")
        case $errs in "" | connect0write0timeout0 | connect0read0write0timeout0) errs=none ;; esac
        echo "row name=$name close=$close conns=$conns rep=$rep rps=$(sed -n 's/^RPS //p' <<<"$o") \
p50=$(sed -n 's/^P50 //p' <<<"$o") p99=$(sed -n 's/^P99 //p' <<<"$o") \
cpu=$(awk -v t=$((after - before)) -v hz="$ticks" -v n="${req:-0}" 'BEGIN { if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print "-" }') \
wait=$(awk -v a="$w_before" -v b="$w_after" -v n="${req:-0}" 'BEGIN { if (n > 0 && a != "" && b != "") printf "%.1f", (b - a) / 1e3 / n; else print "-" }') \
$(sed -n 's/^CHECK //p' <<<"$o") errors=$errs" >>"$dest"
    }
    if [ -n "${BENCH_ROWS:-}" ]; then
        for r in $BENCH_ROWS; do
            IFS=: read -r name close conns <<<"$r"
            row "$name" "$close" "$conns"
        done
        exit 0
    fi
    i=0
    for r in $E2E_ROWS; do
        IFS=: read -r name close conns <<<"$r"
        for rep in 1 2 3; do
            turn "row$i.$rep"
            row "$name" "$close" "$conns" "$rep"
            [ "$name" = range ] && [ -n "${limit_url:-}" ] && row "$name" "$close" "$conns" "$rep" "$limit_url"
            turn_done "row$i.$rep"
        done
        i=$((i + 1))
    done

    if [ -n "${limit:-}" ]; then
        kill "$limit" 2>/dev/null
        wait "$limit" 2>/dev/null
        trap - EXIT
    fi

    turn tail

    # The plain sendfile server, started in the server's namespace next to
    # the server, is the yardstick of the big GET and of the first byte; the
    # two are measured by turns, so both see the same machine.
    ip netns exec "$NS_SERVER" "$SENDFILE_SERVER" "$SERVER_ADDR" 8080 "$BENCH_MEDIA" >/dev/null 2>&1 &
    yard=$!
    trap 'kill "$yard" 2>/dev/null' EXIT
    for _ in $(seq 100); do
        curl -s -o /dev/null --max-time 1 "http://$SERVER_ADDR:8080/" && break
        sleep 0.05
    done
    yard_big="http://$SERVER_ADDR:8080/Big/big.mpg"
    yard_small="http://$SERVER_ADDR:8080/Flat/Track%20000.mp3"

    # The 1 GiB GET: the best of five each.
    size=$(stat -c %s "$BENCH_MEDIA/Big/big.mpg")
    get() {
        local r code got speed
        r=$(curl -s -o /dev/null --max-time 120 -w '%{http_code} %{size_download} %{speed_download}' "$1")
        read -r code got speed <<<"$r"
        [ "$code" = 200 ] && [ "$got" = "$size" ] && echo "$speed" || echo 0
    }
    best=0 yard_best=0
    for _ in 1 2 3 4 5; do
        best=$(awk -v a="$best" -v b="$(get "$big_url")" 'BEGIN { print (b > a) ? b : a }')
        yard_best=$(awk -v a="$yard_best" -v b="$(get "$yard_big")" 'BEGIN { print (b > a) ? b : a }')
    done
    awk -v b="$best" -v y="$yard_best" 'BEGIN { printf "get1g_mbs=%.0f sendfile_get1g_mbs=%.0f\n", b / 1e6, y / 1e6 }' >>"$out"

    # Time to first byte of a small file, a new connection each time.
    median() {
        sort -n | awk -v k="$1" '{ v[NR] = $1 } END { if (NR) printf "%sttfb_ms=%.3f %sttfb_p90_ms=%.3f\n", k, v[int((NR + 1) / 2)] * 1000, k, v[int(NR * 0.9)] * 1000 }'
    }
    for _ in $(seq 300); do
        curl -s -o /dev/null --max-time 5 -w '%{time_starttransfer}\n' "$small_url" >>"$HARNESS_TMP/ttfb"
        curl -s -o /dev/null --max-time 5 -w '%{time_starttransfer}\n' "$yard_small" >>"$HARNESS_TMP/ttfb.yard"
    done
    median "" <"$HARNESS_TMP/ttfb" >>"$out"
    median sendfile_ <"$HARNESS_TMP/ttfb.yard" >>"$out"
    kill "$yard" 2>/dev/null
    wait "$yard" 2>/dev/null

    $client msearch "$CLIENT_ADDR" 30 >>"$out"
    $client stall "$control" "$flat" "$small_url" 4 15 >>"$out"
    turn_done tail
    exit 0
fi

# ---- driver ----------------------------------------------------------------
out_dir=$PWD/e2e-results
cache=""
BENCH_SECONDS=5
peers=yes big=no big_peers=no profile=no stalls=no rows=""
while [ $# -gt 0 ]; do
    case $1 in
        --out) out_dir=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        --seconds) BENCH_SECONDS=$2; shift 2 ;;
        --no-peers) peers=no; shift ;;
        --rows) rows=$2; shift 2 ;;
        --big) big=yes; shift ;;
        --big-peers) big=yes big_peers=yes; shift ;;
        --profile) profile=yes; shift ;;
        --stalls) stalls=yes; shift ;;
        -h | --help) sed -n '2,/^set -u/p' "$0" | sed 's/^# \{0,1\}//;/^set -u/d'; exit 0 ;;
        -*) echo "unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
DMSD=$(readlink -f "${1:-$here/../build/dmsd}")
[ -x "$DMSD" ] || { echo "$DMSD is not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root: the servers run in network namespaces of their own" >&2; exit 1; }
for tool in wrk curl ffmpeg; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install $tool)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null ||
    { echo "python3-matplotlib is missing (apt-get install python3-matplotlib)" >&2; exit 1; }

RUN=$(mktemp -d /tmp/dms-e2e.XXXXXX)
trap 'rm -rf "$RUN"' EXIT
trap 'exit 130' INT TERM
RESULTS=$RUN/results
mkdir -p "$RESULTS" "$out_dir"
samples=${cache:-$RUN}/samples

for tool in sendfile_server epoll_server; do
    built=$(dirname "$DMSD")/bench/$tool
    if [ ! -x "$built" ]; then
        built=$RUN/$tool
        cc -O2 -pthread -o "$built" "$here/$tool.c" || exit 1
    fi
    case $tool in sendfile_server) SENDFILE_SERVER=$built ;; epoll_server) EPOLL_SERVER=$built ;; esac
done
# The wrk rows, NAME:CLOSE:CONNS.
E2E_ROWS="browse:no:1 meta:no:1 browse:no:8 meta:no:8 browse:no:64 meta:no:64
browse:yes:1 meta:yes:1 browse:yes:8 meta:yes:8 browse:yes:64 meta:yes:64 range:no:8 range:no:64"
[ -n "$rows" ] && E2E_ROWS=$rows

echo "corpus: $(/usr/bin/python3 "$here/corpus.py" "$samples" "$RUN/corpus") files" >&2
BENCH_FILES=2000
DATA_DIR="$here/../data"
export DMSD DATA_DIR SENDFILE_SERVER EPOLL_SERVER BENCH_SECONDS RESULTS BENCH_FILES BENCH_MEDIA=$RUN/corpus E2E_ROWS

if [ $profile = yes ]; then
    # Only dmsd, under the loads of the goals, with perf sampling its stacks.
    command -v perf >/dev/null || { echo "perf is missing (apt-get install linux-perf)" >&2; exit 1; }
    BENCH_PROFILE=$out_dir/profile
    mkdir -p "$BENCH_PROFILE"
    export BENCH_PROFILE BENCH_ROWS="${BENCH_ROWS:-browse:no:8 browse:yes:8 meta:no:8 meta:yes:8 range:no:64}"
    BENCH_MEDIA=$RUN/corpus "$here/../tests/net/netns_harness.sh" --timeout 900 "$(target_cmd dmsd)" \
        "bash '$here/e2e_bench.sh' --client dmsd" >"$RUN/profile.log" 2>&1 ||
        { echo "the profiled run failed; its log:" >&2; tail -n 30 "$RUN/profile.log" >&2; }
    grep '^row' "$RESULTS/dmsd.txt"
    cat "$BENCH_PROFILE"/*.txt
    exit 0
fi

harness=$here/../tests/net/netns_harness.sh
if [ $stalls = yes ]; then
    rm -rf "$RUN/corpus"
    for n in ${BENCH_STALL_TRACKS-30000 100000} photos; do
        if [ "$n" = photos ]; then
            echo "photo corpus: $(/usr/bin/python3 "$here/corpus.py" "$samples" "$RUN/stall" --photos) files" >&2
            kind="photos" top="flat photos" files=112
        else
            echo "corpus of $n tracks: $(/usr/bin/python3 "$here/corpus.py" "$samples" "$RUN/stall" --big --tracks "$n") files" >&2
            kind="tracks $n" top=library files=$n
        fi
        echo "dmsd: stall over $n" >&2
        BENCH_MEDIA=$RUN/stall BENCH_TOP=$top BENCH_FILES=$files "$harness" --timeout 2400 "$(target_cmd dmsd)" \
            "bash '$here/e2e_bench.sh' --client-stall dmsd $kind" >"$RUN/dmsd-stall-$n.log" 2>&1 ||
            { echo "dmsd: the stall run failed; its log:" >&2; tail -n 30 "$RUN/dmsd-stall-$n.log" >&2; }
        rm -rf "$RUN/stall"
    done
    cp "$RESULTS"/*.txt "$out_dir/" 2>/dev/null
    /usr/bin/python3 "$here/e2e_report.py" "$RESULTS" "$out_dir" "$BENCH_SECONDS"
    exit 0
fi

targets=dmsd
if [ $peers = yes ]; then
    for p in minidlna:/usr/sbin/minidlnad gerbera:/usr/bin/gerbera; do
        if [ -x "${p#*:}" ]; then targets="$targets ${p%%:*}"; else echo "${p#*:} is not installed: skipped" >&2; fi
    done
fi
TURNS=$RUN/turns
mkdir -p "$TURNS"
export TURNS
declare -A harness_pid
for t in $targets; do
    BENCH_MEDIA=$RUN/corpus "$harness" --timeout 7200 "$(target_cmd "$t")" \
        "bash '$here/e2e_bench.sh' --client $t" >"$RUN/$t.log" 2>&1 &
    harness_pid[$t]=$!
done
# give TURN SERVER...: the servers take the turn at once; returns when all
# are done with it (or their run has ended).
give() {
    local name=$1 s
    shift
    for s in "$@"; do : >"$TURNS/$s.$name.go"; done
    for s in "$@"; do
        while [ ! -e "$TURNS/$s.$name.done" ] && kill -0 "${harness_pid[$s]}" 2>/dev/null; do sleep 0.05; done
    done
}
read -r -a order <<<"$targets"
for t in $targets; do
    echo "$t: scan" >&2
    give setup "$t"
done
echo "idle CPU, all at once" >&2
give idle $targets
i=0
for r in $E2E_ROWS; do
    echo "row $r" >&2
    for rep in 1 2 3; do
        for t in "${order[@]}"; do
            give "row$i.$rep" "$t"
            sleep 1
        done
        order=("${order[@]:1}" "${order[0]}")
    done
    i=$((i + 1))
done
for t in $targets; do
    echo "$t: big GET, first byte, M-SEARCH, stall" >&2
    give tail "$t"
done
for t in $targets; do
    wait "${harness_pid[$t]}" || { echo "$t: the run failed; its log:" >&2; tail -n 30 "$RUN/$t.log" >&2; }
done

if [ $big = yes ]; then
    rm -rf "$RUN/corpus"
    echo "big corpus: $(/usr/bin/python3 "$here/corpus.py" "$samples" "$RUN/big" --big) files" >&2
    big_targets=dmsd
    [ $big_peers = yes ] && big_targets=${BENCH_BIG_TARGETS:-$targets}
    for t in $big_targets; do
        echo "running $t on the big tree" >&2
        BENCH_MEDIA=$RUN/big BENCH_TOP=library BENCH_FILES=100000 "$harness" --timeout 2400 "$(target_cmd "$t")" \
            "bash '$here/e2e_bench.sh' --client-big $t" >"$RUN/$t-big.log" 2>&1 ||
            { echo "$t: the big run failed; its log:" >&2; tail -n 30 "$RUN/$t-big.log" >&2; }
    done
fi

cp "$RESULTS"/*.txt "$out_dir/" 2>/dev/null
/usr/bin/python3 "$here/e2e_report.py" "$RESULTS" "$out_dir" "$BENCH_SECONDS"
