#!/usr/bin/env bash
# scripts/console end to end, natively or under Wine: a piped session
# against the simulated unit gives the console's results and status, and
# afterwards nothing the script started is left (the unit, its output file,
# the COM mapping); a COM port that is mapped already is refused and kept.
#
#   console_script.sh SCRIPTS_CONSOLE native|wine
set -uo pipefail
console="$1"
mode="$2"
mode_args=(--native)
[ "$mode" = wine ] && mode_args=()
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
# check TEXT: PASS when the command just before it succeeded.
check() {
    if [ $? -eq 0 ]; then
        echo "PASS: $1"
    else
        echo "FAIL: $1"
        failures=$((failures + 1))
    fi
}

printf 'start\nread 01_101_03\nread 01_101_99\n' |
    bash "$console" "${mode_args[@]}" --no-build -- -q >"$work/raw" 2>"$work/err"
status=$?
# The Windows console ends its lines with CR LF.
tr -d '\r' <"$work/raw" >"$work/out"
cat "$work/out" "$work/err"
[ "$status" -eq 2 ]
check "a failed read makes the status 2"
grep -qx "01_101_03 0 42" "$work/out"
check "the read gives its result and value"
grep -qx "01_101_99 2 0" "$work/out"
check "the unknown gate fails with 2"
sim_pid="$(sed -n 's/.*simulated unit (pid \([0-9]*\)).*/\1/p' "$work/out")"
sim_out="$(sed -n 's/.*its output: \(.*\)$/\1/p' "$work/out")"
[ -n "$sim_pid" ] && [ -n "$sim_out" ]
check "the script names the simulated unit and its output file"
! kill -0 "$sim_pid" 2>/dev/null
check "the simulated unit is stopped"
[ ! -e "$sim_out" ]
check "its output file is removed"

if [ "$mode" = wine ]; then
    com="$(sed -n 's/.*mapped to COM\([0-9]*\).*/\1/p' "$work/out")"
    link="$WINEPREFIX/dosdevices/com$com"
    [ -n "$com" ] && [ ! -e "$link" ] && [ ! -L "$link" ]
    check "the COM mapping is removed"
    # A mapping the script did not make is refused and left as it was.
    ln -s /dev/null "$link"
    bash "$console" --no-build --com "$com" </dev/null >"$work/out2" 2>&1
    status=$?
    cat "$work/out2"
    [ "$status" -eq 1 ] && grep -q "COM$com is already mapped" "$work/out2"
    check "a COM port mapped already is refused"
    [ "$(readlink "$link")" = /dev/null ]
    check "and its mapping is kept"
    rm -f "$link"
fi

bash "$console" --com 0 >/dev/null 2>&1
[ $? -eq 64 ]
check "a bad --com is a usage error"
[ "$failures" -eq 0 ]
