#!/usr/bin/env bash
# Runs the media server on a folder: installs what building needs, builds,
# and starts dmsd in the foreground (Ctrl-C stops it).
#   scripts/run.sh FOLDER... [dmsd options]
# The device joins the local network: it answers on HTTP port 2869 and
# announces itself by SSDP multicast on every interface. See dmsd --help for
# the options (friendly name, port, state directory, interfaces, -v).
# DMSD_BUILD_DIR picks the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi

build=${DMSD_BUILD_DIR:-build}
scripts/deps.sh
# A configured build directory keeps its own settings (a sanitizer build
# stays one); building it again re-runs the configuration when needed.
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target dmsd
exec "$build/dmsd" -v "$@"
