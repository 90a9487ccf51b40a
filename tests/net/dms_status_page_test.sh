#!/usr/bin/env bash
# The status page at "/" in a real browser: headless Chromium in the client
# namespace renders it, and the counts it shows are those of the library the
# server publishes. A client that the access profile denies gets no page.
#   tests/net/dms_status_page_test.sh DMSD [SCREENSHOT]
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --client ]; then
    DMSD=$(readlink -f "${1:?usage: $0 DMSD [SCREENSHOT]}")
    DATA_DIR="$here/../../data"
    FIXTURES="$here/../media/fixtures"
    SCREENSHOT=${2:-}
    export DMSD DATA_DIR FIXTURES SCREENSHOT
    browser=$(command -v chromium || command -v chromium-browser || true)
    if [ -z "$browser" ]; then
        [ -n "${CI:-}" ] && { echo "FAIL chromium is missing (scripts/deps.sh installs it)"; exit 1; }
        echo "skip: chromium is missing (scripts/deps.sh installs it)"
        exit 77
    fi
    export BROWSER="$browser"
    # Two photos, a song, a video and a playlist; the access profile is
    # rewritten by the client between the cases.
    exec "$here/netns_harness.sh" --wait-tcp 2869 \
        'bash -c '\''m="$HARNESS_TMP/media"; mkdir -p "$m/Photos & <Friends>"; cp "$FIXTURES/photo_64x48.jpg" "$m/Photos & <Friends>/a.jpg"; cp "$FIXTURES/tiny_cover.jpg" "$m/Photos & <Friends>/b.jpg"; cp "$FIXTURES/apic.mp3" "$m/song.mp3"; cp "$FIXTURES/avc_bl12.mp4" "$m/film.mp4"; printf "song.mp3\n" >"$m/list.m3u"; [ -f "$HARNESS_TMP/access" ] || echo "default allow" >"$HARNESS_TMP/access"; exec "$DMSD" --name "Den <TV> & more" --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" --access "$HARNESS_TMP/access" "$m"'\''' \
        "bash '$here/dms_status_page_test.sh' --client"
fi

. "$(dirname "${BASH_SOURCE[0]}")/check.sh"
url="http://$SERVER_ADDR:2869/"
profile_dir="$HARNESS_TMP/chromium"
# browser ARGS...: headless Chromium with a new, empty profile each time and
# nothing of its own on the network.
browser() {
    rm -rf "$profile_dir"
    mkdir -p "$profile_dir"
    local sandbox=()
    [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
    HOME="$profile_dir" timeout 60 "$BROWSER" --headless --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile_dir" "${sandbox[@]}" "$@" 2>>"$HARNESS_TMP/chromium.log"
}

# The scan runs in the background: wait (bounded) until it has read all five.
for _ in $(seq 1 50); do
    curl -s --max-time 5 "$url" | grep -q 'id="items">5<' && break
    sleep 0.2
done

dom=$(browser --dump-dom "$url")
shows() { grep -q -F -- "$1" <<<"$dom"; }
check "the browser renders the page" shows "<h1 id=\"name\">Den &lt;TV&gt; &amp; more</h1>"
check "it shows the version" shows "id=\"version\">Version "
check "it shows the folder" shows "/media</li>"
check "it counts the photos" shows 'id="images">2<'
check "it counts the music" shows 'id="audio">1<'
check "it counts the videos" shows 'id="video">1<'
check "it counts the playlists" shows 'id="playlists">1<'
check "it counts all items" shows 'id="items">5<'
check "the browser itself is a client" shows 'id="clients">1<'
check "no stream is active" shows 'id="streams">0<'
check "no scan runs any more" shows "No scan in progress"
check "it reloads itself" shows 'http-equiv="refresh"'
check "it carries no script" bash -c '! grep -q "<script" <<<"$1"' _ "$dom"
head=$(curl -s -D - -o /dev/null --max-time 10 "$url")
check "it is HTML that no cache keeps" bash -c 'grep -qi "^CONTENT-TYPE: text/html; charset=utf-8" <<<"$1" && grep -qi "^CACHE-CONTROL: no-store" <<<"$1"' _ "$head"

if [ -n "$SCREENSHOT" ]; then
    browser --window-size=900,1000 --screenshot="$HARNESS_TMP/page.png" "$url" >/dev/null
    check "a screenshot is taken" cp "$HARNESS_TMP/page.png" "$SCREENSHOT"
fi

# Denied: the connection is closed unread, also for the page.
client_mac=$(ip -o link show "$CLIENT_IF" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
printf 'default allow\ndeny %s\n' "$client_mac" >"$HARNESS_TMP/access"
"$HARNESS" restart || exit 1
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$url" 2>/dev/null)
check "a denied client gets no page" [ "$code" = 000 ]

[ "$failures" -eq 0 ] || { echo "--- chromium"; tail -20 "$HARNESS_TMP/chromium.log"; echo "--- server"; tail -20 "$HARNESS_TMP/server.log"; }
exit $((failures > 0))
