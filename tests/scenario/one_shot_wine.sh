#!/usr/bin/env bash
# The Windows console with the real DLL under Wine, used from its command
# line: one-shot --quiet results, a refused start, a port that is not there
# and a bad option, each with its exit status.
#
#   one_shot_wine.sh SIM CONSOLE.exe WINE_SESSION_SCRIPT
set -uo pipefail

sim="$1"
console="$2"
session="$3"
: "${WINEPREFIX:?WINEPREFIX must name the private prefix}"
work="$(mktemp -d)"
link="$WINEPREFIX/dosdevices/com8"
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

[ -x "$sim" ] || {
    echo "one_shot_wine: the simulated unit $sim is not built (build the native preset first)" >&2
    exit 1
}
"$sim" --link "$link" --set 01_101_03=42 --set 02_104_07=200 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do
    grep -q "serving on" "$work/sim.out" 2>/dev/null && break
    sleep 0.1
done

failures=0
# check NAME STATUS STDOUT STDERR_PART ARGS...: runs the console once.
check() {
    local name="$1" status="$2" out="$3" err="$4"
    shift 4
    local got=0
    bash "$session" run "$console" "$@" >"$work/out" 2>"$work/err" || got=$?
    tr -d '\r' <"$work/out" >"$work/out.txt"
    tr -d '\r' <"$work/err" | grep -v -e '^[0-9a-f]\{4\}:' >"$work/err.txt"
    local problem=""
    [ "$got" = "$status" ] || problem="exit status $got, expected $status"
    [ -z "$out" ] || [ "$(cat "$work/out.txt")" = "$out" ] || problem="$problem; output differs"
    [ -z "$err" ] || grep -qF -- "$err" "$work/err.txt" || problem="$problem; no '$err' on stderr"
    if [ -n "$problem" ]; then
        echo "FAIL $name: $problem"
        sed 's/^/  out: /' "$work/out.txt"
        sed 's/^/  err: /' "$work/err.txt"
        failures=$((failures + 1))
    else
        echo "PASS $name"
    fi
}

check "quiet one-shot reads" 0 $'01_101_03 0 42\n02_104_07 0 200' "" \
    -p COM8 -q read 01_101_03 READ 02_104_07 4
check "start while open is refused" 1 "" "port open on handle" -p COM8 -q start start
check "a port that is not there" 1 $'start 1\n01_101_03 1 0' "COM5: no such port" \
    -p COM5 -q read 01_101_03
check "a bad option value" 64 "" "--baud" --baud fast
[ "$failures" -eq 0 ]
