#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window on a demo database in demo/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
display=${DISPLAY:-}${WAYLAND_DISPLAY:-}
[ -n "$display" ] || echo "Morvane est une fenêtre : il lui faut un écran (DISPLAY ou WAYLAND_DISPLAY)." \
    "Les paquets s'installent et le programme se construit, mais la fenêtre ne s'ouvrira pas." >&2
bash "$root/scripts/install-deps.sh" packages.txt
# The window and its tool only: the tests and benchmarks are for scripts/test.sh.
MORVANE_TARGETS="morvane morvane-db" bash "$root/scripts/build.sh" release
mkdir -p "$root/demo"
[ -f "$root/demo/Morvane.mdb" ] || "$root/build/release/tools/morvane-db" init --sample "$root/demo"
cd "$root/demo"
[ -n "$display" ] || { echo "Pas d'écran : la fenêtre n'est pas lancée." >&2; exit 1; }
exec "$root/build/release/window/morvane"
