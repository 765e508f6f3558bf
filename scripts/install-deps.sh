#!/usr/bin/env bash
# Installs the Debian packages of the given lists (files of scripts/, one package a line) that
# are not installed yet; without a list, those of packages.txt, which building and starting the
# window need. scripts/test.sh adds packages-test.txt.
#
# Usage: scripts/install-deps.sh [LIST...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -gt 0 ] || set -- packages.txt

wanted=()
for list in "$@"; do
    [[ $list == */* ]] || list=$here/$list
    [ -f "$list" ] || { echo "install-deps: no list $list" >&2; exit 2; }
    mapfile -t -O "${#wanted[@]}" wanted < <(grep -v '^\s*#' "$list" | sed 's/\s*#.*//' | awk 'NF')
done
missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# The environment goes through sudo as a command's argument: sudo resets the caller's own.
sudo=(env DEBIAN_FRONTEND=noninteractive)
[ "$(id -u)" -eq 0 ] || sudo=(sudo env DEBIAN_FRONTEND=noninteractive)
echo "Installation de : ${missing[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
