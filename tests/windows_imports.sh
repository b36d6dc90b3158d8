#!/bin/sh
# windows_imports.sh OBJDUMP EXE...
#
# Each EXE imports KERNEL32.dll and msvcrt.dll and nothing else, so that it
# runs on any Windows as it is, with no runtime DLL beside it.
objdump=$1
shift
status=0
for exe in "$@"; do
    dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
    if [ "$dlls" != "KERNEL32.dll msvcrt.dll " ]; then
        echo "FAIL: $exe imports $dlls" >&2
        status=1
    fi
done
exit $status
