#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window on a demo database in demo/. Without a
# display, it says so first, installs and builds all the same with their output in a log, and
# ends with the way to start the window from a desktop session.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
display=${DISPLAY:-}${WAYLAND_DISPLAY:-}
morvane=$root/build/release/window/morvane

# Each step is checked by hand: set -e does not hold in a function called as a condition.
prepare() {
    bash "$root/scripts/install-deps.sh" packages.txt || return 1
    # The window and its tool only: the tests and benchmarks are for scripts/test.sh.
    MORVANE_TARGETS="morvane morvane-db" bash "$root/scripts/build.sh" release || return 1
    mkdir -p "$root/demo" || return 1
    [ -f "$root/demo/Morvane.mdb" ] \
        || "$root/build/release/tools/morvane-db" init --sample "$root/demo" || return 1
}

if [ -n "$display" ]; then
    prepare
    cd "$root/demo"
    exec "$morvane"
fi

log=$root/build/run.log
mkdir -p "$root/build"
echo "Morvane est une fenêtre : il lui faut un écran (DISPLAY ou WAYLAND_DISPLAY), et il n'y en" \
    "a pas ici. Les paquets s'installent et le programme se construit quand même (quelques" \
    "minutes ; le détail va dans $log), mais la fenêtre ne s'ouvrira pas." >&2
if ! prepare >"$log" 2>&1; then
    echo "L'installation ou la construction a échoué ; la fin de $log :" >&2
    tail -n 20 "$log" >&2
    exit 1
fi
echo "Morvane est construit. Pour ouvrir la fenêtre, depuis un terminal d'une session graphique :" >&2
echo "    bash $root/scripts/run.sh" >&2
echo "ou, sans rien reconstruire :" >&2
echo "    cd $root/demo && $morvane" >&2
exit 1
