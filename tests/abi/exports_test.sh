#!/usr/bin/env bash
# Every name that libdlnadms.so exports must be one the version script
# (dlnadms.map) means to ship; the test seams must not be among them.
set -euo pipefail
lib="$1"
allowed='^(dlna[A-Za-z0-9]*Peer|dlna_[A-Za-z0-9_]*|x_dlna_dms_[A-Za-z0-9_]*|c_dlna_dms_[A-Za-z0-9_]*|dms_[A-Za-z0-9_]*|JNI_OnLoad|Java_[A-Za-z0-9_]*|ssdp_server_max_age_(set|unset)|xmalloc|xcalloc|xrealloc|xstrdup|xfree|xmemory_show)$'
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
[ $status -eq 0 ] && echo "$(wc -l <<<"$names") exported names, all meant to ship"
exit $status
