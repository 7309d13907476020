#!/bin/sh
# Reads the built plug-in's export and import tables: it must export exactly
# floutentry and floutentry_getids, undecorated, and import only DLLs that
# every Windows installation has (the runtime is linked statically).
#   check_dll.sh OBJDUMP DLL
set -eu
objdump=$1
dll=$2
dump=$(mktemp)
trap 'rm -f "$dump"' EXIT
"$objdump" -p "$dll" >"$dump"

exports=$(awk '/\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^\t\[/{print $NF; next} on{exit}' "$dump" | sort | tr '\n' ' ')
if [ "$exports" != "floutentry floutentry_getids " ]; then
    echo "FAIL: exports are '$exports', expected exactly 'floutentry floutentry_getids'"
    exit 1
fi

system="kernel32.dll user32.dll gdi32.dll msvcrt.dll msvfw32.dll msacm32.dll winmm.dll comctl32.dll advapi32.dll ntdll.dll"
status=0
for name in $(awk '/DLL Name:/{print tolower($3)}' "$dump"); do
    case " $system " in
        *" $name "*) ;;
        *) echo "FAIL: imports non-system DLL $name"; status=1 ;;
    esac
done
[ "$status" = 0 ] && echo "exports: $exports; imports: $(awk '/DLL Name:/{printf "%s ", $3}' "$dump")"
exit $status
