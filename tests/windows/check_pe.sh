#!/usr/bin/env bash
# The tables of the Windows deliverables, read with objdump: each plug-in is a 64-bit x86 DLL
# that exports `main` alone, and every module imports nothing but Windows system DLLs and
# (the plug-ins and flockhost.exe) hostservices.dll.
# Usage: tests/windows/check_pe.sh BIN_DIR        prints one line per module, fails on any fault
set -euo pipefail
bin=${1:?usage: check_pe.sh BIN_DIR}
objdump=${FLOCK_OBJDUMP:-x86_64-w64-mingw32-objdump}
plugins=(flock3d flock2d jit.flock3d jit.flock2d kelp.jit.flockrender)

# The system's own DLLs a module may import, lower case; the api-ms-win-* API sets as well.
system_dlls=" kernel32.dll msvcrt.dll ucrtbase.dll user32.dll advapi32.dll gdi32.dll shell32.dll \
ole32.dll oleaut32.dll ws2_32.dll bcrypt.dll ntdll.dll shlwapi.dll "

faults=0
fault() {
  echo "FAIL $1" >&2
  faults=$((faults + 1))
}

# Exported names, one a line.
exports_of() {
  "$objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                             on && /^[[:space:]]*$/ { on = 0 }
                             on { print $NF }'
}

imports_of() {
  "$objdump" -p "$1" | awk '/DLL Name:/ { print $3 }'
}

# Checks the import list of FILE; extra allowed DLLs follow.
check_imports() {
  local file=$1 name lower ok
  shift
  local dlls
  dlls=$(imports_of "$file")
  for name in $dlls; do
    lower=$(echo "$name" | tr '[:upper:]' '[:lower:]')
    ok=0
    [[ "$system_dlls" == *" $lower "* || "$lower" == api-ms-win-*.dll ]] && ok=1
    for extra in "$@"; do [ "$lower" = "$extra" ] && ok=1; done
    [ $ok = 1 ] || fault "$(basename "$file") imports $name"
  done
  echo "$(basename "$file"): imports $(echo $dlls)"
}

check_format() {
  local file=$1 kind=$2 header
  header=$("$objdump" -p "$file")
  grep -q "file format pei-x86-64" <<<"$header" || fault "$(basename "$file") is not a PE32+ x86-64 file"
  if [ "$kind" = dll ]; then
    grep -qE "^Characteristics .*" <<<"$header" && grep -qE "^[[:space:]]+DLL$" <<<"$header" ||
      fault "$(basename "$file") is not a DLL"
  fi
}

for p in "${plugins[@]}"; do
  file=$bin/$p.mxe64
  if [ ! -f "$file" ]; then
    fault "$p.mxe64 missing"
    continue
  fi
  check_format "$file" dll
  exports=$(exports_of "$file" | tr '\n' ' ')
  [ "$exports" = "main " ] || fault "$p.mxe64 exports: ${exports:-nothing}"
  echo "$p.mxe64: $(stat -c %s "$file") bytes, exports ${exports% }"
  check_imports "$file" hostservices.dll
done

for f in hostservices.dll flockhost.exe; do
  [ -f "$bin/$f" ] || { fault "$f missing"; continue; }
done
[ -f "$bin/hostservices.dll" ] && check_format "$bin/hostservices.dll" dll && check_imports "$bin/hostservices.dll"
[ -f "$bin/flockhost.exe" ] && check_format "$bin/flockhost.exe" exe && check_imports "$bin/flockhost.exe" hostservices.dll

if [ $faults -ne 0 ]; then
  echo "check_pe: $faults fault(s)" >&2
  exit 1
fi
echo "check_pe: the five plug-ins export main alone; all modules import only system DLLs and hostservices.dll"
