#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window on a demo database in demo/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release
mkdir -p "$root/demo"
[ -f "$root/demo/Morvane.mdb" ] || "$root/build/release/tools/morvane-db" init --sample "$root/demo"
cd "$root/demo"
exec "$root/build/release/window/morvane"
