#!/bin/bash
# Checks the service unit with systemd's own verifier.
set -u
unit=$1
if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/dmsd-unit.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cp "$unit" "$dir/dmsd.service"
# The unit names /usr/bin/dmsd, which need not be installed here: verify a copy
# that points at a program that exists, and keep every other line.
sed -i 's|^ExecStart=/usr/bin/dmsd|ExecStart=/bin/true|' "$dir/dmsd.service"
out=$(systemd-analyze verify --man=no "$dir/dmsd.service" 2>&1)
rc=$?
if [ $rc -ne 0 ] && grep -qi "failed to.*bus\|no such file or directory.*run/systemd\|not booted" <<<"$out"; then
    echo "SKIP: systemd-analyze cannot run here: $out"
    exit 77
fi
echo "$out"
[ $rc -eq 0 ] && ! grep -v "^$" <<<"$out" | grep -qv "network-online.target" || exit 1
grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' "$unit" || { echo "no SIGHUP reload"; exit 1; }
grep -q '^StateDirectory=dmsd$' "$unit" && grep -q -- '--state-dir /var/lib/dmsd' "$unit" || exit 1
echo "unit OK"
