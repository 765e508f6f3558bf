#!/bin/sh
# usage: check-deb-install.sh BUILD_DIR
# Installs the package into this system as a user would, with apt-get, then purges it and
# checks that none of its files is left behind.
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-apt.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
if dpkg-query -W -f='${db:Status-Status}' morvane 2>/dev/null | grep -q installed; then
    fail "a morvane package is installed already; remove it first"
fi
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB"; }
set -- "$work"/morvane_*.deb
chmod 0755 "$work"
chmod 0644 "$1"
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$1"
dpkg-query -L morvane >"$work/files"
cat "$work/files"
morvane-db --version
man -w morvane >/dev/null || fail "man finds no page for morvane"
DEBIAN_FRONTEND=noninteractive apt-get purge -y morvane
left=
while read -r path; do
    [ -f "$path" ] && left="$left $path"
done <"$work/files"
[ -d /usr/share/doc/morvane ] && left="$left /usr/share/doc/morvane/"
[ -z "$left" ] || fail "left after purge:$left"
! dpkg-query -W morvane 2>/dev/null | grep -q . || fail "dpkg still knows morvane"
echo "installed with apt-get and purged without leftovers"
