#!/bin/bash
# Builds the Debian packages from a tree configured for /usr, as the README
# says (cpack -G DEB), into a scratch folder, and checks what a user gets:
# the service's package (stripped program, descriptions, man page, unit,
# conffiles, the hooks that enable, start and stop the service), the
# versioned library, its development package, the debug symbols, and
# lintian without errors.
set -u
build=$1
out=$(mktemp -d "${TMPDIR:-/tmp}/dmsd-package.XXXXXX")
trap 'rm -rf "$out"' EXIT
fails=0
fail() {
    echo "FAIL $*"
    fails=$((fails + 1))
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; echo "FAIL cpack -G DEB"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb() { echo "$out/$1_${version}_$(dpkg --print-architecture).deb"; }
for p in dmsd libdlnadms0 libdlnadms-dev dmsd-dbg; do
    [ -f "$(deb $p)" ] || fail "no package $p"
done
[ "$fails" = 0 ] || exit 1
files() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
has() {  # has PACKAGE PATH...
    local p=$1 f
    shift
    for f in "$@"; do files "$p" | grep -qx "$f" || fail "$p lacks $f"; done
}
has dmsd /usr/bin/dmsd /usr/share/dmsd/dms.xml /usr/share/man/man1/dmsd.1.gz \
    /usr/lib/systemd/system/dmsd.service /etc/dmsd.conf /etc/default/dmsd /usr/share/doc/dmsd/copyright \
    /usr/share/doc/dmsd/changelog.gz
files dmsd | grep -q 'libdlnadms\|/include/' && fail "the service's package holds the library or its header"
has libdlnadms0 "/usr/lib/libdlnadms.so.$version" /usr/lib/libdlnadms.so.0
has libdlnadms-dev /usr/include/dlnadms/dlnadms.h /usr/lib/libdlnadms.so
files libdlnadms0 | grep -q '/include/\|libdlnadms.so$' && fail "the library's package holds development files"
[ "$(dpkg-deb -f "$(deb libdlnadms-dev)" Depends)" = "libdlnadms0 (= $version)" ] ||
    fail "libdlnadms-dev does not depend on its library"

root=$out/root
for p in dmsd libdlnadms0 dmsd-dbg; do dpkg-deb -x "$(deb $p)" "$root"; done
[ "$("$root/usr/bin/dmsd" --version)" = "dmsd $version" ] || fail "the packaged dmsd does not run"
readelf -d "$root/usr/lib/libdlnadms.so.$version" | grep -q 'SONAME.*\[libdlnadms\.so\.0\]' ||
    fail "the library's SONAME is not libdlnadms.so.0"
for f in usr/bin/dmsd "usr/lib/libdlnadms.so.$version"; do
    file "$root/$f" | grep -q ', stripped' || fail "$f is not stripped"
    id=$(readelf -n "$root/$f" | sed -n 's/.*Build ID: //p')
    [ -s "$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "no debug symbols for $f"
done

control=$out/control
mkdir "$control"
dpkg-deb -e "$(deb dmsd)" "$control"
[ "$(sort "$control/conffiles")" = "$(printf '/etc/default/dmsd\n/etc/dmsd.conf')" ] ||
    fail "conffiles: $(cat "$control/conffiles")"
grep -q 'deb-systemd-helper enable dmsd.service' "$control/postinst" || fail "postinst does not enable the service"
grep -q 'deb-systemd-invoke "$action" dmsd.service' "$control/postinst" || fail "postinst does not start it"
grep -q 'deb-systemd-invoke stop dmsd.service' "$control/prerm" || fail "prerm does not stop it"
for s in postinst prerm postrm; do
    [ -x "$control/$s" ] || fail "$s is not executable"
    sh -n "$control/$s" || fail "$s is no shell script"
done

if command -v lintian >/dev/null; then
    said=$(lintian --tag-display-limit 0 "$out"/*.deb 2>&1)
    grep '^E: ' <<<"$said" && fail "lintian reports errors"
elif [ -n "${CI:-}" ]; then
    fail "lintian is missing (scripts/deps.sh installs it)"
else
    echo "lintian is not installed: not checked"
fi
[ "$fails" = 0 ] && echo "packages OK"
[ "$fails" = 0 ]
