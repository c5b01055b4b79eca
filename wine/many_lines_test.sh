#!/usr/bin/env bash
# Runs many_lines_host.exe with the real DLL under Wine: one simulated unit
# per line, each on a pseudo-terminal mapped to COM<FIRST+i> in the private
# prefix, faulting about one reply in eighteen (corrupted, silent, truncated).
#
#   many_lines_test.sh SIM HOST.exe WINE_SESSION_SCRIPT [LINES [READS [FIRST_COM]]]
set -euo pipefail

sim="$1"
host="$2"
session="$3"
lines="${4:-4}"
reads="${5:-100}"
first="${6:-21}"
: "${WINEPREFIX:?WINEPREFIX must name the private prefix}"

if [ ! -x "$sim" ]; then
    echo "many_lines_test: the simulated unit $sim is not built (build the native preset first)" >&2
    exit 1
fi

work="$(mktemp -d)"
pids=()
links=()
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
    links+=("$link")
    "$sim" --link "$link" \
        --set "${slave}_101_01=$((16 * i + 1))" \
        --set "${slave}_101_02=$((16 * i + 2))" \
        --set "${slave}_102_03=$((16 * i + 3))" \
        --corrupt-every 47 --silent-every 61 --truncate-every 53 \
        >"$work/sim$i.out" 2>"$work/sim$i.err" &
    pids+=($!)
done
for ((i = 0; i < lines; i++)); do
    for _ in $(seq 50); do
        grep -q "serving on" "$work/sim$i.out" 2>/dev/null && break
        sleep 0.1
    done
    grep -q "serving on" "$work/sim$i.out" || {
        echo "many_lines_test: simulated unit $i did not start" >&2
        cat "$work/sim$i.err" >&2
        exit 1
    }
done

status=0
bash "$session" run "$host" "$lines" "$reads" "$first" 2>"$work/wine.err" | tr -d '\r' || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 40 "$work/wine.err" >&2
fi

# Each unit reports what it saw and the faults it put on its replies as it
# stops; the pass must have met some.
faults=0
for ((i = 0; i < lines; i++)); do
    kill "${pids[$i]}" 2>/dev/null && wait "${pids[$i]}" 2>/dev/null || true
    summary="$(grep 'corrupted' "$work/sim$i.err" || true)"
    echo "COM$((first + i)) unit: ${summary#vezivadu-sim: }"
    read -r corrupted silenced truncated < <(echo "$summary" |
        sed -n 's/.* \([0-9]*\) corrupted, \([0-9]*\) silenced, \([0-9]*\) truncated.*/\1 \2 \3/p')
    faults=$((faults + ${corrupted:-0} + ${silenced:-0} + ${truncated:-0}))
done
pids=()
echo "faults injected on the units' replies: $faults"
if [ "$faults" -eq 0 ]; then
    echo "many_lines_test: no unit faulted a reply; the pass proves nothing" >&2
    status=1
fi
exit "$status"
