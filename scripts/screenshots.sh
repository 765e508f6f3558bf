#!/usr/bin/env bash
# Pictures of the window at its compact and expanded widths, on a private X server with openbox,
# for the README: docs/morvane-compact.png and docs/morvane-expanded.png.
# Usage: scripts/screenshots.sh [build folder holding window/morvane, default build/release]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
morvane=$build/window/morvane
morvane_db=$build/tools/morvane-db
for program in "$morvane" "$morvane_db"; do
    [[ -x $program ]] || { echo "no $program: build first (scripts/build.sh)" >&2; exit 1; }
done
out=$root/docs
mkdir -p "$out"

work=$(mktemp -d)
pids=()
finish() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap finish EXIT

display=
for ((n = 100 + $$ % 300; n < 700; n++)); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then display=:$n; break; fi
done
[[ -n $display ]] || { echo "no free X display" >&2; exit 1; }

wait_until() { # tries a command for up to five seconds
    for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
    echo "timed out: $*" >&2
    exit 1
}

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
wait_until xdpyinfo
dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
wait_until test -s "$work/bus"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
# Ready once it runs its start-up command, on entering its event loop: its check window comes
# earlier, and a window mapped in between would never be managed.
openbox --sm-disable --startup "touch $work/openbox-running" >/dev/null 2>&1 &
pids+=($!)
wait_until test -e "$work/openbox-running"

# A small book of examples, in a file the program's own tool makes.
"$morvane_db" init "$work" >/dev/null
python3 - "$work/Morvane.mdb" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute('UPDATE "Tableau_Mémo" SET "mémo1" = ?, "Mémo2" = ?, "Mémo3" = ?, "Mémo4" = ?',
           ("Appeler le plombier avant midi", "Courses :\npain\nlait\ncafé\npommes",
            "Rendez-vous dentiste jeudi 10 h", "Idées de cadeaux :\nun livre de cuisine"))
db.executemany('INSERT INTO "mémo" ("Semaine", "Commentaire") VALUES (?, ?)',
               [(10, "Réunion de rentrée"), (11, "Réunion d'équipe lundi 9 h\nRapport à rendre")])
db.executemany('INSERT INTO "personne" VALUES (?, ?, ?, ?, ?)',
               [("Martin Claire", "01 23 45 67 89", "claire.martin@exemple.fr",
                 "01 23 45 67 80", "06 12 34 56 78"),
                ("Dubois Paul", "04 56 78 90 12", "", "", "07 98 76 54 32")])
db.commit()
EOF

# A fixed moment, ticking from there: the week and the clock are the same in every picture.
(cd "$work" && LANG=fr_FR.UTF-8 LC_ALL=fr_FR.UTF-8 \
    LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 \
    FAKETIME='@2024-03-15 14:05:00' exec "$morvane") >/dev/null 2>&1 &
pids+=($!)
morvane_pid=$!
wid=
for _ in $(seq 100); do
    wid=$(xdotool search --pid "$morvane_pid" --onlyvisible --name '^Morvane Dorva$' 2>/dev/null \
        | head -n 1) && [[ -n $wid ]] && break
    sleep 0.05
done
[[ -n $wid ]] || { echo "the window did not open" >&2; exit 1; }
wait_until sh -c "xprop -id $wid _NET_FRAME_EXTENTS | grep -q ="
wait_until sh -c "[ \"\$(xdotool getactivewindow)\" = $wid ]"

shoot() { # clicks a width button (client coordinates), then takes the window with its frame
    xdotool mousemove --window "$wid" "$1" "$2" click 1
    xdotool mousemove 1000 760
    sleep 1.2
    read -r left right top bottom < <(xprop -id "$wid" _NET_FRAME_EXTENTS | tr -dc '0-9 ,\n' \
        | tr ',' ' ')
    local info x y w h
    info=$(xwininfo -id "$wid")
    x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    w=$(awk '/Width:/ {print $2}' <<<"$info")
    h=$(awk '/Height:/ {print $2}' <<<"$info")
    /usr/bin/import -window root "$work/root.png"
    /usr/bin/convert "$work/root.png" \
        -crop "$((w + left + right))x$((h + top + bottom))+$((x - left))+$((y - top))" +repage \
        -strip -define png:compression-level=9 "$3"
    echo "$3"
}
# The buttons take the focus from Mémo1, so no caret blinks in the pictures.
shoot 236 256 "$out/morvane-compact.png"  # "<<", Réduction
shoot 236 224 "$out/morvane-expanded.png" # ">>", grand
