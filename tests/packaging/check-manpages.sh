#!/bin/sh
# usage: check-manpages.sh MORVANE_DB PAGE...
# Each page must render without a single warning, as lintian renders it. When MORVANE_DB (the
# built morvane-db) is given, the morvane-db page must name every command and every option
# that the program's own --help texts list.
set -u
morvane_db=$1
shift
status=0
for page in "$@"; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
        man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        printf 'FAIL: %s:\n%s\n' "$page" "$warnings" >&2
        status=1
    else
        echo "ok: $page renders without warnings"
    fi
    whatis=$(lexgrog "$page" 2>&1) || { echo "FAIL: $whatis" >&2; status=1; }
    # Narrow, the text must break words, with groff's French patterns.
    grep -q '^\.hla fr$' "$page" || { echo "FAIL: $page does not say it is French" >&2; status=1; }
    broken=$(LC_ALL=C.UTF-8 MANWIDTH=40 man -l "$page" 2>/dev/null | grep -c '‐$')
    if [ "$broken" -gt 0 ]; then
        echo "ok: $page hyphenates ($broken words broken at 40 columns)"
    else
        echo "FAIL: $page breaks no word at 40 columns: hyphenation is off" >&2
        status=1
    fi
done

[ -n "$morvane_db" ] || exit $status
db_page=
for page in "$@"; do
    case $page in */morvane-db.1) db_page=$page ;; esac
done
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$db_page" 2>/dev/null | col -b)
help=$("$morvane_db" --help) || { echo "FAIL: $morvane_db --help" >&2; exit 1; }
commands=$(printf '%s\n' "$help" | sed -n '/^Commandes/,/^$/p' |
    sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
[ -n "$commands" ] || { echo "FAIL: no command found in morvane-db --help" >&2; exit 1; }
options=$(printf '%s\n' "$help" | sed -n 's/^  \(-[a-z], \)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p')
for command in $commands; do
    if ! printf '%s\n' "$text" | grep -q -- "morvane-db $command"; then
        echo "FAIL: the page has no synopsis of 'morvane-db $command'" >&2
        status=1
    fi
    options="$options $("$morvane_db" "$command" --help |
        sed -n 's/^  \(-[a-z], \)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p')"
done
for option in $(printf '%s\n' $options | sort -u); do
    if printf '%s\n' "$text" | grep -q -- "$option"; then
        echo "ok: $option documented"
    else
        echo "FAIL: the page does not document $option" >&2
        status=1
    fi
done
echo "commands checked: $(echo $commands)"
exit $status
