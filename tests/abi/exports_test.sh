#!/usr/bin/env bash
# Every name that libdlnadms.so exports must be one the version script
# (dlnadms.map) means to ship; the test seams must not be among them; and
# every function that a header of the source tree declares DLNA_EXPORT must
# be exported (the version script must not hide one).
#   tests/abi/exports_test.sh LIBRARY SOURCE_DIR
set -euo pipefail
lib="$1"
src="$2"
allowed='^(dlna[A-Za-z0-9]*Peer|file_info_get|dlna_[A-Za-z0-9_]*|x_dlna_dms_[A-Za-z0-9_]*|c_dlna_dms_[A-Za-z0-9_]*|dms_[A-Za-z0-9_]*|JNI_OnLoad|Java_[A-Za-z0-9_]*|ssdp_server_max_age_(set|unset)|xmalloc|xcalloc|xrealloc|xstrdup|xfree|xmemory_show)$'
names=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
status=0
[ -n "$names" ] || { echo "no exported names in $lib"; exit 1; }
while read -r name; do
  if ! [[ "$name" =~ $allowed ]]; then
    echo "exported but not meant to ship: $name"
    status=1
  fi
done <<<"$names"
for seam in dlna_memory_fail_after i4_int_time; do
  if grep -qx "$seam" <<<"$names"; then
    echo "test seam exported: $seam"
    status=1
  fi
done
declared=$(grep -rhoE '^DLNA_EXPORT[^(;]*\(' --include='*.h' "$src/peer" "$src/dlna" | sed -E 's/\($//; s/.*[^A-Za-z0-9_]//' | sort -u)
[ -n "$declared" ] || { echo "no DLNA_EXPORT declarations under $src"; exit 1; }
while read -r name; do
  if ! grep -qx "$name" <<<"$names"; then
    echo "declared DLNA_EXPORT but not exported: $name"
    status=1
  fi
done <<<"$declared"
[ $status -eq 0 ] && echo "$(wc -l <<<"$names") exported names, all meant to ship; $(wc -l <<<"$declared") declared exports, all there"
exit $status
