#!/usr/bin/env bash
# Checks every C++ source file of the project: its formatting against .clang-format
# (clang-format, which changes nothing), the folders' includes against the floors of
# scripts/check-floors.py, then the static checks of .clang-tidy (clang-tidy, on
# the compile commands of build/ci, which it builds first when they are missing). Exits non-zero
# on the first kind of finding, after listing all of that kind.
#
# Usage: scripts/check-style.sh [build folder with compile_commands.json, default build/ci]
# MORVANE_TIDY_ONLY=1 leaves the formatting out; MORVANE_JOBS caps the clang-tidy run at once.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/ci}
jobs=${MORVANE_JOBS:-$(nproc)}
cd "$root"

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
mapfile -t units < <(git ls-files '*.cpp')

[ -n "${MORVANE_TIDY_ONLY:-}" ] || clang-format --dry-run -Werror "${sources[@]}"
# The folders include one another only downward.
python3 "$root/scripts/check-floors.py" "$root"

[ -f "$build/compile_commands.json" ] || bash "$root/scripts/build.sh" ci -DMORVANE_WERROR=ON
# Only what the build compiles can be checked with its flags. The fuzz target, which
# scripts/fuzz.sh builds with clang on its own, is the one file the build leaves out; any other
# missing is a failure, so that a build folder of another tree cannot pass for a check.
unbuilt=tests/access/fuzz_accessfile.cpp
built=()
missing=0
for unit in "${units[@]}"; do
    if grep -qF "\"file\": \"$root/$unit\"" "$build/compile_commands.json"; then
        built+=("$unit")
    elif [ "$unit" != "$unbuilt" ]; then
        echo "check-style: $unit is not in $build/compile_commands.json, so it cannot be checked" >&2
        missing=1
    fi
done
[ "$missing" -eq 0 ] || exit 1
# The headers are checked through the files that include them, the project's own only (the
# folders of the floors' table, and those above it): not Qt's, nor what moc and rcc write into
# the build folder.
folders=$(python3 "$root/scripts/check-floors.py" --folders)
# clang-tidy counts the warnings it leaves out of other folders on a line of its own.
printf '%s\0' "${built[@]}" \
    | xargs -0 -n 4 -P "$jobs" clang-tidy -p "$build" --quiet \
        --header-filter="^$root/($folders)/" 2>&1 \
    | { grep -v '^[0-9]* warnings\? generated\.$' || true; }
