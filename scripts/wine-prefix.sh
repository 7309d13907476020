#!/bin/sh
# Creates (once) and refreshes a 32-bit Wine prefix of the build, with the
# build's drivers copied into system32 and named under the Drivers32 registry
# key, as codecs are installed on Windows.
#   wine-prefix.sh PREFIX [DRIVER_LIST]
# DRIVER_LIST has one "path-to-dll registry-value" pair per line. The prefix
# remembers what it installed from a list (in PREFIX/.drivers): a driver that
# the list no longer names is taken out again, so a prefix follows its list.
# Codecs installed by hand (scripts/install-codec.sh) are left alone.
set -eu
prefix=$1
list=${2:-}
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9

if [ ! -f "$prefix/system.reg" ]; then
    echo "wine-prefix: making the Wine prefix $prefix (once; it takes about 20 seconds)" >&2
    mkdir -p "$prefix"
    wineboot -i >/dev/null 2>&1
    wineserver -w
fi

system32="$prefix/drive_c/windows/system32"
key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\Drivers32'
stamp="$prefix/.drivers"
changed=0

# "value name.dll" for every driver of the list.
wanted=""
if [ -n "$list" ] && [ -f "$list" ]; then
    wanted=$(while read -r dll value; do
                 [ -n "$dll" ] && echo "$value $(basename "$dll")"
             done <"$list")
fi

if [ -f "$stamp" ]; then
    kept=""
    while read -r value name; do
        [ -n "$value" ] || continue
        if printf '%s\n' "$wanted" | grep -qxF "$value $name"; then
            kept="$kept$value $name
"
            continue
        fi
        wine reg delete "$key" /v "$value" /f </dev/null >/dev/null 2>&1 || true
        printf '%s\n' "$wanted" | grep -q " $name\$" || rm -f "$system32/$name"
        changed=1
    done <"$stamp"
    printf '%s' "$kept" >"$stamp"
fi

if [ -n "$list" ] && [ -f "$list" ]; then
    while read -r dll value; do
        [ -n "$dll" ] || continue
        name=$(basename "$dll")
        if ! cmp -s "$dll" "$system32/$name"; then
            cp "$dll" "$system32/$name"
        fi
        if ! grep -qxF "$value $name" "$stamp" 2>/dev/null; then
            wine reg add "$key" /v "$value" /d "$name" /f </dev/null >/dev/null 2>&1
            echo "$value $name" >>"$stamp"
            changed=1
        fi
    done <"$list"
fi
[ "$changed" = 0 ] || wineserver -w
