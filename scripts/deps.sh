#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libexpat1-dev libgtest-dev libgmock-dev libbenchmark-dev
  # JPEG thumbnails: TurboJPEG's DCT-scaled decoding
  libturbojpeg0-dev
  # the metadata cache of the content tree
  libsqlite3-dev
  # fuzzing (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
  # the format check of CI
  clang-format
  # network tests: namespaces and third-party clients
  iproute2 curl gupnp-tools python3 python3-gi gir1.2-gupnp-1.6
  # end-to-end tests: real media made with ffmpeg, the Java native methods
  ffmpeg default-jdk-headless
  # DIDL-Lite parsing of the ContentDirectory tests; wrk for the SOAP load benchmark
  gir1.2-gupnp-av-1.0 wrk
  # ab for the connection-per-request benchmark (bench/http_close_bench.sh)
  apache2-utils
  # the restart test counts the files dmsd opens
  strace
  # cpack -G DEB (dpkg-shlibdeps looks at the programs with file) and the
  # package test's lintian
  file lintian
  # the status page is looked at in a real browser (headless)
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
