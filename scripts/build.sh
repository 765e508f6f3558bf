#!/usr/bin/env bash
# Configures and builds into build/<name> (default build/release). Extra arguments go to cmake;
# MORVANE_TARGETS, when set, names the only targets to build (all of them otherwise);
# MORVANE_JOBS, the number of compilers run at once (one per core otherwise).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=${1:-release}
shift || true
cmake -S "$root" -B "$root/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
[ -z "${MORVANE_TARGETS:-}" ] || targets=(--target ${MORVANE_TARGETS})
cmake --build "$root/build/$name" -j "${MORVANE_JOBS:-$(nproc)}" "${targets[@]}"
