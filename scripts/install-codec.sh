#!/bin/sh
# Installs a Video for Windows codec into a Wine prefix as Windows installs
# one: the DLL goes into the prefix's system32 and is named under the
# Drivers32 registry key as vidc.FOURCC.
#   scripts/install-codec.sh [--prefix DIR] CODEC.DLL FOURCC
# DIR defaults to build/wineprefix, the prefix behind build/wine-run; it is
# created when missing. FOURCC is the codec's four-character code, as its
# documentation or `avihost codecs --all` names it (MPNG for the project's PNG
# codec). Wine lists only codecs whose value name begins with a lower-case
# "vidc." (Windows ignores the case), so the value is always written so.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
prefix="$root/build/wineprefix"
usage() {
    echo "usage: scripts/install-codec.sh [--prefix DIR] CODEC.DLL FOURCC" >&2
    exit 2
}
if [ "${1:-}" = --prefix ]; then
    [ $# -ge 2 ] || usage
    prefix=$2
    shift 2
fi
[ $# -eq 2 ] || usage
dll=$1
fourcc=$2

fail() {
    echo "install-codec: $*" >&2
    exit 1
}
[ -f "$dll" ] || fail "$dll: no such file"
printf '%s' "$fourcc" | grep -Eqx '[A-Za-z0-9_ ]{4}' ||
    fail "the FourCC must be four letters, digits, '_' or spaces, not '$fourcc'"
# A 32-bit Windows DLL: "MZ", then at the offset in bytes 60..63 "PE\0\0"
# and the machine 0x014c (i386). A 64-bit codec does not load in a 32-bit host.
byte_at() { od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' '; }
word_at() { echo $(( $(byte_at "$1" "$2") + 256 * $(byte_at "$1" $(($2 + 1))) )); }
[ "$(head -c 2 "$dll")" = MZ ] || fail "$dll is not a Windows DLL"
pe=$(( $(word_at "$dll" 60) + 65536 * $(word_at "$dll" 62) ))
[ "$(od -An -c -j "$pe" -N 2 "$dll" | tr -d ' ')" = PE ] || fail "$dll is not a Windows DLL"
[ "$(word_at "$dll" $((pe + 4)))" = 332 ] || fail "$dll is not a 32-bit (i386) DLL"

case "$prefix" in
    /*) ;;
    *) prefix="$(pwd)/$prefix" ;;
esac
[ -f "$prefix/system.reg" ] || "$root/scripts/wine-prefix.sh" "$prefix"

export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
name=$(basename "$dll")
key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\Drivers32'
cp "$dll" "$prefix/drive_c/windows/system32/$name"
# Taken out first: a value of another case (VIDC.ABCD) would keep its name
# when written again.
wine reg delete "$key" /v "vidc.$fourcc" /f </dev/null >/dev/null 2>&1 || true
wine reg add "$key" /v "vidc.$fourcc" /d "$name" /f </dev/null >/dev/null 2>&1 ||
    fail "could not register $name in $prefix"
wineserver -w
echo "installed $name as vidc.$fourcc in $prefix"
