#!/bin/sh
# usage: check-output.sh PATTERN CHECKER [ARGUMENT...]
# Runs a checker that passes in spite of its own warnings, shows what it says, and fails when
# it fails or when one of its lines matches PATTERN (an extended regular expression).
set -u
pattern=$1
shift
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -ne 0 ]; then
    echo "FAIL: $1 ended with status $status" >&2
    exit 1
fi
if printf '%s\n' "$output" | grep -Eq -- "$pattern"; then
    echo "FAIL: $1 reported lines matching '$pattern'" >&2
    exit 1
fi
exit 0
