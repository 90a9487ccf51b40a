#!/usr/bin/env bash
# The live item of a dmsd whose source is an ffmpeg command, played by
# clients in another namespace: four at once receive a transport stream that
# ffprobe reads, a fifth is refused, the command runs only while clients play
# and is gone once all four have left; without a source there is no live item.
#   tests/net/live_test.sh DMSD
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --client ]; then
    DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
    for tool in ffmpeg ffprobe curl; do
        command -v $tool >/dev/null && continue
        [ -n "${CI:-}" ] && { echo "FAIL: $tool is missing (CI is set)" >&2; exit 1; }
        echo "SKIP: $tool is missing" >&2
        exit 77
    done
    DATA_DIR="$here/../../data"
    # The source writes its process id where the client can check on it.
    LIVE_COMMAND='echo $$ >"$HARNESS_TMP/source.pid"; exec ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -c:v mpeg2video -b:v 1M -c:a mp2 -f mpegts -'
    export DMSD DATA_DIR LIVE_COMMAND
    # The file "live-file" names a transport stream file to play instead of
    # the command; with the file "no-live" the server runs without a source.
    exec "$here/netns_harness.sh" --wait-tcp 2869 --timeout 180 \
        'bash -c '\''mkdir -p "$HARNESS_TMP/media"; set -- -v -v --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR"; if [ -s "$HARNESS_TMP/live-file" ]; then set -- "$@" --live-file "$(cat "$HARNESS_TMP/live-file")"; elif [ ! -f "$HARNESS_TMP/no-live" ]; then set -- "$@" --live-command "$LIVE_COMMAND"; fi; exec "$DMSD" "$@" "$HARNESS_TMP/media"'\''' \
        "bash '$here/live_test.sh' --client"
fi

. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
base="http://$SERVER_ADDR:2869"
t="$HARNESS_TMP/client"
mkdir -p "$t"
log="$HARNESS_TMP/server.log"

# live_urls: the resource URLs of the items in the "Live" container.
live_urls() {
    local body='<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>Container:VideoLive</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
    curl -s --max-time 10 -H 'CONTENT-TYPE: text/xml; charset="utf-8"' \
        -H 'SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse"' \
        --data-binary "$body" "$base/upnp/control/ContentDirectory" |
        sed 's/&lt;/</g; s/&gt;/>/g; s/&amp;/\&/g' | grep -o '<res[^>]*>[^<]*</res>' | sed 's/<res[^>]*>//; s/<\/res>//'
}
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
# codec_packets "NAME,PACKETS" NAME: that codec, and more than 50 packets
# (six seconds at 25 frames a second give about 120 after the start).
codec_packets() { [ "${1%%,*}" = "$2" ] && [ "${1#*,}" -gt 50 ]; }
# wait_gone PID: up to 5 s for the process to end.
wait_gone() {
    local i
    for i in $(seq 50); do
        alive "$1" || return 0
        sleep 0.1
    done
    return 1
}

url=$(live_urls | head -n 1)
check "the Live container holds the live item" [ -n "$url" ]
case "$url" in *.ts) ;; *) echo "FAIL the live item's URL ends in .ts: $url"; failures=$((failures + 1)) ;; esac
check "no source runs before a client plays" [ ! -s "$HARNESS_TMP/source.pid" ]

# Four clients play for six seconds each.
for i in 1 2 3 4; do
    curl -s --max-time 6 -D "$t/h$i" -o "$t/live$i.ts" "$url" &
    echo $! >"$t/curl$i.pid"
done
for i in $(seq 50); do
    [ "$(grep -c 'channel index is' "$log")" -ge 4 ] && break
    sleep 0.1
done
source_pid=$(cat "$HARNESS_TMP/source.pid" 2>/dev/null)
check "the source command runs while clients play" alive "$source_pid"
fifth=$(curl -s --max-time 5 -D "$t/fifth.h" -o "$t/fifth" -w '%{http_code}' "$url")
check "a fifth client is refused (503, got $fifth)" [ "$fifth" = 503 ]
check "and told when to try again" grep -qi '^RETRY-AFTER: 10' "$t/fifth.h"
check "the server says no channel is available" grep -q '\[DMS\]No channel is available.' "$log"
check "the server says how many channels are held" grep -q '\[DMS\]live channels held: 4 of 4' "$log"
for i in 1 2 3 4; do wait "$(cat "$t/curl$i.pid")"; done

for i in 1 2 3 4; do
    size=$(stat -c %s "$t/live$i.ts")
    check "client $i received a stream ($size bytes)" [ "$size" -gt 200000 ]
    probe() { ffprobe -v error -select_streams "$1" -count_packets -show_entries stream=codec_name,nb_read_packets \
        -of csv=p=0 "$t/live$i.ts" | head -n 1 | cut -d, -f1,2; }
    video=$(probe v) audio=$(probe a)
    check "ffprobe reads MPEG-2 video from client $i's stream ($video)" codec_packets "$video" mpeg2video
    check "ffprobe reads MP2 audio from client $i's stream ($audio)" codec_packets "$audio" mp2
    check "client $i's answer ends with the connection" grep -qi '^CONNECTION: close' "$t/h$i"
    check "client $i's answer has no length" bash -c "! grep -qi '^CONTENT-LENGTH' '$t/h$i'"
    check "client $i's answer is a transport stream" grep -qi '^CONTENT-TYPE: video/vnd.dlna.mpeg-tts' "$t/h$i"
done
check "the source command is gone once all four have left" wait_gone "$source_pid"

# The next client starts a new source, which ends with it.
: >"$HARNESS_TMP/source.pid"
curl -s --max-time 3 -o "$t/again.ts" "$url"
again_pid=$(cat "$HARNESS_TMP/source.pid" 2>/dev/null)
check "a later client starts the source again ($again_pid)" [ -n "$again_pid" -a "$again_pid" != "$source_pid" ]
check "and receives a stream" [ "$(stat -c %s "$t/again.ts")" -gt 50000 ]
check "that source ends with its client" wait_gone "$again_pid"

# A player reads the item over HTTP itself; ffprobe asks for "bytes=0-",
# which is answered 200 from where the stream stands.
: >"$HARNESS_TMP/source.pid"
codecs=$(timeout 30 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$url" | tr -d ', ' | grep -v '^$' | sort -u | tr '\n' ' ')
check "ffprobe plays the live URL ($codecs)" [ "$codecs" = "mp2 mpeg2video " ]
check "that source ends with the player" wait_gone "$(cat "$HARNESS_TMP/source.pid")"

# A server that stops while a client plays ends the source too. Without a
# source there is no live item.
: >"$HARNESS_TMP/source.pid"
curl -s --max-time 20 -o /dev/null "$url" &
playing=$!
for i in $(seq 50); do
    [ -s "$HARNESS_TMP/source.pid" ] && break
    sleep 0.1
done
last_pid=$(cat "$HARNESS_TMP/source.pid" 2>/dev/null)
check "the source runs for the last client ($last_pid)" alive "$last_pid"
# A file source is played in a loop at its own bit rate (1 Mbit/s video).
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25:duration=2 -c:v mpeg2video \
    -b:v 1M -minrate 1M -maxrate 1M -bufsize 500k -f mpegts "$HARNESS_TMP/loop.ts"
echo "$HARNESS_TMP/loop.ts" >"$HARNESS_TMP/live-file"
"$HARNESS" restart || exit 1
check "stopping the server ends the source" wait_gone "$last_pid"
wait $playing
url=$(live_urls | head -n 1)
curl -s --max-time 5 -o "$t/file.ts" "$url"
size=$(stat -c %s "$t/file.ts") file_size=$(stat -c %s "$HARNESS_TMP/loop.ts")
# Five seconds at about 1 Mbit/s (the first second waits for data) hold more
# than the 2-second file once and far less than an unpaced loop would send.
check "the file source plays past its end ($size bytes, file $file_size)" [ "$size" -gt "$file_size" ]
check "at its own rate ($size bytes in 5 s)" [ "$size" -lt $((file_size * 5)) ]
video=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=codec_name,nb_read_packets \
    -of csv=p=0 "$t/file.ts" | head -n 1 | cut -d, -f1,2)
check "ffprobe reads the looped file's stream ($video)" codec_packets "$video" mpeg2video

rm "$HARNESS_TMP/live-file"
touch "$HARNESS_TMP/no-live"
"$HARNESS" restart || exit 1
check "without a source the Live container is empty" [ -z "$(live_urls)" ]

[ $failures -eq 0 ] && echo "all live checks passed" || echo "$failures live checks failed"
[ $failures -eq 0 ]
