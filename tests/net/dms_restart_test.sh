#!/usr/bin/env bash
# A restart over an unchanged library reads none of its files: dmsd runs
# under strace in the server namespace, over a library of real media. Part of
# it is there before the first start (a song with its cover embedded and a
# picture beside it), the rest is added before a restart: each start reads
# only the files it has not read before, each once at most, a further
# restart none, and after an edit that keeps a file's size only that file is
# opened, once. The scan's summary says how many files were unchanged, and the
# serving line gives the same item count each time.
#   tests/net/dms_restart_test.sh DMSD
#   tests/net/dms_restart_test.sh --traced TRACE_PREFIX LIBRARY COMMAND...   (server wrapper)
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --traced ]; then
    # Each start writes its own trace; a stop is passed to the traced server,
    # and strace ends with it.
    prefix=$2
    library=$3
    mkdir -p "$library"
    shift 3
    n=$(($(cat "$prefix.count" 2>/dev/null || echo 0) + 1))
    echo $n >"$prefix.count"
    # What the library holds before the server ever started, made once: a
    # restart runs this again and must find these files as they were.
    if [ $n = 1 ]; then
        mkdir -p "$library/Early"
        cp "$FIXTURES/apic.mp3" "$library/Early/song.mp3"
        cp "$FIXTURES/photo_64x48.jpg" "$library/Early/"
        touch -d '1 hour ago' "$library/Early"/*
    fi
    strace -f -qq -e trace=open,openat -o "$prefix.$n" "$@" &
    tracer=$!
    trap 'kill -TERM $(cat /proc/$tracer/task/*/children 2>/dev/null) 2>/dev/null' TERM INT
    wait $tracer
    wait $tracer
    exit $?
fi

DMSD=$(readlink -f "${1:?usage: $0 DMSD}")
FIXTURES=$(cd "$here/../media/fixtures" && pwd)
export DMSD FIXTURES
if ! command -v strace >/dev/null; then
    [ -n "${CI:-}" ] && { echo "FAIL strace is missing (scripts/deps.sh installs it)"; exit 1; }
    echo "SKIP strace is missing"
    exit 77
fi
if [ "${2:-}" != --client ]; then
    exec "$here/netns_harness.sh" --wait-tcp 2869 \
        "bash '$here/dms_restart_test.sh' --traced \"\$HARNESS_TMP/trace\" \"\$HARNESS_TMP/lib\" \"\$DMSD\" --no-watch --state-dir \"\$HARNESS_TMP/state\" \"\$HARNESS_TMP/lib\"" \
        "bash '$here/dms_restart_test.sh' '$DMSD' --client"
fi

. "$here/check.sh"
log="$HARNESS_TMP/server.log"
lib="$HARNESS_TMP/lib"

# The log's count of a text.
said() { grep -c -- "$1" "$log"; }
wait_said() {  # wait_said TEXT COUNT
    local deadline=$((SECONDS + 30))
    while [ "$(said "$1")" -lt "$2" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    [ "$(said "$1")" -ge "$2" ]
}
# Opens of the library's files (not its folders) in start N's trace, by path.
opens() {
    grep -v O_DIRECTORY "$HARNESS_TMP/trace.$1" | grep -o "\"$lib/[^\"]*\"" | sort | uniq -c
}

# The first start read what the library held then; once it is done, fill
# the library and start again, as a user does. The folder is not watched,
# so that no rescan of the first start, seeing the files arrive, says a
# summary of its own.
early=$(find "$lib" -type f | wc -l)
wait_said "scan done in" 1 || { echo "FAIL no summary after the first start"; exit 1; }
check "the first start reads the files it finds, once at most" \
    [ "$(opens 1 | awk '$1 == 1' | grep -c .)" = "$early" -a -z "$(opens 1 | awk '$1 > 1')" ]
check "its summary: $(grep "scan done in" "$log")" \
    grep -q ": $early files: 1 audio, 0 video, 1 image, 0 other, 0 skipped, 0 unchanged$" "$log"
mkdir -p "$lib/Album" "$lib/Video"
cp "$FIXTURES/apic.mp3" "$lib/Album/01.mp3"
cp "$FIXTURES/covr.m4a" "$lib/Album/02.m4a"
cp "$FIXTURES/tiny_cover.jpg" "$lib/Album/folder.jpg"
cp "$FIXTURES/photo_64x48.jpg" "$FIXTURES/s128.wma" "$lib/"
cp "$FIXTURES/avc_bl12.mp4" "$FIXTURES/v176.wmv" "$lib/Video/"
printf '1\n00:00:01,000 --> 00:00:02,000\nHello\n' >"$lib/Video/avc_bl12.srt"
files=$(find "$lib" -type f | wc -l)

"$HARNESS" restart
wait_said "scan done in" 2 || { echo "FAIL no summary after the second start"; exit 1; }
check "the second start reads each new file, once at most" [ -z "$(opens 2 | awk '$1 > 1')" ]
check "and reads the media files" [ "$(opens 2 | grep -c .)" -ge 6 ]
check "but none the first start read" [ -z "$(opens 2 | grep "\"$lib/Early/")" ]
first=$(grep "scan done in" "$log" | tail -n 1)
check "its summary: $first" grep -q ": $files files: .* $early unchanged$" <<<"$first"
items=$(grep -o 'serving ".*; [0-9]* items$' "$log" | tail -n 1 | grep -o '[0-9]* items$')
check "its serving line counts the items ($items)" [ -n "$items" ]

"$HARNESS" restart
wait_said "scan done in" 3 || { echo "FAIL no summary after the restart"; exit 1; }
again=$(grep "scan done in" "$log" | tail -n 1)
check "a restart over the unchanged library opens none of its files" [ -z "$(opens 3)" ]
check "its summary: $again" grep -q ": $files files: 0 audio, 0 video, 0 image, 0 other, 0 skipped, $files unchanged$" <<<"$again"
check "the same items are served" [ "$(grep -o '[0-9]* items$' "$log" | tail -n 1)" = "$items" ]

# A file edited in place to the same size, with a new time: read again, once.
"$HARNESS" stop
python3 -c "import sys; f=open(sys.argv[1],'r+b'); f.seek(0,2); f.seek(f.tell()-1); f.write(b'\0')" "$lib/Album/01.mp3"
touch -d '+1 second' "$lib/Album/01.mp3"
"$HARNESS" restart
wait_said "scan done in" 4 || { echo "FAIL no summary after the edit"; exit 1; }
edited=$(grep "scan done in" "$log" | tail -n 1)
check "after an edit only the edited file is opened, once" [ "$(opens 4 | awk '{print $1, $2}')" = "1 \"$lib/Album/01.mp3\"" ]
check "its summary: $edited" grep -q ": $files files: 1 audio, .* $((files - 1)) unchanged$" <<<"$edited"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
