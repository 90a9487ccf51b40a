#!/bin/bash
# Installs the build into a scratch folder (DESTDIR: nothing lands outside it,
# the files of /etc included) and checks the tree a user gets: every file in
# its place, dmsd runs from there, and the C header compiles and links from C
# against the installed library.
set -eu
build=$1
extra_cflags=${2:-}  # what the library was built with (sanitizers)
stage=$(mktemp -d "${TMPDIR:-/tmp}/dmsd-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" >/dev/null
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
prefix=$stage$configured
# A /usr install puts its configuration in /etc.
etc=$prefix/etc
[ "$configured" = /usr ] && etc=$stage/etc

fail=0
for f in "$prefix"/{bin/dmsd,lib/libdlnadms.so,lib/libdlnadms.so.0,include/dlnadms/dlnadms.h} \
         "$prefix"/share/dmsd/{dms.xml,ContentDirectory.xml,ConnectionManager.xml} \
         "$prefix"/{share/man/man1/dmsd.1.gz,lib/systemd/system/dmsd.service,share/doc/dmsd/copyright} \
         "$etc"/{default/dmsd,dmsd.conf}; do
    if [ ! -e "$f" ]; then
        echo "missing from the installed tree: ${f#"$stage"}"
        fail=1
    fi
done
# The debug symbols are the package's only.
[ ! -e "$prefix/lib/debug" ] || { echo "a plain install holds the debug symbols"; fail=1; }
[ "$fail" = 0 ] || exit 1

# --help starts nothing of the network side.
out=$("$prefix/bin/dmsd" --help)
grep -q "^usage: dmsd" <<<"$out" || { echo "dmsd --help printed: $out"; exit 1; }
# The shipped configuration is all comments: valid, and without folders.
out=$("$prefix/bin/dmsd" --check-config --config "$etc/dmsd.conf" 2>&1) && {
    echo "the shipped configuration names a folder: $out"; exit 1; }
grep -q "no folder to publish" <<<"$out" || { echo "dmsd --check-config on the shipped file: $out"; exit 1; }
# The installed dmsd looks for its descriptions at ../share/dmsd first.
[ -f "$prefix/bin/../share/dmsd/dms.xml" ] || { echo "no descriptions next to the installed dmsd"; exit 1; }

if command -v man >/dev/null; then
    man -l "$prefix/share/man/man1/dmsd.1.gz" 2>&1 >/dev/null | grep . && { echo "man page warnings"; exit 1; }
fi

# Every declared function must resolve in the installed library.
cc=${CC:-cc}
cat >"$prefix/use.c" <<'C'
#include <dlnadms/dlnadms.h>
#include <stdio.h>
#include <string.h>
static void on_client(dms* server, const char* mac) { (void)server; (void)mac; }
/* A server made on a loop of the program's own and never started (nothing
   reaches the network): the access profile set and read back through the
   header's records, the scan and status calls. */
static int access_profile(const char* dir) {
    event_manager* loop = dlnaProgressAllocPeer();
    if (!loop) return 10;
    dms* server = dms_alloc_with(loop, 2869, dir, dir, "dms.xml", 3, 0);
    if (!server) return 11;
    dms_auth_entry entries[2];
    memset(entries, 0, sizeof entries);
    strcpy(entries[0].mac, "02:00:00:00:00:01");
    entries[0].action = 1;
    strcpy(entries[1].mac, "02:00:00:00:00:02");
    dms_auth_profile profile = {2, entries, 0};
    dms_auth_profile back;
    memset(&back, 0, sizeof back);
    int result = 0;
    if (dms_setAuthProfile(server, &profile) != 0 || dms_getAuthProfile(server, &back) != 0) result = 12;
    else if (back.count != 2 || back.entries != entries || back.default_action != 0) result = 13;
    else if (strcmp(back.entries[1].mac, "02:00:00:00:00:02") != 0) result = 14;
    dlnaProgressLockPeer(loop);
    if (!result && (dms_setDefaultAuthAction(server, 1) != 0 || profile.default_action != 1)) result = 15;
    dlnaProgressUnlockPeer(loop);
    if (!result && dms_setNewClientNotifyCallback(server, on_client) != 0) result = 16;
    dms_scan_progress scan;
    dms_status status;
    memset(&scan, 0xff, sizeof scan);
    if (!result && (dms_getScanProgress(server, &scan) != 0 || scan.running != 0 || scan.seen != 0)) result = 17;
    if (!result && (dms_getStatus(server, &status) != 0 || status.clients != 0 || status.streams != 0)) result = 18;
    dlnaProgressLockPeer(loop);
    dms_free(server);
    dlnaProgressUnlockPeer(loop);
    dlnaProgressFreePeer(loop);
    return result;
}
int main(int argc, char** argv) {
    void* ops[] = {(void*)x_dlna_dms_start, (void*)x_dlna_dms_stop, (void*)c_dlna_dms_start,
                   (void*)c_dlna_dms_stop, (void*)x_dlna_dms_set_paths, (void*)x_dlna_dms_get,
                   (void*)dms_alloc, (void*)dms_alloc_with, (void*)dms_start, (void*)dms_stop,
                   (void*)dms_update, (void*)dms_free, (void*)dms_if_start, (void*)dms_if_stop,
                   (void*)dms_get_progress, (void*)dms_service_lookup, (void*)dms_service_lookup_by_name,
                   (void*)dms_publishFolder, (void*)dms_publishFolders, (void*)dms_publishFoldersStart,
                   (void*)dms_contentUpdate, (void*)dms_contentUpdateStart,
                   (void*)dms_changeFriendlyName, (void*)dms_getContentIds, (void*)dms_getContentPropertyById,
                   (void*)dms_contentUpdatePathStart, (void*)dms_setAuthProfile, (void*)dms_getAuthProfile,
                   (void*)dms_setDefaultAuthAction, (void*)dms_setNewClientNotifyCallback,
                   (void*)dms_getScanProgress, (void*)dms_getStatus, (void*)dlnaProgressAllocPeer,
                   (void*)dlnaProgressFreePeer, (void*)dlnaProgressStartPeer, (void*)dlnaProgressStopPeer,
                   (void*)dlnaProgressLockPeer, (void*)dlnaProgressUnlockPeer};
    for (unsigned i = 0; i < sizeof ops / sizeof ops[0]; ++i)
        if (!ops[i]) return 1;
    /* Refused before anything starts: an empty path. */
    if (x_dlna_dms_set_paths("", 0, 0, 0) != DMS_ENTRY_BAD_PATHS) return 2;
    if (x_dlna_dms_get() != 0) return 3;
    if (argc != 2) return 4;
    int profile = access_profile(argv[1]);
    if (profile) return profile;
    puts("ok");
    return 0;
}
C
"$cc" -std=c99 -Wall -Wextra -Werror $extra_cflags -I"$prefix/include" "$prefix/use.c" -o "$prefix/use" \
    -L"$prefix/lib" -ldlnadms -Wl,-rpath,"$prefix/lib"
mkdir "$prefix/server"
[ "$("$prefix/use" "$prefix/server")" = ok ] || { echo "the C program against the installed library failed"; exit 1; }
echo "installed tree OK"
