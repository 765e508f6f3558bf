#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh" packages.txt packages-test.txt
jobs=${MORVANE_JOBS:-$(nproc)}

bash "$root/scripts/build.sh" ci -DMORVANE_WERROR=ON
ctest --test-dir "$root/build/ci" --output-on-failure -j "$jobs"
# Formatting and static checks, on the compile commands of the build just tested.
MORVANE_JOBS="$jobs" bash "$root/scripts/check-style.sh" "$root/build/ci"

bash "$root/scripts/build.sh" sanitize -DMORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
    -DMORVANE_SANITIZE="address;undefined"
# Leak reports come from the font and X libraries Qt loads, not from the program; memory
# errors and undefined behaviour still end the test.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs" -LE 'packaging|bench'
