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
# A 32-bit Windows DLL that a codec driver's loader can call: "MZ", then at
# the offset in bytes 60..63 "PE\0\0" and the machine 0x014c (i386), and an
# export named DriverProc. A 64-bit codec does not load in a 32-bit host; a
# DLL or program without DriverProc is no codec, and would never be listed.
why=$(python3 - "$dll" <<'PE'
import struct, sys

def fail(text):
    print(text)
    sys.exit(0)

data = open(sys.argv[1], "rb").read()
if data[:2] != b"MZ":
    fail("is not a Windows DLL (it does not begin with an MZ header)")
if len(data) < 64:
    fail("is not a Windows DLL (%d bytes, too short for its headers)" % len(data))
pe = struct.unpack_from("<I", data, 60)[0]
if pe + 24 > len(data) or data[pe:pe + 4] != b"PE\0\0":
    fail("is not a Windows DLL (it has no PE header)")
machine, sections, _, _, _, optional, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
if machine != 0x14C:
    fail("is not a 32-bit (i386) DLL (machine 0x%04X)" % machine)
if not characteristics & 0x2000:
    fail("is a program, not a DLL")
opt = pe + 24
if opt + 104 > len(data) or struct.unpack_from("<H", data, opt)[0] != 0x10B:
    fail("is not a 32-bit DLL (its optional header is not PE32)")
export_rva, export_size = struct.unpack_from("<II", data, opt + 96)

def offset(rva):
    table = opt + optional
    for k in range(sections):
        at = table + 40 * k
        if at + 40 > len(data):
            break
        size, virtual, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
        if virtual <= rva < virtual + max(size, raw_size):
            return raw + rva - virtual
    return None

names = []
at = offset(export_rva) if export_rva else None
if at is not None and at + 40 <= len(data):
    count, names_rva = struct.unpack_from("<I", data, at + 24)[0], struct.unpack_from("<I", data, at + 32)[0]
    table = offset(names_rva)
    for k in range(min(count, 65536)):
        if table is None or table + 4 * k + 4 > len(data):
            break
        name_at = offset(struct.unpack_from("<I", data, table + 4 * k)[0])
        if name_at is not None:
            names.append(data[name_at:data.find(b"\0", name_at)])
if b"DriverProc" not in names:
    fail("exports no DriverProc, so it is no video codec driver")
PE
) || fail "could not read $dll"
[ -z "$why" ] || fail "$dll $why"

case "$prefix" in
    /*) ;;
    *) prefix="$(pwd)/$prefix" ;;
esac
[ -f "$prefix/system.reg" ] || "$root/scripts/wine-prefix.sh" "$prefix"

export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# An audio (ACM) driver, a decoder or anything else that exports DriverProc
# passes the checks above; build/bin/codec-check.exe asks the driver through
# the VCM, as a host does, whether it opens as a video compressor. Only its
# "video compressor:" line is a yes: a driver that crashes when asked says
# nothing of the kind.
check=${FLOUT_CODEC_CHECK:-$root/build/bin/codec-check.exe}
[ -f "$check" ] ||
    fail "cannot ask $dll whether it is a video compressor without $check: build the project first (scripts/main-job.sh)"
case "$dll" in
    /*) unix_dll=$dll ;;
    *) unix_dll="$(pwd)/$dll" ;;
esac
answer=$(wine "$check" "Z:$(printf '%s' "$unix_dll" | tr / '\\')" "$fourcc" </dev/null 2>/dev/null | tr -d '\r' | head -n 1) || true
case "$answer" in
    "video compressor: "*) ;;
    "") fail "$dll is no video compressor: its driver gave no answer when asked as one (it may have crashed)" ;;
    *) fail "$dll $answer" ;;
esac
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
