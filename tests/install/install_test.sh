#!/bin/bash
# Installs the build into a scratch prefix and checks the tree a user gets:
# every file in its place, dmsd runs from there, and the C header compiles and
# links from C against the installed library.
set -eu
build=$1
extra_cflags=${2:-}  # what the library was built with (sanitizers)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/dmsd-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
for f in bin/dmsd lib/libdlnadms.so include/dlnadms/dlnadms.h \
         share/dmsd/dms.xml share/dmsd/ContentDirectory.xml share/dmsd/ConnectionManager.xml \
         share/man/man1/dmsd.1 lib/systemd/system/dmsd.service etc/default/dmsd; do
    if [ ! -f "$prefix/$f" ]; then
        echo "missing from the installed tree: $f"
        fail=1
    fi
done
[ "$fail" = 0 ] || exit 1

# --help starts nothing of the network side.
out=$("$prefix/bin/dmsd" --help)
grep -q "^usage: dmsd" <<<"$out" || { echo "dmsd --help printed: $out"; exit 1; }
# The installed dmsd looks for its descriptions at ../share/dmsd first.
[ -f "$prefix/bin/../share/dmsd/dms.xml" ] || { echo "no descriptions next to the installed dmsd"; exit 1; }

if command -v man >/dev/null; then
    man -l "$prefix/share/man/man1/dmsd.1" 2>&1 >/dev/null | grep . && { echo "man page warnings"; exit 1; }
fi

# Every declared function must resolve in the installed library.
cc=${CC:-cc}
cat >"$prefix/use.c" <<'C'
#include <dlnadms/dlnadms.h>
#include <stdio.h>
int main(void) {
    void* ops[] = {(void*)x_dlna_dms_start, (void*)x_dlna_dms_stop, (void*)c_dlna_dms_start,
                   (void*)c_dlna_dms_stop, (void*)x_dlna_dms_set_paths, (void*)x_dlna_dms_get,
                   (void*)dms_alloc, (void*)dms_alloc_with, (void*)dms_start, (void*)dms_stop,
                   (void*)dms_update, (void*)dms_free, (void*)dms_if_start, (void*)dms_if_stop,
                   (void*)dms_get_progress, (void*)dms_service_lookup, (void*)dms_service_lookup_by_name,
                   (void*)dms_publishFolder, (void*)dms_contentUpdate, (void*)dms_contentUpdateStart,
                   (void*)dms_changeFriendlyName, (void*)dms_getContentIds, (void*)dms_getContentPropertyById};
    for (unsigned i = 0; i < sizeof ops / sizeof ops[0]; ++i)
        if (!ops[i]) return 1;
    /* Refused before anything starts: an empty path. */
    if (x_dlna_dms_set_paths("", 0, 0, 0) != DMS_ENTRY_BAD_PATHS) return 2;
    if (x_dlna_dms_get() != 0) return 3;
    puts("ok");
    return 0;
}
C
"$cc" -std=c99 -Wall -Wextra -Werror $extra_cflags -I"$prefix/include" "$prefix/use.c" -o "$prefix/use" \
    -L"$prefix/lib" -ldlnadms -Wl,-rpath,"$prefix/lib"
[ "$("$prefix/use")" = ok ] || { echo "the C program against the installed library failed"; exit 1; }
echo "installed tree OK"
