#!/bin/sh
# Creates (once) and refreshes a Wine prefix for the tests: a 32-bit prefix
# under the build tree, with the project's drivers copied into system32 and
# named under the Drivers32 registry key, as codecs are installed on Windows.
#   prefix.sh PREFIX DRIVER_LIST
# DRIVER_LIST has one "path-to-dll registry-value" pair per line.
set -eu
prefix=$1
list=${2:-}
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

exec 9>"$prefix.lock"
flock 9

if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    wineboot -i >/dev/null 2>&1
    wineserver -w
fi

[ -n "$list" ] && [ -f "$list" ] || exit 0

system32="$prefix/drive_c/windows/system32"
key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\Drivers32'
stamp="$prefix/.drivers"
changed=0
while read -r dll value; do
    [ -n "$dll" ] || continue
    name=$(basename "$dll")
    if ! cmp -s "$dll" "$system32/$name"; then
        cp "$dll" "$system32/$name"
    fi
    if ! grep -qx "$value $name" "$stamp" 2>/dev/null; then
        wine reg add "$key" /v "$value" /d "$name" /f >/dev/null 2>&1
        echo "$value $name" >>"$stamp"
        changed=1
    fi
done <"$list"
[ "$changed" = 0 ] || wineserver -w
