#!/bin/sh
# usage: check-deb.sh BUILD_DIR VERSION APP_ID LINTIAN
# Builds the Debian package with CPack into a temporary folder, has lintian check it (its
# warnings are shown, its errors fail), and checks what the package holds: the files of a
# desktop program under /usr only, dependencies found by dpkg-shlibdeps, and one version number
# everywhere it appears.
set -eu
build=$1
version=$2
app_id=$3
lintian=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB"; }
set -- "$work"/out/morvane_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "cpack made no single morvane_*.deb: $*"
deb=$1
echo "package: $(basename "$deb")"
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"

echo "lintian:"
"$lintian" --fail-on error --display-info --tag-display-limit 0 "$deb" ||
    fail "lintian found errors"

[ "$(dpkg-deb -f "$deb" Package)" = morvane ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libqt6sql6-sqlite fonts-liberation2 libqt6gui6 libqt6widgets6 libqt6sql6 libc6; do
    printf '%s\n' "$depends" | grep -Eq "(^|, )$needed( |,|$)" ||
        fail "Depends lacks $needed: $depends"
done

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
outside=$(cd "$work/root" && find . -mindepth 1 ! -path './usr' ! -path './usr/*')
[ -z "$outside" ] || fail "files outside /usr: $outside"
for file in bin/morvane bin/morvane-db share/applications/morvane.desktop \
    share/icons/hicolor/32x32/apps/morvane.png share/icons/hicolor/scalable/apps/morvane.svg \
    "share/metainfo/$app_id.metainfo.xml" share/man/man1/morvane.1.gz \
    share/man/man1/morvane-db.1.gz share/doc/morvane/copyright share/doc/morvane/changelog.gz \
    lib/systemd/user/morvane-sync.service lib/systemd/user/morvane-sync.timer; do
    [ -f "$work/root/usr/$file" ] || fail "missing /usr/$file"
done

usr=$work/root/usr
for program in morvane morvane-db; do
    info=$(file -b "$usr/bin/$program")
    case $info in
    *", stripped"*) ;;
    *) fail "/usr/bin/$program is not stripped: $info" ;;
    esac
    nm -D "$usr/bin/$program" | grep -q ' U __stack_chk_fail' ||
        fail "/usr/bin/$program has no stack protector"
done
for size in 16 22 24 32 48 64 128 256; do
    icon=$usr/share/icons/hicolor/${size}x${size}/apps/morvane.png
    file -b "$icon" | grep -q "^PNG image data, $size x $size," ||
        fail "no $size × $size icon: $(file -b "$icon" 2>&1)"
done
echo "binaries stripped, with a stack protector; icons at every size"
changelog=$(gzip -dc "$usr/share/doc/morvane/changelog.gz" | dpkg-parsechangelog -l- -SVersion)
[ "$changelog" = "$version" ] || fail "changelog's latest version $changelog, not $version"
grep -q "<release version=\"$version\"" "$usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "the metadata's release is not $version"
for page in morvane morvane-db; do
    gzip -dc "$usr/share/man/man1/$page.1.gz" | grep -q "^\.TH .*\"Morvane $version\"" ||
        fail "the manual page $page.1 is not of version $version"
done
tool=$("$usr/bin/morvane-db" --version)
[ "$tool" = "morvane-db $version" ] || fail "morvane-db --version says '$tool'"
echo "version $version in the package, its changelog, metadata, manual pages and morvane-db"
