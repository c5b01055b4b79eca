# shellcheck shell=bash
# Shared by scripts/console and scripts/demo (sourced, not run): quiet
# builds, the simulated unit on a pseudo-terminal, and the private Wine
# prefix with a COM port mapped to a device.
#
# Every function that starts something records it, and vz_stop_all stops
# exactly that and removes exactly the links this shell made.

vz_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
vz_log="${vz_log:-$vz_root/build/session.log}"
vz_sim_pid=""
vz_sim_device=""
vz_sim_out=""
vz_com_link=""     # a dosdevices link this shell made (with --port)
vz_com_target=""
vz_wine_used=false

# vz_version: the project's version, from project(VERSION) in CMakeLists.txt.
vz_version() {
    sed -n 's/^project([a-z]* VERSION \([0-9.]*\).*/\1/p' "$vz_root/CMakeLists.txt"
}

vz_say() { echo "${vz_name:-session}: $*"; }
vz_fail() {
    echo "${vz_name:-session}: $*" >&2
    exit 1
}

# vz_quietly TEXT COMMAND...: runs a build step with its output in the log,
# shown only when the step fails.
vz_quietly() {
    local text="$1"
    shift
    if ! "$@" >>"$vz_log" 2>&1; then
        echo "${vz_name:-session}: $text failed; the end of $vz_log:" >&2
        tail -n 40 "$vz_log" >&2
        exit 1
    fi
}

vz_prepare_log() {
    mkdir -p "$(dirname "$vz_log")"
    : >"$vz_log"
}

vz_install_deps() {
    vz_quietly "checking the dependencies (scripts/install-deps)" bash "$vz_root/scripts/install-deps"
}

# vz_build PRESET TARGET...: configures the preset once, then brings the
# targets up to date.
vz_build() {
    local preset="$1"
    shift
    if [ ! -f "$vz_root/build/$preset/build.ninja" ]; then
        vz_quietly "configuring the $preset preset" cmake --preset "$preset"
    fi
    vz_quietly "building $* ($preset)" cmake --build --preset "$preset" --target "$@"
}

# vz_wine_env: the private prefix under the build folder, headless, quiet.
vz_wine_env() {
    export WINEPREFIX="$vz_root/build/windows/wine-prefix"
    export WINEDEBUG="${WINEDEBUG:--all}"
    export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
}

vz_wine_setup() {
    vz_wine_env
    vz_wine_used=true
    if [ ! -f "$WINEPREFIX/.vezivadu-prefix-ready" ]; then
        vz_say "creating the private Wine prefix $WINEPREFIX (the first time takes a few minutes)"
    fi
    vz_quietly "preparing the Wine prefix" bash "$vz_root/wine/wine_session.sh" setup
    # Start the prefix's server here, so that its own diagnostics go to the
    # log rather than into the session (it leaves 5 s after its last
    # program). One that is running already is used as it is.
    wineserver -p5 >>"$vz_log" 2>&1 || true
}

# vz_com_free N: true when nothing sits at the prefix's comN.
vz_com_free() {
    local path="$WINEPREFIX/dosdevices/com$1"
    [ ! -e "$path" ] && [ ! -L "$path" ]
}

# vz_pick_com: the first COM number from 5 on with nothing mapped to it
# (Wine maps COM1 onwards to the machine's own serial devices).
vz_pick_com() {
    local n
    for n in $(seq 5 99); do
        if vz_com_free "$n"; then
            echo "$n"
            return 0
        fi
    done
    vz_fail "every COM port from COM5 to COM99 is mapped in $WINEPREFIX/dosdevices"
}

# vz_map_com N DEVICE: links the prefix's comN to DEVICE; refuses anything
# already there.
vz_map_com() {
    local path="$WINEPREFIX/dosdevices/com$1"
    if ! vz_com_free "$1"; then
        vz_fail "COM$1 is already mapped ($path -> $(readlink "$path" || echo 'not a link')); choose another with --com N"
    fi
    ln -s "$2" "$path" || vz_fail "cannot map COM$1 to $2"
    vz_com_link="$path"
    vz_com_target="$2"
}

# vz_start_sim LINK ARGS...: starts the simulated unit (LINK may be empty),
# in its own session so that a Ctrl-C meant for the console does not stop it.
vz_start_sim() {
    local link="$1"
    shift
    local sim="$vz_root/build/native/sim/vezivadu-sim"
    vz_sim_out="$(mktemp "${TMPDIR:-/tmp}/vezivadu-sim.XXXXXX")"
    local link_args=()
    [ -n "$link" ] && link_args=(--link "$link")
    # Line-buffered, so that each monitor line reaches the file as it is made.
    setsid stdbuf -oL -eL "$sim" "${link_args[@]}" "$@" >"$vz_sim_out" 2>&1 &
    vz_sim_pid=$!
    local _
    for _ in $(seq 100); do
        grep -q "serving on" "$vz_sim_out" 2>/dev/null && break
        kill -0 "$vz_sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    vz_sim_device="$(sed -n 's/.*serving on \([^ ]*\).*/\1/p' "$vz_sim_out" | head -n 1)"
    if [ -z "$vz_sim_device" ]; then
        cat "$vz_sim_out" >&2
        vz_fail "the simulated unit did not start (its output is above)"
    fi
}

# vz_stop_sim: stops the simulated unit (it removes its own link), waits
# for it, and removes the file that held its output.
vz_stop_sim() {
    if [ -n "$vz_sim_pid" ]; then
        kill -TERM "$vz_sim_pid" 2>/dev/null || true
        wait "$vz_sim_pid" 2>/dev/null || true
        vz_sim_pid=""
    fi
    if [ -n "$vz_sim_out" ]; then
        rm -f "$vz_sim_out"
    fi
    vz_sim_out=""
}

# vz_stop_all: everything this shell started, and nothing else.
vz_stop_all() {
    vz_stop_sim
    if [ -n "$vz_com_link" ] && [ -L "$vz_com_link" ] &&
        [ "$(readlink "$vz_com_link")" = "$vz_com_target" ]; then
        rm -f "$vz_com_link"
    fi
    vz_com_link=""
    if $vz_wine_used; then
        # Wine's server leaves by itself a few seconds after its last
        # program; wait for that rather than kill a server that another
        # program in the prefix may still be using.
        timeout 5 wineserver -w >/dev/null 2>&1 || true
    fi
}
