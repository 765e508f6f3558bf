#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the formatting and static checks;
# then builds again under AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests
# there. A step that fails does not stop the others (only one that a later step needs, such as
# a build, keeps that step from running); the end names what failed and what did not run, and
# the status is 1 if anything failed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${MORVANE_JOBS:-$(nproc)}

passed=()
failed=()
skipped=()

# Runs one step, named in French, and keeps its name with its outcome.
step() {
    local name=$1
    shift
    echo "==> $name" >&2
    if "$@"; then
        passed+=("$name")
        return 0
    fi
    failed+=("$name")
    return 1
}

# What passed, what failed and what did not run; false if anything failed or did not run.
summary() {
    echo >&2
    [ ${#passed[@]} -eq 0 ] || printf 'test.sh : réussi : %s\n' "${passed[@]}" >&2
    [ ${#failed[@]} -eq 0 ] || printf 'test.sh : ÉCHEC : %s\n' "${failed[@]}" >&2
    [ ${#skipped[@]} -eq 0 ] || printf 'test.sh : non lancé : %s\n' "${skipped[@]}" >&2
    if [ ${#failed[@]} -eq 0 ] && [ ${#skipped[@]} -eq 0 ]; then
        echo "test.sh : tout a réussi." >&2
        return 0
    fi
    return 1
}

if ! step "installation des paquets manquants" \
    bash "$root/scripts/install-deps.sh" packages.txt packages-test.txt; then
    skipped+=("tout le reste (sans ses paquets, rien ne se construit)")
    summary
    exit 1
fi

if step "construction de build/ci" bash "$root/scripts/build.sh" ci -DMORVANE_WERROR=ON; then
    step "tests de build/ci" ctest --test-dir "$root/build/ci" --output-on-failure -j "$jobs"
    # Formatting and static checks, on the compile commands of the build just tested.
    step "vérifications du style (scripts/check-style.sh)" \
        env MORVANE_JOBS="$jobs" bash "$root/scripts/check-style.sh" "$root/build/ci"
else
    skipped+=("tests de build/ci" "vérifications du style (scripts/check-style.sh)")
fi

if step "construction de build/sanitize" bash "$root/scripts/build.sh" sanitize \
    -DMORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE="address;undefined"; then
    # Leak reports come from the font and X libraries Qt loads, not from the program; memory
    # errors and undefined behaviour still end the test.
    step "tests sous AddressSanitizer et UndefinedBehaviorSanitizer" \
        env ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs" -LE 'packaging|bench'
else
    skipped+=("tests sous AddressSanitizer et UndefinedBehaviorSanitizer")
fi

summary
