#!/usr/bin/env bash
# The demo must fail, and say where, when the unit never answers: the
# session stops at its first read, the summary names that step, and the
# exit status is 1 (not a usage error, not a crash).
#
#   expect_failure.sh DEMO MODE-OPTION
set -uo pipefail
demo="$1"
mode="$2"
output="$(bash "$demo" "$mode" --no-build --sim --fault=silence 2>&1)"
status=$?
echo "$output" | tail -n 12
step="FAIL  ${mode#--} step 3 (read 01_101_03): expected result 0, value 42, got result 2"
if [ "$status" -ne 1 ]; then
    echo "expect_failure: the demo exited $status, not 1" >&2
    exit 1
fi
if ! grep -qF "$step" <<<"$output"; then
    echo "expect_failure: the summary does not name the failed step ('$step')" >&2
    exit 1
fi
echo "expect_failure: the demo failed at the silent unit's first read, as it should"
