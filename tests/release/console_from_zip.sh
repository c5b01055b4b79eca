#!/usr/bin/env bash
# The deployment check INTEGRATION.md describes, under Wine: unpack the
# release, and from the folder holding VEZIVADU.dll run
# tools/vezivadu-console.exe. It must load that VEZIVADU.dll and resolve its
# err to the stand-in BELTOR.dll in tools/, even with another BELTOR.dll
# (here a file that is no DLL at all, as a stand-in for the host's own)
# beside VEZIVADU.dll. Its --version must say the project's version.
#
#   console_from_zip.sh ZIP VERSION   (with WINEPREFIX set to the private prefix)
set -euo pipefail
zip="$1"
version="$2"
: "${WINEPREFIX:?WINEPREFIX must name the private prefix under the build folder}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work"
root="$(find "$work" -mindepth 1 -maxdepth 1 -type d)"
echo "not a library" >"$root/BELTOR.dll"

cd "$root"
# wine/wine_session.sh runs a program from its own folder; this check needs
# the folder of the DLL, so the program is started here directly.
export WINEDEBUG="${WINEDEBUG:--all}"
unset DISPLAY WAYLAND_DISPLAY
output="$(echo info | wine tools/vezivadu-console.exe 2>"$work/wine.err" | tr -d '\r')" || true
echo "$output"
if ! grep -qx '  \[8\] RUVAZI> GetVpiInfo() exited' <<<"$output" || ! grep -qx '= 0' <<<"$output"; then
    echo "console_from_zip: the console did not run GetVpiInfo through the unpacked DLL" >&2
    tail -n 20 "$work/wine.err" >&2
    exit 1
fi
echo "console_from_zip: the console loaded the unpacked VEZIVADU.dll and its trace came through"

shown="$(wine tools/vezivadu-console.exe --version 2>>"$work/wine.err" | tr -d '\r')" || true
echo "$shown"
if ! grep -q "^vezivadu-console $version\b" <<<"$shown"; then
    echo "console_from_zip: the console's --version does not say $version" >&2
    exit 1
fi
echo "console_from_zip: the console says version $version"
