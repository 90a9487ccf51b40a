#!/usr/bin/env bash
# Load and fault runs against the whole server, from the client namespace of
# the harness, one row per namespace pair (bench/load_fault_bench.py says
# what each row does). The server serves a small generated library and a
# 512 MB song (and 300 pictures); rows that need upload items run dms_upload_host (dmsd's server
# with a host that makes them), the others dmsd. Then the attack rows of
# http_attack_bench.py against dmsd with that library. Every loop is bounded.
# Run by hand (root):
#   bench/load_fault_bench.sh BUILD_DIR [ROW...]
# ROW: crowd million vanish faults soap subscribe fill ssdp attacks
set -u
here=$(cd "$(dirname "$0")" && pwd)
BUILD=$(readlink -f "${1:?usage: $0 BUILD_DIR [ROW...]}")
shift
DMSD="$BUILD/dmsd"
UPLOAD_HOST="$BUILD/tests/net/dms_upload_host"
NET="$here/../tests/net"
DATA_DIR="$here/../data"
export DMSD UPLOAD_HOST NET DATA_DIR here PYTHONDONTWRITEBYTECODE=1
rows=("$@")
[ ${#rows[@]} -eq 0 ] && rows=(crowd million vanish faults soap subscribe fill ssdp attacks)

# The library: cds_media.py's files with a folder of 300 pictures (Browse
# figures are taken on it) and a 512 MB song to stream.
media='/usr/bin/python3 "$NET/cds_media.py" "$HARNESS_TMP/media" --many 300 && /usr/bin/python3 -c "import sys; sys.path.insert(0, \"$NET\"); import cds_media; cds_media.write(\"$HARNESS_TMP/media/long.mp3\", cds_media.mp3(\"Long\", \"Band\", 1280000))"'
dmsd_cmd="bash -c '$media && exec \"\$DMSD\" --state-dir \"\$HARNESS_TMP/state\" --data-dir \"\$DATA_DIR\" \"\$HARNESS_TMP/media\"'"
host_cmd="bash -c '$media && exec \"\$UPLOAD_HOST\" \"\$HARNESS_TMP/media\" \"\$HARNESS_TMP/state\" \"\$DATA_DIR\"'"

run() {  # SERVER_CMD CLIENT_CMD
    "$NET/netns_harness.sh" --wait-tcp 2869 --timeout 900 "$1" "$2"
}

for row in "${rows[@]}"; do
    case "$row" in
    vanish | fill)
        run "$host_cmd" "STATE=\"\$HARNESS_TMP/state\" /usr/bin/python3 '$here/load_fault_bench.py' $row" ;;
    faults)
        echo "== faults (tests/net/dms_fault_test.py)"
        run "$host_cmd" "STATE=\"\$HARNESS_TMP/state\" /usr/bin/python3 '$NET/dms_fault_test.py'" ;;
    attacks)
        for a in slowloris pinned pipelining idle; do
            echo "== attack $a (http_attack_bench.py, dmsd with the library)"
            run "$dmsd_cmd" "/usr/bin/python3 '$here/http_attack_bench.py' $a"
        done ;;
    *)
        run "$dmsd_cmd" "/usr/bin/python3 '$here/load_fault_bench.py' $row" ;;
    esac
done
