#!/usr/bin/env bash
# Compiles a small Java class, which loads libdlnadms.so and calls both native
# methods of com.corvanta.dmsdemo.DmsManager. Starting the server starts the
# interface scan and SSDP, so the JVM runs in a network namespace of its own
# with only loopback.
#   dms_jni_test.sh LIBDLNADMS HELPER_LIB SOURCE_DIR
set -u
lib=$1 helper=$2 src=$3
here=$(dirname "$(readlink -f "$0")")

cannot_run() {
    if [ -n "${CI:-}" ]; then
        echo "FAIL: $1 (CI is set, so this is an error)" >&2
        exit 1
    fi
    echo "SKIP: $1" >&2
    exit 77
}

command -v javac >/dev/null && command -v java >/dev/null || cannot_run "no JDK (javac and java) found"
[ -f "$helper" ] || cannot_run "the library was built without JNI headers"
[ "$(id -u)" -eq 0 ] || cannot_run "a network namespace needs root"
command -v unshare >/dev/null || cannot_run "unshare (util-linux) is missing"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dms-jni.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/classes" "$tmp/config" "$tmp/xml"
cp "$src/data/dms.xml" "$src/data/ContentDirectory.xml" "$src/data/ConnectionManager.xml" "$tmp/xml/"
javac -d "$tmp/classes" "$here/DmsManager.java" "$here/DmsJniCheck.java" || exit 1

# A sanitizer build of the library needs its runtime loaded first in the
# JVM, which also takes SIGSEGV for itself and keeps memory to the end.
preload=$(ldd "$lib" | awk '/lib(asan|ubsan)\.so/ {print $3}' | paste -sd: -)
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"

unshare -n true 2>/dev/null || cannot_run "cannot create a network namespace (unshare -n failed)"
unshare -n bash -c '
    ip link set lo up || exit 1
    LD_PRELOAD=$4 exec java -cp "$1/classes" com.corvanta.dmsdemo.DmsJniCheck "$2" "$3" "$1/config" "$1/xml"
' jni "$tmp" "$(readlink -f "$lib")" "$(readlink -f "$helper")" "$preload"
