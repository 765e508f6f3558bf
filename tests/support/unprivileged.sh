#!/usr/bin/env bash
# Runs a test program as the unprivileged user nobody when started as root, and as it is
# otherwise: root may write a read-only file and read an unreadable one, so what such a file
# does to a user is seen only without root's rights. The program is copied, with the fixtures
# that MORVANE_FIXTURES names, where nobody may read them: the build and source trees may be in
# a folder of root's own; so is the morvane-db that MORVANE_DB_EXECUTABLE names, which the test
# runs.
#
# Usage: unprivileged.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
    exec "$@"
fi
program=$1
shift
# Under /tmp, which everyone may cross, whatever TMPDIR says.
work=$(mktemp -d -p /tmp morvane-unprivileged-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/"
if [ -n "${MORVANE_DB_EXECUTABLE:-}" ]; then
    mkdir "$work/bin"
    cp "$MORVANE_DB_EXECUTABLE" "$work/bin/"
    export MORVANE_DB_EXECUTABLE="$work/bin/$(basename "$MORVANE_DB_EXECUTABLE")"
fi
if [ -n "${MORVANE_FIXTURES:-}" ]; then
    cp -r "$MORVANE_FIXTURES" "$work/fixtures"
    export MORVANE_FIXTURES="$work/fixtures"
fi
chmod -R a+rX "$work"
cd "$work"
setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME="$work" TMPDIR=/tmp "$work/$(basename "$program")" "$@"
