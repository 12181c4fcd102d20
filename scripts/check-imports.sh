#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that Windows does not always
# load from System32 (KnownDLLs, or comctl32 bound through the manifest).
# Anything else must be loaded at run time by full System32 path.
#   check-imports.sh PROGRAM.exe...
set -euo pipefail
allowed=" kernel32 user32 gdi32 advapi32 shell32 ole32 oleaut32 msvcrt comctl32 ws2_32 shlwapi comdlg32 imm32 psapi rpcrt4 setupapi "
status=0
for exe in "$@"; do
  dlls=$(objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$dlls" ] || { echo "$exe: no import table found" >&2; status=1; continue; }
  for dll in $dlls; do
    base=$(echo "${dll%.*}" | tr 'A-Z' 'a-z')
    if [[ "$allowed" == *" $base "* ]]; then
      echo "$(basename "$exe"): $dll"
    else
      echo "$(basename "$exe"): $dll is not a DLL Windows always loads from System32" >&2
      status=1
    fi
  done
done
exit $status
