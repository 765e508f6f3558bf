#!/usr/bin/env bash
# Fuzzes the Access reader with libFuzzer for a bounded time (seconds, default 300), from the
# genuine Access files: builds build/fuzz with clang, AddressSanitizer and UBSan, and keeps the
# corpus it grows in build/fuzz/corpus. A crash leaves its input in build/fuzz/crash-* and the
# sanitizer's report in build/fuzz/report.* (the reader sends standard error elsewhere).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-300}
CC=clang CXX=clang++ MORVANE_TARGETS=fuzz_accessfile bash "$root/scripts/build.sh" fuzz \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMORVANE_FUZZ=ON \
    -DMORVANE_SANITIZE="address;undefined;fuzzer-no-link"
mkdir -p "$root/build/fuzz/corpus"
cp -n "$root"/tests/fixtures/*.mdb "$root/build/fuzz/corpus/"
cd "$root/build/fuzz"
report="$root/build/fuzz/report"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$report \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$report \
    ./tests/access/fuzz_accessfile -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -max_len=1048576 -print_final_stats=1 corpus
