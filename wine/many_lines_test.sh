#!/usr/bin/env bash
# Runs many_lines_host.exe with the real DLL under Wine: one faulting unit
# per line (vezivadu-soak --serve, the soak's own mix at 5% of replies), each
# on a pseudo-terminal mapped to COM<FIRST+i> in the private prefix.
#
#   many_lines_test.sh SOAK HOST.exe WINE_SESSION_SCRIPT [LINES [READS [FIRST_COM]]]
set -euo pipefail

soak="$1"
host="$2"
session="$3"
lines="${4:-4}"
reads="${5:-100}"
first="${6:-21}"
: "${WINEPREFIX:?WINEPREFIX must name the private prefix}"

if [ ! -x "$soak" ]; then
    echo "many_lines_test: the unit program $soak is not built (build the native preset first)" >&2
    exit 1
fi

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

for ((i = 0; i < lines; i++)); do
    slave=$(printf '%02d' $((i + 1)))
    link="$WINEPREFIX/dosdevices/com$((first + i))"
    # The prefix is ours: a link left by an earlier run that was killed goes.
    rm -f "$link"
    "$soak" --serve "$link" --seed $((i + 1)) --faults 5 --read-timeout 5 \
        --set "${slave}_101_01=$((16 * i + 1))" \
        --set "${slave}_101_02=$((16 * i + 2))" \
        --set "${slave}_102_03=$((16 * i + 3))" \
        >"$work/unit$i.out" 2>"$work/unit$i.err" &
    pids+=($!)
done
for ((i = 0; i < lines; i++)); do
    for _ in $(seq 50); do
        grep -q "serving on" "$work/unit$i.out" 2>/dev/null && break
        sleep 0.1
    done
    grep -q "serving on" "$work/unit$i.out" || {
        echo "many_lines_test: unit $i did not start" >&2
        cat "$work/unit$i.err" >&2
        exit 1
    }
done

status=0
bash "$session" run "$host" "$lines" "$reads" "$first" 2>"$work/wine.err" | tr -d '\r' || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 40 "$work/wine.err" >&2
fi

# Each unit reports the faults it put on its replies as it stops; the pass
# must have met some.
faults=0
for ((i = 0; i < lines; i++)); do
    kill "${pids[$i]}" 2>/dev/null && wait "${pids[$i]}" 2>/dev/null || true
    summary="$(grep 'faults injected' "$work/unit$i.out" || true)"
    echo "COM$((first + i)) unit: ${summary#vezivadu-soak: }"
    count="$(echo "$summary" | sed -n 's/.*faults injected: \([0-9]*\).*/\1/p')"
    faults=$((faults + ${count:-0}))
done
pids=()
echo "faults injected on the units' replies: $faults"
if [ "$faults" -eq 0 ]; then
    echo "many_lines_test: no unit faulted a reply; the pass proves nothing" >&2
    status=1
fi
exit "$status"
